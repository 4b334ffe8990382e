#!/bin/sh
# The Slurm scripts on a real Slurm: munged, slurmctld and three slurmd
# (fake nodes of three CPUs each, all on this machine) brought up by hand
# in a private network and PID namespace, so that nothing outlives the
# test. render.sbatch renders the small plan on all three nodes while a
# job array of clients.sbatch renders it again for a server of the test's
# own; every frame must equal zorvik_render's, and every job end COMPLETED.
# Usage: check_slurm.sh SOURCE_DIR PROGRAM_DIR...
set -u
src=$1
shift
if [ "$(id -u)" -ne 0 ]; then
    # slurmd sets each job's user and groups, which only root may.
    echo "SKIP: the Slurm test runs as root"
    exit 77
fi
if [ -z "${ZORVIK_SLURM_NS:-}" ]; then
    exec env ZORVIK_SLURM_NS=1 unshare -n -p -f --mount-proc sh "$0" "$src" "$@"
fi
. "$src/tests/cluster/support.sh"

work=$(mktemp -d /tmp/zorvik-slurm.XXXXXX)
# munged refuses a socket folder that others can't enter.
chmod 711 "$work"
stop_daemons() {
    scancel --quiet --full --user=root 2>/dev/null
    for pidfile in "$work"/pid.*; do
        [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null
    done
    for pidfile in "$work"/pid.*; do
        [ -f "$pidfile" ] || continue
        pid=$(cat "$pidfile")
        while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
    done
}
trap 'stop_daemons; rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

PATH=$(echo "$@" | tr ' ' ':'):$PATH
export PATH
write_plan "$work/plan.conf"
reference_frames "$work/plan.conf" "$work/reference" || { echo "FAIL: no reference frames"; exit 1; }
# From here on a zorvik_client in front of the build's notes how it was
# started; the jobs' scratch directories go to the test's own folder.
mkdir -p "$work/shim" "$work/tmp"
printf '#!/bin/sh\necho "$*" >>%s/client_args\nexec %s "$@"\n' "$work" "$(command -v zorvik_client)" >"$work/shim/zorvik_client"
chmod +x "$work/shim/zorvik_client"
PATH=$work/shim:$PATH
TMPDIR=$work/tmp
export TMPDIR

ip link set lo up
# slurmctld finds its own address through the host name it is given; with
# 127.0.0.1 alone that lookup fails.
ip addr add 127.0.0.2/8 dev lo

mkdir -p "$work/munge" "$work/state" "$work/log"
chmod 711 "$work/munge"
mungekey --create --keyfile="$work/munge/key" || exit 1
chmod 400 "$work/munge/key"
munged --socket="$work/munge/socket" --key-file="$work/munge/key" --pid-file="$work/pid.munged" \
    --log-file="$work/log/munged.log" --seed-file="$work/munge/seed" || { cat "$work/log/munged.log"; exit 1; }

host=$(hostname)
SLURM_CONF=$work/slurm.conf
export SLURM_CONF
cat >"$SLURM_CONF" <<CONF
ClusterName=zorvik-test
SlurmctldHost=$host(127.0.0.2)
SlurmctldPort=16817
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$work/munge/socket
CredType=cred/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
MailProg=/bin/true
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool/%n
SlurmctldPidFile=$work/pid.slurmctld
SlurmdPidFile=$work/pid.slurmd.%n
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.%n.log
NodeName=node1 NodeHostname=$host NodeAddr=127.0.0.1 Port=17001 CPUs=3 State=UNKNOWN
NodeName=node2 NodeHostname=$host NodeAddr=127.0.0.1 Port=17002 CPUs=3 State=UNKNOWN
NodeName=node3 NodeHostname=$host NodeAddr=127.0.0.1 Port=17003 CPUs=3 State=UNKNOWN
PartitionName=farm Nodes=node[1-3] Default=YES MaxTime=10 State=UP
CONF
# How the tasks of the job whose id is in file $1 ended, counted.
states() {
    scontrol show job "$(cat "$1")" | grep -o 'JobState=[A-Z_]*' | sort | uniq -c | tr -s ' '
}
# Waits up to two minutes for every task of that job to end, watching more
# closely than sbatch --wait does; a job still running is then cancelled by
# the EXIT trap.
wait_job() {
    tries=0
    while scontrol -o show job "$(cat "$1")" | grep -q 'JobState=\(PENDING\|CONFIGURING\|RUNNING\|COMPLETING\|SUSPENDED\)'; do
        tries=$((tries + 1))
        [ "$tries" -lt 1200 ] || return 1
        sleep 0.1
    done
}
show_logs() {
    for f in "$work"/log/* "$work"/*.out "$work"/*/server.log; do
        [ -f "$f" ] && { echo "--- $f"; tail -n 20 "$f"; }
    done
}

slurmctld -f "$SLURM_CONF" || { show_logs; exit 1; }
for node in node1 node2 node3; do
    mkdir -p "$work/spool/$node"
    slurmd -f "$SLURM_CONF" -N "$node" || { show_logs; exit 1; }
done
tries=0
until [ "$(sinfo -h -t idle -o %D 2>/dev/null)" = 3 ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 300 ] || { echo "FAIL: the nodes never came up"; show_logs; exit 1; }
    sleep 0.1
done

# A server of the test's own for the job array; the clients reach it on
# the first node's address.
mkdir -p "$work/array"
(cd "$work/array" && exec zorvik_server -f "$work/plan.conf" -p 6000 >server.log 2>&1) &
array_server=$!

sbatch --parsable --nodes=3 --cpus-per-task=2 -o "$work/render.out" \
    "$src/contrib/slurm/render.sbatch" "$work/plan.conf" "$work/render" >"$work/render.id" ||
    fail "sbatch render.sbatch"
sbatch --parsable --array=0-2 -o "$work/array_%a.out" \
    "$src/contrib/slurm/clients.sbatch" 127.0.0.1:6000 >"$work/array.id" || fail "sbatch clients.sbatch"
wait_job "$work/render.id" || fail "the render job did not end"
wait_job "$work/array.id" || fail "the job array did not end"
kill $array_server
wait $array_server 2>/dev/null

[ "$(states "$work/render.id")" = " 1 JobState=COMPLETED" ] || fail "render job: $(states "$work/render.id")"
[ "$(states "$work/array.id")" = " 3 JobState=COMPLETED" ] || fail "job array: $(states "$work/array.id")"

same_frames "$work/reference/frames" "$work/render/frames" || failures=$((failures + 1))
same_frames "$work/reference/frames" "$work/array/frames" || failures=$((failures + 1))
file -b "$work/render/animation.gif" | grep -q '^GIF image data, version 89a, 48 x 36' ||
    fail "animation.gif: $(file -b "$work/render/animation.gif")"

# One client per node, each with the CPUs the job holds there; one per
# array task with its one CPU.
[ "$(grep -c -- '^--retry --threads 2 127\.0\.0\.1:5555$' "$work/client_args")" = 3 ] &&
    [ "$(grep -c -- '^--retry --threads 1 127\.0\.0\.1:6000$' "$work/client_args")" = 3 ] &&
    [ "$(wc -l <"$work/client_args")" = 6 ] ||
    fail "clients started as: $(cat "$work/client_args")"
# Their scratch directories are gone.
[ -z "$(ls "$work/tmp")" ] || fail "scratch directories left: $(ls "$work/tmp")"

# Submitted again, as after a preempted or failed job, the render goes on
# from its ledger: here every frame is done, so the job ends at once and
# leaves the frames as they were.
sbatch --parsable --nodes=3 -o "$work/again.out" \
    "$src/contrib/slurm/render.sbatch" "$work/plan.conf" "$work/render" >"$work/again.id" ||
    fail "sbatch render.sbatch again"
# Beside it, a plan the server refuses: the job fails at once and says why.
echo "WIDTH 0" >"$work/refused.conf"
sbatch --parsable --nodes=1 -o "$work/refused.out" \
    "$src/contrib/slurm/render.sbatch" "$work/refused.conf" "$work/refused" >"$work/refused.id" ||
    fail "sbatch render.sbatch with a refused plan"
wait_job "$work/again.id" || fail "the render job did not end again"
[ "$(states "$work/again.id")" = " 1 JobState=COMPLETED" ] || fail "render job again: $(states "$work/again.id")"
same_frames "$work/reference/frames" "$work/render/frames" || failures=$((failures + 1))
wait_job "$work/refused.id" || fail "the job with a refused plan did not end"
[ "$(states "$work/refused.id")" = " 1 JobState=FAILED" ] || fail "refused plan: $(states "$work/refused.id")"
grep -q '^zorvik_server did not start' "$work/refused.out" &&
    grep -q '^Plan refused: WIDTH 0 is outside 1 to 65535\.$' "$work/refused.out" ||
    fail "refused plan said: $(cat "$work/refused.out")"

if [ "$failures" -eq 0 ]; then
    echo "slurm checks: all passed"
    exit 0
fi
show_logs
echo "slurm checks: $failures failed"
exit 1
