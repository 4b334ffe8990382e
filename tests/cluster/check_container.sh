#!/bin/sh
# The Containerfile for real: its base image made by scripts/base_image.sh
# (kept between runs), the image built from the package with no network,
# and the server and two clients run from it in one pod whose only network
# is the pod's loopback, rendering the small plan; then a new server renders
# it again for the client that stayed. Every frame must equal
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
podman pod create --name "$name" --network none >/dev/null || { echo "FAIL: podman pod create"; exit 1; }
# start_server N: a server with the plan and a volume, server<N>, of its own;
# under an init, since the server as the first process of its container
# would never see SIGTERM.
start_server() {
    mkdir "$work/server$1"
    podman run -d --init --pod "$name" --name "$name-server$1" -v "$work/server$1:/var/lib/zorvik:U" \
        -v "$work/plan.conf:/etc/zorvik/zorvik_server.conf:ro" "$image" >/dev/null || fail "server $1 did not start"
}
# all_done N: waits up to a minute for every frame of server N to be done.
all_done() {
    tries=0
    until [ "$(podman exec "$name-server$1" zorvik_status | head -n 1)" = \
            "frames/frames.dat: $plan_frames done, 0 held, 0 open of $plan_frames frames" ]; do
        tries=$((tries + 1))
        [ "$tries" -lt 300 ] || { fail "server $1: $(podman exec "$name-server$1" zorvik_status | head -n 1)"; return 1; }
        sleep 0.2
    done
}
start_server 1
# One client as the Kubernetes Deployment runs them, staying for the next
# render, and one that ends with this one.
podman run -d --pod "$name" --name "$name-client1" --workdir /var/lib/zorvik-client "$image" \
    zorvik_client --retry --stay 127.0.0.1 >/dev/null || fail "client 1 did not start"
podman run -d --pod "$name" --name "$name-client2" --workdir /var/lib/zorvik-client "$image" \
    zorvik_client --retry 127.0.0.1 >/dev/null || fail "client 2 did not start"
status=$(timeout 120 podman wait "$name-client2")
[ "$status" = 0 ] || fail "client 2 ended with $status"
all_done 1
same_frames "$work/reference/frames" "$work/server1/frames" || failures=$((failures + 1))
podman exec "$name-server1" zorvik_animate >/dev/null || fail "zorvik_animate"
file -b "$work/server1/animation.gif" | grep -q '^GIF image data, version 89a, 48 x 36' ||
    fail "animation.gif: $(file -b "$work/server1/animation.gif")"

# The next render, by a new server in the same place: the client that
# stayed renders all of it, and ends when it is stopped.
podman stop -t 5 "$name-server1" >/dev/null
status=$(podman inspect --format '{{.State.ExitCode}}' "$name-server1")
[ "$status" = 143 ] || fail "server 1 stopped with $status"
start_server 2
all_done 2
same_frames "$work/reference/frames" "$work/server2/frames" || failures=$((failures + 1))
podman stop -t 10 "$name-client1" >/dev/null
status=$(podman inspect --format '{{.State.ExitCode}}' "$name-client1")
[ "$status" = 143 ] || fail "client 1 stopped with $status"

if [ "$failures" -eq 0 ]; then
    echo "container checks: all passed"
    exit 0
fi
for container in server2 client1 client2; do
    echo "--- $container"
    podman logs "$name-$container" 2>&1 | tail -n 20
done
echo "container checks: $failures failed"
exit 1
