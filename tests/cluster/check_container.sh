#!/bin/sh
# The Containerfile for real: its base image made by scripts/base_image.sh
# (kept between runs), the image built from the package with no network,
# and the server and two clients run from it in one pod whose only network
# is the pod's loopback, rendering the small plan. Every frame must equal
# zorvik_render's, and the tools in the image join them.
# Usage: check_container.sh SOURCE_DIR PACKAGE_BUILD_DIR PROGRAM_DIR...
set -u
src=$1
package_dir=$2
shift 2
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: the container test runs as root"
    exit 77
fi
. "$src/tests/cluster/support.sh"
PATH=$(echo "$@" | tr ' ' ':'):$PATH

work=$(mktemp -d /tmp/zorvik-container.XXXXXX)
name=zorvik-test-$$
image=localhost/$name
cleanup() {
    podman pod rm -f -t 0 "$name" >/dev/null 2>&1
    podman rmi -f "$image" >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Debian's podman runs with runc here; the default of crun is not installed,
# and the default limits of descriptors and processes are too high for it.
CONTAINERS_CONF=$work/containers.conf
export CONTAINERS_CONF
cat >"$CONTAINERS_CONF" <<'CONF'
[containers]
default_ulimits = ["nofile=20000:20000", "nproc=1024:1024"]
[engine]
runtime = "runc"
CONF

deb=$package_dir/zorvik_$(sed -n 's/^#define ZORVIK_VERSION "\(.*\)"$/\1/p' "$package_dir/common/zorvik_version.h")_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { echo "FAIL: no package $deb"; exit 1; }
mkdir "$work/context"
cp "$deb" "$work/context/"
# Another run of this test (from another build tree) may want a base
# image of other packages: the base is made and built on under a lock.
exec 9>/tmp/zorvik-base-image.lock
flock 9
sh "$src/scripts/base_image.sh" "$deb" >/dev/null || { echo "FAIL: no base image"; exit 1; }
podman build -q --network none --layers=false -f "$src/Containerfile" -t "$image" "$work/context" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; echo "FAIL: podman build"; exit 1; }
flock -u 9
exec 9>&-

write_plan "$work/plan.conf"
reference_frames "$work/plan.conf" "$work/reference" || { echo "FAIL: no reference frames"; exit 1; }

# No network but the pod's loopback: the clients reach the server there.
mkdir "$work/server"
podman pod create --name "$name" --network none >/dev/null || { echo "FAIL: podman pod create"; exit 1; }
podman run -d --pod "$name" --name "$name-server" -v "$work/server:/var/lib/zorvik:U" \
    -v "$work/plan.conf:/etc/zorvik/zorvik_server.conf:ro" "$image" >/dev/null || fail "the server did not start"
for i in 1 2; do
    podman run -d --pod "$name" --name "$name-client$i" --workdir /var/lib/zorvik-client "$image" \
        zorvik_client --retry 127.0.0.1 >/dev/null || fail "client $i did not start"
done
statuses=$(timeout 120 podman wait "$name-client1" "$name-client2" | paste -sd' ' -)
[ "$statuses" = "0 0" ] || fail "the clients ended with $statuses"

same_frames "$work/reference/frames" "$work/server/frames" || failures=$((failures + 1))
tally=$(podman exec "$name-server" zorvik_status | head -n 1)
[ "$tally" = "frames/frames.dat: $plan_frames done, 0 held, 0 open of $plan_frames frames" ] || fail "zorvik_status: $tally"
podman exec "$name-server" zorvik_animate >/dev/null || fail "zorvik_animate"
file -b "$work/server/animation.gif" | grep -q '^GIF image data, version 89a, 48 x 36' ||
    fail "animation.gif: $(file -b "$work/server/animation.gif")"

if [ "$failures" -eq 0 ]; then
    echo "container checks: all passed"
    exit 0
fi
for container in server client1 client2; do
    echo "--- $container"
    podman logs "$name-$container" 2>&1 | tail -n 20
done
echo "container checks: $failures failed"
exit 1
