#!/bin/sh
# What joining PNG frames into a GIF costs: 60 frames of 320x240 of a
# cycled, smooth gradient, rendered by zorvik_render once as PNG and once
# as GIF, then zorvik_animate over each five times. The PNG frames are
# decoded, reduced to 256 colours and encoded again; the GIF frames are
# copied as they are. Prints the fastest, slowest and median run of each.
#
#   sh bench/png_join_bench.sh [BUILD]
set -eu
build=$(cd "${1:-build}" && pwd)
frames=60
runs=5
dir=$(mktemp -d /tmp/zorvik_png_join_bench_XXXXXX)
trap 'rm -rf "$dir"' EXIT

for format in PNG GIF; do
    mkdir -p "$dir/$format/frames"
    cat >"$dir/$format/plan.conf" <<EOF
WIDTH 320
HEIGHT 240
COUNT 400
FRAMES $frames
ZOOM GEOMETRIC
REAL_START -2.5
REAL_END 1.0
IMAGINARY_START 1.3125
IMAGINARY_END -1.3125
REAL_START_LAST -0.7493
REAL_END_LAST -0.7413
IMAGINARY_START_LAST 0.1157
IMAGINARY_END_LAST 0.1097
COLOURING CYCLE
PALETTE sunset
SMOOTH ON
FRAME_FORMAT $format
EOF
    # The record the server would keep says the format, as the plan does.
    cp "$dir/$format/plan.conf" "$dir/$format/frames/frames.plan"
    ext=$(echo "$format" | tr A-Z a-z)
    n=0
    while [ "$n" -lt "$frames" ]; do
        (cd "$dir/$format" && "$build/tools/zorvik_render" -f plan.conf --frame "$n" --threads auto \
            -o "$(printf "frames/frame%05d.$ext" "$n")" >/dev/null)
        n=$((n + 1))
    done
    head -c "$frames" /dev/zero | tr '\0' '\376' >"$dir/$format/frames/frames.dat"
done

echo "png_join_bench: zorvik_animate joining $frames frames of 320x240 into a GIF, $runs runs"
for format in PNG GIF; do
    times=""
    r=0
    while [ "$r" -lt "$runs" ]; do
        start=$(date +%s.%N)
        (cd "$dir/$format" && "$build/tools/zorvik_animate" out.gif >/dev/null)
        end=$(date +%s.%N)
        times="$times $(echo "$end $start" | awk '{ printf "%.4f", $1 - $2 }')"
        r=$((r + 1))
    done
    size=$(wc -c <"$dir/$format/out.gif")
    echo "$times" | tr ' ' '\n' | grep . | sort -n | awk -v f="$format" -v n="$frames" -v s="$size" '
        { t[NR] = $1 }
        END { printf "  %s frames: %.3f s fastest, %.3f s median, %.3f s slowest (%.2f ms a frame at the median), %d bytes\n",
                     f, t[1], t[int((NR + 1) / 2)], t[NR], 1000 * t[int((NR + 1) / 2)] / n, s }'
done
