#!/usr/bin/env bash
# Starts and stops a one-node Slurm cluster on this machine, for the tests
# and benchmarks that run sweeps through a real scheduler.
#
#   tools/slurm.sh start    munge, slurmctld and slurmd; waits for the node
#   tools/slurm.sh stop     stops what `start` started, by process id
#   tools/slurm.sh env      prints the variables a client needs (eval it)
#
# Needs root and the Debian packages slurmctld, slurmd, slurm-client and
# munge, which `start` installs with apt where they are missing.
# Everything lives in VOSTREL_SLURM_DIR (default /tmp/vostrel-slurm): the
# configuration, the state, the logs and the process ids. Clients find
# the cluster through SLURM_CONF=$VOSTREL_SLURM_DIR/slurm.conf.
#
# Why it is set up this way:
# - Without systemd nothing creates /run/munge, and munged refuses to run
#   as root; it runs as the munge user in a /run/munge made here. A munged
#   that already answers is used as it is and left running at `stop`.
# - The node is described by `slurmd -C` (its real CPUs and memory), the
#   partition capped at VOSTREL_SLURM_CPUS CPUs (default 4) on a machine
#   that others share. No cgroups: processes are tracked by their parents.
# - EnforcePartLimits=ALL: a job asking for more CPUs than the partition
#   has is refused by sbatch rather than pending for ever.
# - The scheduler runs at every submission, not on its 3-second cycle, so
#   that a job costs about a second.
# - No accounting daemon: clients use batchtools' makeClusterFunctionsSlurm,
#   which reads squeue, not sacct.
set -euo pipefail

dir=${VOSTREL_SLURM_DIR:-/tmp/vostrel-slurm}
cpus=${VOSTREL_SLURM_CPUS:-4}
conf=$dir/slurm.conf
export SLURM_CONF=$conf

say() { echo "slurm: $*" >&2; }

# Waits up to $2 seconds for the command $1 to succeed.
wait_for() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    if eval "$1" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

munge_works() { munge -n 2>/dev/null | unmunge >/dev/null 2>&1; }

# Stops the process whose id is in file $1 (TERM, then KILL after $2 s).
stop_pid() {
  local file=$1 grace=$2 pid i
  [ -s "$file" ] || return 0
  pid=$(cat "$file")
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < grace * 10; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  rm -f "$file"
}

write_conf() {
  local host node
  host=$(hostname -s)
  node=$(slurmd -C | head -n 1)
  mkdir -p "$dir/state" "$dir/spool"
  cat >"$conf" <<CONF
ClusterName=vostrel
SlurmctldHost=$host
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/affinity
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/backfill
SchedulerParameters=batch_sched_delay=0,sched_min_interval=0
EnforcePartLimits=ALL
ReturnToService=2
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MinJobAge=300
KillWait=5
$node State=UNKNOWN
PartitionName=vostrel Nodes=$host Default=YES MaxTime=INFINITE State=UP MaxCPUsPerNode=$cpus
CONF
}

start() {
  [ "$(id -u)" = 0 ] || { say "must run as root"; exit 2; }
  # A fresh machine has no Slurm: install it where apt can (never remove
  # anything; other software may depend on what these packages pull in).
  if ! command -v slurmctld >/dev/null 2>&1 || ! command -v munged >/dev/null 2>&1 \
     || ! command -v slurmd >/dev/null 2>&1 || ! command -v sbatch >/dev/null 2>&1; then
    if command -v apt-get >/dev/null 2>&1; then
      say "installing slurmctld slurmd slurm-client munge"
      { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
          --no-install-recommends slurmctld slurmd slurm-client munge >/dev/null; } \
        || say "could not install Slurm"
    fi
  fi
  for cmd in munged slurmctld slurmd sbatch; do
    command -v "$cmd" >/dev/null 2>&1 || {
      say "$cmd is missing (Debian: slurmctld slurmd slurm-client munge)"; exit 2; }
  done
  mkdir -p "$dir"
  if [ -s "$dir/slurmctld.pid" ] && kill -0 "$(cat "$dir/slurmctld.pid")" 2>/dev/null; then
    say "already running (SLURM_CONF=$conf)"
    return 0
  fi
  if ! munge_works; then
    mkdir -p /run/munge /var/log/munge /var/lib/munge
    chown munge:munge /run/munge /var/log/munge /var/lib/munge
    chmod 0755 /run/munge
    runuser -u munge -- munged --pid-file=/run/munge/munged.pid
    wait_for munge_works 10 || { say "munged did not start"; exit 1; }
    cp /run/munge/munged.pid "$dir/munged.pid"
  fi
  write_conf
  slurmctld -f "$conf"
  wait_for "scontrol ping | grep -q UP" 30 || { say "slurmctld did not start"; tail "$dir/slurmctld.log" >&2; exit 1; }
  slurmd -f "$conf"
  wait_for "sinfo -h -o %t | grep -qx idle" 30 || {
    say "the node did not become idle"; tail "$dir/slurmd.log" >&2; exit 1; }
  say "one-node cluster up ($cpus CPUs); SLURM_CONF=$conf"
}

stop() {
  stop_pid "$dir/slurmd.pid" 10
  stop_pid "$dir/slurmctld.pid" 10
  stop_pid "$dir/munged.pid" 5
  say "stopped"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  env) echo "export SLURM_CONF=$conf USER=\${USER:-$(id -un)}" ;;
  *) echo "usage: tools/slurm.sh start|stop|env" >&2; exit 2 ;;
esac
