# Shared by the cluster tests (sourced): a small plan, its frames as
# zorvik_render makes them, and the comparison with them.

# Small and quick, but a zoom, so that every frame differs.
plan_frames=12
write_plan() {
    cat >"$1" <<PLAN
WIDTH 48
HEIGHT 36
COUNT 300
FRAMES $plan_frames
ZOOM GEOMETRIC
REAL_START -2.5
REAL_END 1.0
IMAGINARY_START 1.3125
IMAGINARY_END -1.3125
REAL_START_LAST -0.7436
REAL_END_LAST -0.7426
IMAGINARY_START_LAST 0.1322
IMAGINARY_END_LAST 0.1314
PLAN
}

# reference_frames PLAN DIR: the plan's frames in DIR/frames/, each
# made by zorvik_render (on PATH), which writes what a client uploads.
reference_frames() {
    mkdir -p "$2/frames" || return 1
    i=0
    while [ "$i" -lt "$plan_frames" ]; do
        zorvik_render -f "$1" --frame "$i" -o "$2/frames/$(printf 'frame%05d.gif' "$i")" >/dev/null || return 1
        i=$((i + 1))
    done
}

# same_frames WANT_DIR GOT_DIR: prints what differs, fails if anything.
same_frames() {
    bad=0
    i=0
    while [ "$i" -lt "$plan_frames" ]; do
        frame_file=$(printf 'frame%05d.gif' "$i")
        if ! cmp -s "$1/$frame_file" "$2/$frame_file"; then
            echo "FAIL: $2/$frame_file differs from zorvik_render's (or is missing)"
            bad=1
        fi
        i=$((i + 1))
    done
    [ "$(ls "$2" | grep -c '^frame.*\.gif$')" -eq "$plan_frames" ] || { echo "FAIL: $2 holds other frames too"; bad=1; }
    return $bad
}
