#!/bin/sh
# Builds the Debian package in BUILD_DIR (default build-package), configured
# for /usr, and prints the package's path. Usage: package.sh [BUILD_DIR] [JOBS]
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build-package}
jobs=${2:-2}
cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DZORVIK_TESTS=OFF -DZORVIK_BENCH=OFF -DZORVIK_SANITIZE= >/dev/null
cmake --build "$dir" -j "$jobs" >/dev/null
(cd "$dir" && cpack -G DEB >cpack.log 2>&1) || { cat "$dir/cpack.log" >&2; exit 1; }
arch=$(dpkg --print-architecture)
deb="$dir/zorvik_$(sed -n 's/^#define ZORVIK_VERSION "\(.*\)"$/\1/p' "$dir/common/zorvik_version.h")_$arch.deb"
[ -f "$deb" ] || { echo "error: $deb was not made" >&2; exit 1; }
echo "$deb"
