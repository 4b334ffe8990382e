#!/bin/sh
# Makes sure the Debian packages the build and the tests need are present.
# As root it installs what is missing; otherwise it names the one command
# that would, and fails.
set -u
need="cmake g++ make pkgconf libgtest-dev libgif-dev libcpp-httplib-dev iproute2 util-linux chromium clang libclang-rt-dev help2man dpkg-dev file systemd"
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
