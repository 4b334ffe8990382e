#!/bin/sh
# Renders the sample zoom of examples/demo.conf on this machine: one frame
# server and one render client per core, each in a working directory of its
# own under <build dir>/demo. Run by `make demo` after the build:
#
#   sh scripts/demo.sh <build dir>
set -u

if [ $# -ne 1 ]; then
    echo "usage: sh scripts/demo.sh <build dir>" >&2
    exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" 2>/dev/null && pwd) || { echo "error: no build directory $1" >&2; exit 1; }
server_bin=$build/server/zorvik_server
client_bin=$build/client/zorvik_client
status_bin=$build/tools/zorvik_status
demo=$build/demo
frames_dir=$demo/server/frames
port=5555
page_port=8555
server_pid=""
client_pids=""
page_pid=""
page_url=""
tty_settings=""

fail() {
    echo "error: $*" >&2
    exit 1
}

# Whatever this script started stops with it, also on Ctrl-C.
cleanup() {
    for pid in $client_pids $server_pid $page_pid; do
        kill "$pid" 2>/dev/null
    done
    wait 2>/dev/null
    [ -n "$tty_settings" ] && stty "$tty_settings" 2>/dev/null
}
trap cleanup EXIT
trap 'echo; exit 130' INT TERM

check_programs() {
    for prog in "$server_bin" "$client_bin" "$status_bin"; do
        [ -x "$prog" ] || fail "$prog is missing; build it first with: make"
    done
}

port_taken() {
    command -v ss >/dev/null 2>&1 && ss -Hltn "sport = :$port" 2>/dev/null | grep -q .
}

port_message() {
    echo "error: port $port is already taken by another program:" >&2
    command -v ss >/dev/null 2>&1 && ss -Hltnp "sport = :$port" 2>/dev/null | sed "s/^/  /" >&2
    echo "The render clients always use port $port. Stop that program and run 'make demo' again." >&2
    exit 1
}

# A fresh start each time: an old ledger would report every frame done.
prepare_dirs() {
    rm -rf "$demo"
    mkdir -p "$frames_dir" || fail "can't create $frames_dir"
    cp "$root/examples/demo.conf" "$demo/server/zorvik_server.conf"
}

# Starts the server and waits until it listens; a server that can't bind
# means the port was taken after all.
start_server() {
    (cd "$demo/server" && exec "$server_bin" >server.log 2>&1) &
    server_pid=$!
    tries=0
    until grep -q "Started on port" "$demo/server/server.log" 2>/dev/null && [ -s "$frames_dir/frames.dat" ]; do
        if ! kill -0 "$server_pid" 2>/dev/null; then
            server_pid=""
            grep -q "server can't bind." "$demo/server/server.log" && port_message
            cat "$demo/server/server.log" >&2
            fail "the server stopped; its output is above"
        fi
        tries=$((tries + 1))
        [ $tries -gt 100 ] && fail "the server did not start; see $demo/server/server.log"
        sleep 0.1
    done
}

# The live page of the render, on page_port unless another program has it,
# then on any free port. Its address is the line it prints.
start_page() {
    for listen in "127.0.0.1:$page_port" "127.0.0.1:0"; do
        (cd "$demo/server" && exec "$status_bin" --serve "$listen" >"$demo/page.log" 2>&1) &
        page_pid=$!
        tries=0
        while kill -0 "$page_pid" 2>/dev/null && [ $tries -lt 50 ]; do
            page_url=$(sed -n 's/^zorvik_status: the page is at //p' "$demo/page.log")
            if [ -n "$page_url" ]; then
                echo "Watch the render in a web browser: $page_url"
                return 0
            fi
            tries=$((tries + 1))
            sleep 0.1
        done
        kill "$page_pid" 2>/dev/null
        wait "$page_pid" 2>/dev/null
        page_pid=""
    done
    echo "(the page of the render could not start: see $demo/page.log)"
}

# Leaves the page up for a while, so the finished render can be looked at;
# a key ends it sooner. Without a terminal to read a key from, or in CI,
# nobody is there to look, and it ends at once.
keep_page() {
    [ -n "$page_pid" ] || return 0
    [ "${CI:-}" = true ] && return 0
    [ -t 0 ] || return 0
    echo "The page stays up for 2 minutes at $page_url; press any key to end it sooner."
    tty_settings=$(stty -g 2>/dev/null) || return 0
    # Each read gives up after a second without a key.
    stty -icanon -echo min 0 time 10 2>/dev/null || return 0
    waited=0
    while [ $waited -lt 120 ]; do
        [ "$(dd bs=1 count=1 2>/dev/null | wc -c)" -gt 0 ] && break
        waited=$((waited + 1))
    done
    stty "$tty_settings" 2>/dev/null
    tty_settings=""
}

start_clients() {
    cores=$(nproc 2>/dev/null || echo 2)
    i=1
    while [ $i -le "$cores" ]; do
        dir=$demo/client$i
        mkdir -p "$dir"
        (cd "$dir" && exec "$client_bin" 127.0.0.1 >client.log 2>&1) &
        client_pids="$client_pids $!"
        i=$((i + 1))
    done
    echo "Rendering with $cores clients (one per core)."
}

frames_done() {
    od -An -v -tu1 "$frames_dir/frames.dat" | tr -s ' ' '\n' | grep -c '^254$'
}

clients_running() {
    for pid in $client_pids; do
        kill -0 "$pid" 2>/dev/null && return 0
    done
    return 1
}

# Shows the count of finished frames in place until every frame is done or
# no client is left to render one.
show_progress() {
    total=$(wc -c <"$frames_dir/frames.dat")
    done_count=0
    # On a terminal the count is rewritten in place; into a file or a pipe
    # it goes as a line whenever it changes.
    in_place=0
    [ -t 1 ] && in_place=1
    shown=-1
    while :; do
        done_count=$(frames_done)
        if [ "$in_place" -eq 1 ]; then
            printf '\r  %d of %d frames done' "$done_count" "$total"
        elif [ "$done_count" -ne "$shown" ]; then
            printf '  %d of %d frames done\n' "$done_count" "$total"
            shown=$done_count
        fi
        [ "$done_count" -ge "$total" ] && break
        clients_running || break
        sleep 0.2
    done
    [ "$in_place" -eq 1 ] && echo
    wait $client_pids 2>/dev/null
    client_pids=""
    [ "$done_count" -ge "$total" ] ||
        fail "the clients stopped with $done_count of $total frames done; see $demo/client*/client.log"
}

stop_server() {
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=""
}

report_frames() {
    # The plan's frames are PNG or GIF; the first one says which.
    ext=gif
    [ -e "$frames_dir/frame00000.png" ] && ext=png
    last=$(printf 'frame%05d.%s' $((total - 1)) "$ext")
    echo "Done: $total frames in $(($(date +%s) - started)) s."
    echo "The frames are in $frames_dir"
    echo "  (frame00000.$ext to $last; any image viewer opens them)"
}

check_programs
port_taken && port_message
prepare_dirs
started=$(date +%s)
start_server
start_page
start_clients
show_progress
stop_server
report_frames
# All the frames as one looping animation, 25 frames a second.
"$build/tools/zorvik_animate" --frames "$frames_dir" "$demo/animation.gif" >/dev/null ||
    fail "the frames could not be joined into $demo/animation.gif"
echo "The animation is $demo/animation.gif (a web browser plays it)"
# And as an H.264 video, which any video player shows.
"$build/tools/zorvik_animate" --frames "$frames_dir" "$demo/animation.mp4" >/dev/null ||
    fail "the frames could not be made into $demo/animation.mp4"
echo "The video is $demo/animation.mp4"
keep_page
