# Shared by the cluster tests (sourced): a small plan, its frames rendered
# by the build's own server and client for comparison, and the checks.

# Small and quick, but a zoom, so that every frame differs.
write_plan() {
    cat >"$1" <<'PLAN'
WIDTH 48
HEIGHT 36
COUNT 300
FRAMES 12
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

# reference_frames PLAN DIR: the plan's frames in DIR/frames/, rendered by
# one client of the build (on PATH) in a network namespace of its own, so
# that its port is free whatever else runs.
reference_frames() {
    mkdir -p "$2/client" &&
    (cd "$2" && unshare -n sh -c '
        ip link set lo up || exit 1
        zorvik_server -f "$0" >server.log 2>&1 &
        server=$!
        (cd client && zorvik_client --retry 127.0.0.1 >client.log 2>&1)
        status=$?
        kill $server
        wait $server 2>/dev/null
        exit $status' "$1")
}

# same_frames WANT_DIR GOT_DIR COUNT: prints what differs, fails if anything.
same_frames() {
    bad=0
    i=0
    while [ "$i" -lt "$3" ]; do
        frame_file=$(printf 'frame%05d.gif' "$i")
        if ! cmp -s "$1/$frame_file" "$2/$frame_file"; then
            echo "FAIL: $2/$frame_file differs from the reference (or is missing)"
            bad=1
        fi
        i=$((i + 1))
    done
    [ "$(ls "$2" | grep -c '^frame.*\.gif$')" -eq "$3" ] || { echo "FAIL: $2 holds other frames too"; bad=1; }
    return $bad
}
