#!/bin/sh
# The deep renderer's kernel built for aarch64 and run under qemu gives the
# counts of the native build on a fixed reference orbit and views.
# Arguments: the native deep_probe, the source directory, a fixture.
# Exit 77 (skipped) only when the cross compiler or qemu is missing.
set -eu
probe=$1 src=$2 fixture=$3
for tool in aarch64-linux-gnu-g++ qemu-aarch64; do
    if ! command -v $tool >/dev/null 2>&1; then
        echo "skipped: $tool is not installed (packages g++-aarch64-linux-gnu, qemu-user)"
        exit 77
    fi
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$probe" orbit "$fixture" "$dir/orbit.txt"
"$probe" counts "$dir/orbit.txt" > "$dir/native.txt"
aarch64-linux-gnu-g++ -std=c++20 -O2 -ffp-contract=off -fno-fast-math -static -DDEEP_PROBE_COUNTS_ONLY \
    -I"$src/client" -o "$dir/probe" \
    "$src/tests/client/deep_probe/deep_probe.cpp" "$src/client/deep_kernel.cpp" "$src/client/deep_bla.cpp" "$src/client/deep_series.cpp" -lpthread
qemu-aarch64 "$dir/probe" counts "$dir/orbit.txt" > "$dir/aarch64.txt"
if ! cmp -s "$dir/native.txt" "$dir/aarch64.txt"; then
    echo "aarch64 counts differ from the native ones"
    exit 1
fi
echo "aarch64 and native counts agree on $(wc -l < "$dir/native.txt") views"
