#!/bin/bash
# Renders one plan on the job's allocation: the frame server on the first
# node, one client on every node rendering with all the CPUs the job holds
# there, and the animation joined at the end.
#
#   sbatch --nodes=4 --exclusive render.sbatch PLAN DIR
#
# PLAN is a zorvik_server configuration file. DIR, on a file system the
# first node can write, receives frames/ (the ledger, the plan record and
# the frames), server.log and animation.gif. The job ends by itself once
# every frame is done. A job that was preempted, cancelled or failed is
# submitted again with the same PLAN and DIR and goes on from the ledger:
# done frames stay done, and a frame a lost client was rendering is open
# again. The programs are taken from PATH.
#SBATCH --job-name=zorvik-render
#SBATCH --ntasks-per-node=1
set -u

if [ $# -ne 2 ]; then
    echo "usage: sbatch [OPTIONS] render.sbatch PLAN DIR" >&2
    exit 2
fi
plan=$(realpath -e -- "$1") || exit 2
mkdir -p -- "$2" && cd -- "$2" || exit 1
dir=$PWD

# The log of every run, one after the other; this run's begins here.
touch server.log
start=$(($(wc -c <server.log) + 1))
zorvik_server -f "$plan" >>server.log 2>&1 &
server=$!
clients=
stop() {
    [ -n "$clients" ] && kill "$clients" 2>/dev/null && wait "$clients"
    kill "$server" 2>/dev/null && wait "$server"
}
trap stop EXIT

# The port is the plan's; the server names it once it listens, before it
# reads the ledger, so the clients can start while a large ledger is checked.
port=
while [ -z "$port" ]; do
    if ! kill -0 "$server" 2>/dev/null; then
        echo "zorvik_server did not start; the end of $dir/server.log:"
        tail -n 5 server.log
        exit 1
    fi
    sleep 1
    port=$(tail -c +"$start" server.log | sed -n 's/^Started on port: \([0-9]*\)$/\1/p')
done
echo "zorvik_server runs on $(hostname) port $port, in $dir"

# Each client works in a scratch directory of its own, since the nodes may
# share /tmp; it reaches the server at the address Slurm knows this node by.
srun --whole --ntasks-per-node=1 --kill-on-bad-exit=0 --label bash -c '
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-client.XXXXXX") || exit 1
    trap "rm -rf \"\$scratch\"" EXIT
    cd "$scratch" && zorvik_client --retry --threads "$SLURM_CPUS_ON_NODE" "$SLURM_LAUNCH_NODE_IPADDR:$1"' \
    zorvik-client "$port" &
clients=$!
while kill -0 "$clients" 2>/dev/null; do
    if ! kill -0 "$server" 2>/dev/null; then
        echo "zorvik_server ended before the render was done; the end of $dir/server.log:"
        tail -n 5 server.log
        exit 1
    fi
    sleep 1
done
wait "$clients"
clients=

# Clients end on "Done" once no frame is open; a client lost after that
# would leave its frame open, so the ledger decides.
tally=$(zorvik_status frames/frames.dat | head -n 1)
case $tally in
    *" 0 held, 0 open of "*) ;;
    *) echo "The render is not done: $tally. Submit the job again to go on."
       exit 1 ;;
esac
stop
trap - EXIT
zorvik_animate --frames frames animation.gif || exit 1
echo "Done: $dir/frames/ and $dir/animation.gif"
