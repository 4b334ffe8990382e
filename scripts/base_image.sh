#!/bin/sh
# Makes localhost/zorvik-base:12, the image the Containerfile starts from: a
# minimal Debian 12 (debootstrap --variant=minbase) that already holds the
# libraries a package depends on, so that `podman build --network none`
# installs the package without fetching anything. An image of that name
# that holds the same packages is kept. Prints the image's name.
# Usage: base_image.sh DEB [MIRROR]   (as root; MIRROR defaults to Debian's)
set -eu
deb=$1
mirror=${2:-http://deb.debian.org/debian}
tag=localhost/zorvik-base:12
# The first of each set of alternatives, without versions; adduser too,
# since the package makes its system user with it where systemd-sysusers is
# missing, as it is in a minimal system.
packages=$( (dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g'
             echo adduser) | sort -u | paste -sd, -)
held=$(podman image inspect --format '{{index .Labels "zorvik.packages"}}' "$tag" 2>/dev/null || true)
if [ "$held" = "$packages" ]; then
    echo "$tag"
    exit 0
fi
root=$(mktemp -d)
trap 'rm -rf "$root" "$root.log"' EXIT
debootstrap --variant=minbase --include="$packages" bookworm "$root" "$mirror" >"$root.log" 2>&1 ||
    { tail -n 20 "$root.log" >&2; echo "error: debootstrap from $mirror failed" >&2; exit 1; }
# The downloaded packages are not needed once installed.
rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/*
replaced=$(podman image inspect --format '{{.Id}}' "$tag" 2>/dev/null || true)
tar -C "$root" -c . | podman import --quiet --change "LABEL zorvik.packages=$packages" - "$tag" >/dev/null
# The image it replaces is of no more use, unless an image was built on it.
if [ -n "$replaced" ]; then
    podman rmi "$replaced" >/dev/null 2>&1 || true
fi
echo "$tag"
