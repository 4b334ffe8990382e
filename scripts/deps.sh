#!/bin/sh
# Makes sure the Debian packages a task needs are present: "build" (the
# default) for the programs, "test" for every test as well, "fuzz" for the
# fuzz targets, "package" for the .deb, "all" for everything CI runs.
# As root it installs what is missing; otherwise it names the one command
# that would, and fails.
set -u
build="cmake g++ make pkgconf libgtest-dev libgif-dev libcpp-httplib-dev help2man libpng-dev zlib1g-dev libmpfr-dev libssl-dev
    libavcodec-dev libavformat-dev libswscale-dev libavutil-dev"
# Tests run clients in private network namespaces, drive a browser, build
# and check the package, run the cluster recipes on a Slurm of their own
# and under podman (with runc and catatonit as the containers' init, on a
# Debian base image made by debootstrap from the signed archive), check the
# Kubernetes manifests (read as YAML) against the API's models, build the
# deep renderer's kernel for aarch64 to run it under qemu, and read the
# videos back with ffmpeg.
test="iproute2 util-linux chromium dpkg-dev file systemd slurm-wlm munge podman runc catatonit debootstrap
    debian-archive-keyring python3-yaml python3-kubernetes g++-aarch64-linux-gnu qemu-user ffmpeg"
fuzz="clang libclang-rt-dev"
package="dpkg-dev file"
case "${1:-build}" in
    build) need="$build" ;;
    test) need="$build $test" ;;
    fuzz) need="$build $fuzz" ;;
    package) need="$build $package" ;;
    all) need="$build $test $fuzz" ;;
    *) echo "usage: deps.sh [build|test|fuzz|package|all]" >&2; exit 2 ;;
esac
missing=""
for pkg in $need; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing="$missing $pkg"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
    echo "Installing:$missing"
    DEBIAN_FRONTEND=noninteractive apt-get install -y $missing >/dev/null ||
        { apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y $missing >/dev/null; } ||
        { echo "error: could not install:$missing" >&2; exit 1; }
    exit 0
fi
echo "error: missing packages. Install them with:" >&2
echo "  sudo apt-get install -y$missing" >&2
exit 1
