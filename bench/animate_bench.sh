#!/bin/sh
# Runs animate_bench of build directory $1 beside ImageMagick's convert,
# which the comparison needs. As root it installs Debian's imagemagick when
# it is missing (for this benchmark only); otherwise only zorvik_animate's
# own figures print.
set -eu
build=${1:-build}
installed() {
    dpkg-query -W -f='${Status}' imagemagick 2>/dev/null | grep -q "install ok installed"
}
if ! installed && [ "$(id -u)" -eq 0 ]; then
    echo "Installing imagemagick for the animation benchmark"
    DEBIAN_FRONTEND=noninteractive apt-get install -y imagemagick >/dev/null 2>&1 ||
        { apt-get update >/dev/null 2>&1 &&
          DEBIAN_FRONTEND=noninteractive apt-get install -y imagemagick >/dev/null 2>&1; } ||
        echo "could not install imagemagick; no comparison"
fi
# Debian's own convert, never a stand-in found earlier on the PATH.
if installed && [ -x /usr/bin/convert ]; then
    exec "$build/bench/animate_bench" "$build/tools/zorvik_animate" /usr/bin/convert
fi
exec "$build/bench/animate_bench" "$build/tools/zorvik_animate"
