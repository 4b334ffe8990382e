#!/bin/bash
# Adds clients to a frame server that is already running: every task of
# the array is one client, rendering with the CPUs the task holds.
#
#   sbatch --array=0-31 --cpus-per-task=8 clients.sbatch HOST:PORT
#
# A task ends by itself once the server has no frame left to hand out, and
# may be started before the server: it connects again until the server
# answers. A task that is preempted, cancelled or fails costs nothing but
# its frame's time so far, since the server hands that frame out again.
# zorvik_client is taken from PATH.
#SBATCH --job-name=zorvik-clients
#SBATCH --ntasks=1
set -u

if [ $# -ne 1 ]; then
    echo "usage: sbatch --array=0-N [OPTIONS] clients.sbatch HOST:PORT" >&2
    exit 2
fi
# A scratch directory of its own, since the nodes may share /tmp.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-client.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
zorvik_client --retry --threads "${SLURM_CPUS_ON_NODE:-1}" "$1"
