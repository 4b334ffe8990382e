#!/bin/sh
# Runs the benchmark programs of build directory $1 and prints their figures.
set -eu
build=${1:-build}
"$build/bench/render_bench"
"$build/bench/deep_bench"
"$build/bench/encode_bench"
"$build/bench/ledger_bench"
"$build/bench/check_bench"
"$build/bench/plan_bench"
sh "$(dirname "$0")/../bench/animate_bench.sh" "$build"
sh "$(dirname "$0")/../bench/png_join_bench.sh" "$build"
# The server listens on 5555: in a network namespace of its own it meets
# no other server. Once with its frames on disk, once in memory.
for root in /tmp /dev/shm; do
  [ -d "$root" ] || continue
  unshare -rn sh -c 'ip link set lo up && exec "$0" "$1" 2 200 "$2"' \
    "$build/bench/serve_bench" "$build/server/zorvik_server" "$root"
done
# 14 clients and a liar, each on a loopback address of its own.
unshare -rn sh -c 'ip link set lo up && exec "$0" "$1" "$2"' \
  "$build/bench/verify_bench" "$build/server/zorvik_server" "$build/client/zorvik_client"
"$build/bench/page_bench" "$build/tools/zorvik_status"
"$build/bench/between_bench"
"$build/bench/colour_bench" "$(dirname "$0")/../examples/demo.conf"
