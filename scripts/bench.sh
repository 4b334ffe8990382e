#!/bin/sh
# Runs the benchmark programs of build directory $1 and prints their figures.
set -eu
build=${1:-build}
"$build/bench/render_bench"
"$build/bench/encode_bench"
sh "$(dirname "$0")/../bench/animate_bench.sh" "$build"
