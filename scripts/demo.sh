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
demo=$build/demo
frames_dir=$demo/server/frames
port=5555
server_pid=""
client_pids=""

fail() {
    echo "error: $*" >&2
    exit 1
}

# Whatever this script started stops with it, also on Ctrl-C.
cleanup() {
    for pid in $client_pids $server_pid; do
        kill "$pid" 2>/dev/null
    done
    wait 2>/dev/null
}
trap cleanup EXIT
trap 'echo; exit 130' INT TERM

check_programs() {
    for prog in "$server_bin" "$client_bin"; do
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
    while :; do
        done_count=$(frames_done)
        printf '\r  %d of %d frames done' "$done_count" "$total"
        [ "$done_count" -ge "$total" ] && break
        clients_running || break
        sleep 0.2
    done
    echo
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
    last=$(printf 'frame%05d.gif' $((total - 1)))
    echo "Done: $total frames in $(($(date +%s) - started)) s."
    echo "The frames are in $frames_dir"
    echo "  (frame00000.gif to $last; any image viewer opens them)"
}

check_programs
port_taken && port_message
prepare_dirs
started=$(date +%s)
start_server
start_clients
show_progress
stop_server
report_frames
# All the frames as one looping animation, 25 frames a second.
"$build/tools/zorvik_animate" --frames "$frames_dir" "$demo/animation.gif" >/dev/null ||
    fail "the frames could not be joined into $demo/animation.gif"
echo "The animation is $demo/animation.gif (a web browser plays it)"
