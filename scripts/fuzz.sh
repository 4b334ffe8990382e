#!/bin/sh
# Builds the fuzz targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each for a bounded time, starting
# from its corpus in tests/fuzz/corpus. A crash, a broken property or a
# hang is a finding: the input is kept under BUILD/findings and the run
# fails. New inputs go to BUILD/corpus, never into the repository.
#
#   sh scripts/fuzz.sh [BUILD [SECONDS [JOBS]]]
#   FUZZ_RUNS=1000000 sh scripts/fuzz.sh   (a number of inputs instead of a time)
set -eu
build=${1:-build-fuzz}
seconds=${2:-20}
jobs=${3:-2}
targets="config lines upload reply params frame lzw ledger png_frame"

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZORVIK_FUZZ=ON -DZORVIK_SANITIZE=address,undefined -DZORVIK_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target $(for t in $targets; do printf 'fuzz_%s ' "$t"; done)

if [ -n "${FUZZ_RUNS:-}" ]; then
    limit="-runs=$FUZZ_RUNS"
else
    limit="-max_total_time=$seconds"
fi
failed=""
for t in $targets; do
    mkdir -p "$build/corpus/$t" "$build/findings"
    echo "fuzz_$t: $limit"
    # The readers' own console lines go to /dev/null; closing standard
    # output instead would let a target's socket take its descriptor.
    # libFuzzer and the findings print on standard error.
    if ! "$build/tests/fuzz/fuzz_$t" "$limit" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$build/findings/$t-" "$build/corpus/$t" "tests/fuzz/corpus/$t" \
        >/dev/null 2>"$build/fuzz_$t.log"; then
        failed="$failed $t"
        tail -40 "$build/fuzz_$t.log" >&2
    fi
    grep -E '^stat::number_of_executed_units|^Done [0-9]+ runs' "$build/fuzz_$t.log" || true
done
if [ -n "$failed" ]; then
    echo "error: findings in:$failed (inputs under $build/findings)" >&2
    exit 1
fi
