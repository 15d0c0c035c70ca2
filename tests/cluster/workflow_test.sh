#!/usr/bin/env bash
# The many-subject workflows for real: workflow/Snakefile and
# workflow/korvane_array.sh on a small BIDS dataset with one corrupt subject.
#
#   workflow_test.sh local   Snakemake's local executor
#   workflow_test.sh slurm   a one-node SLURM cluster started here (munged,
#                            slurmctld, slurmd from a state folder), Snakemake
#                            through it, then the array script
#
# Each run must finish the good subjects (one under a name with a space) and
# fail the corrupt one without leaving any of its files but its row, with the
# study table and page built all the same; after the file is repaired, a
# rerun submits that subject alone. Locally the workflow runs as the README
# writes it (see readme_checkout). The cluster is stopped on every exit, failed or not, and
# only the daemons started here are stopped.
#
# Environment: KORVANE_SEG, KORVANE_SOURCE (the repository), KORVANE_MODEL
# (an ONNX model for --classes spm). Exit 77 (skipped) when the programs
# are not installed.
set -euo pipefail
mode=${1:?usage: workflow_test.sh local|slurm}
seg=${KORVANE_SEG:?} src=${KORVANE_SOURCE:?} model=${KORVANE_MODEL:?}
py=/usr/bin/python3
export USER=${USER:-$(id -un)}  # snakemake's SLURM executor reads it

need=(snakemake)
[ "$mode" = slurm ] && need+=(munged mungekey slurmctld slurmd sbatch scontrol sinfo squeue scancel)
for p in "${need[@]}"; do
  command -v "$p" > /dev/null || { echo "SKIP: $p is not installed (scripts/setup.sh --tests installs it)"; exit 77; }
done

if [ "$mode" = slurm ] && [ "$(id -u)" != 0 ]; then
  echo "SKIP: slurmd runs jobs as root here; run as root"
  exit 77
fi

S=$(mktemp -d /tmp/korv_cluster_XXXXXX)
chmod 755 "$S"  # munged refuses a socket folder others cannot enter
daemons_started=0
child=
# The test ends itself, through its clean-up, well before CTest's TIMEOUT
# (1200 s) would kill it without one.
deadline=$((SECONDS + ${KORVANE_CLUSTER_BUDGET:-1000}))

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Polls `$@` once a second until it succeeds; fails after $1 seconds.
poll() {
  local limit=$1 what=$2
  shift 2
  for ((t = 0; t < limit; t++)); do
    "$@" && return 0
    sleep 1
  done
  fail "$what not reached within $limit s"
}

# Runs a long command in the background and waits for it, so that a signal
# to this script is handled at once; bounded by what is left of the budget.
bounded() {
  local left=$((deadline - SECONDS)) status=0
  ((left > 0)) || fail "time budget used up before: $*"
  timeout -k 10 "$left" "$@" &
  child=$!
  wait "$child" || status=$?
  child=
  return "$status"
}

pid_alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2> /dev/null; }

stop_cluster() {
  [ "$daemons_started" = 1 ] || return 0
  scancel --user="$USER" 2> /dev/null || true
  scontrol shutdown 2> /dev/null || true
  for f in "$S/slurmd.pid" "$S/slurmctld.pid"; do
    for ((t = 0; t < 20 && $(pid_alive "$f" && echo 1 || echo 0); t++)); do sleep 1; done
    if pid_alive "$f"; then kill "$(cat "$f")" 2> /dev/null || true; fi
  done
  munged --stop --socket="$S/run/munge.socket" 2> /dev/null || true
  for ((t = 0; t < 10 && $(pid_alive "$S/munged.pid" && echo 1 || echo 0); t++)); do sleep 1; done
  if pid_alive "$S/munged.pid"; then kill "$(cat "$S/munged.pid")" 2> /dev/null || true; fi
  for f in "$S/slurmd.pid" "$S/slurmctld.pid" "$S/munged.pid"; do
    pid_alive "$f" && echo "WARNING: process $(cat "$f") of $f still running" >&2
  done
  daemons_started=0
}

cleanup() {
  local status=$?
  if [ -n "$child" ]; then
    kill -TERM "$child" 2> /dev/null || true
    wait "$child" 2> /dev/null || true
  fi
  stop_cluster
  if [ "$status" -ne 0 ]; then
    for log in "$S"/*.log "$S"/out*/logs/*.log; do
      [ -f "$log" ] && { echo "--- $log"; tail -n 30 "$log"; }
    done
  fi
  rm -rf "$S"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

start_cluster() {
  local host mem
  host=$(hostname -s)
  mkdir -p "$S/run" "$S/key" "$S/state" "$S/spool"
  chmod 755 "$S/run"
  chmod 700 "$S/key"
  mungekey -c -b 1024 -k "$S/key/munge.key"
  daemons_started=1
  munged --socket="$S/run/munge.socket" --key-file="$S/key/munge.key" --pid-file="$S/munged.pid" \
    --log-file="$S/munged.log" --seed-file="$S/munge.seed"
  mem=$(slurmd -C | sed -n 's/.*RealMemory=\([0-9]*\).*/\1/p')
  mem=$((mem > 4096 ? mem - 2048 : mem / 2))
  cat > "$S/slurm.conf" << CONF
ClusterName=korvtest
SlurmctldHost=$host(127.0.0.1)
SlurmUser=root
AuthType=auth/munge
AuthInfo=socket=$S/run/munge.socket
CredType=cred/munge
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
StateSaveLocation=$S/state
SlurmdSpoolDir=$S/spool
SlurmctldPidFile=$S/slurmctld.pid
SlurmdPidFile=$S/slurmd.pid
SlurmctldLogFile=$S/slurmctld.log
SlurmdLogFile=$S/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/linux
JobAcctGatherFrequency=2
JobAcctGatherParams=OverMemoryKill
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc=$S/jobcomp.txt
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
ReturnToService=2
MpiDefault=none
NodeName=$host NodeAddr=127.0.0.1 CPUs=2 Sockets=1 CoresPerSocket=2 ThreadsPerCore=1 RealMemory=$mem State=UNKNOWN
PartitionName=main Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
  export SLURM_CONF=$S/slurm.conf
  slurmctld -i
  slurmd -N "$host"
  poll 60 "node idle" sh -c '[ "$(sinfo -h -o %T 2> /dev/null | head -n 1)" = idle ]'
}

# The derivative files of one image; when it failed, only its table row
# that says so (the failure stays in the report until the image is redone).
check_outputs() {  # out image_stem_path (e.g. sub-01/anat/sub-01) present|failed
  local out=$1 stem=$2 want=$3 f
  for f in "$out/${stem}_dseg.nii.gz" "$out/${stem}_dseg.json" "$out/${stem}_volumes.tsv"; do
    if [ "$want" = present ] || [ "$f" = "$out/${stem}_volumes.tsv" ]; then
      [ -s "$f" ] || fail "missing $f"
    else
      [ ! -e "$f" ] || fail "left behind: $f"
    fi
  done
  if [ "$want" = failed ]; then
    grep -q "	failed	.*failed" "$out/${stem}_volumes.tsv" || fail "no failure recorded in $out/${stem}_volumes.tsv"
    [ "$(ls -A "$out/$(dirname "$stem")")" = "$(basename "$stem")_volumes.tsv" ] ||
      fail "files left in $out/$(dirname "$stem"): $(ls -A "$out/$(dirname "$stem")")"
  fi
}

table_rows() { [ -f "$1/volumes.tsv" ] && echo $(($(wc -l < "$1/volumes.tsv") - 1)) || echo 0; }

good=(sub-01/anat/sub-01 sub-02/ses-1/anat/sub-02_ses-1 sub-02/ses-2/anat/sub-02_ses-2
      "sub-04/anat/sub-04_acq-spaced name")
opts='["--classes","spm","--spacing","3","--patch","64,64,64","--compute","cpu"]'

# Locally the workflow runs as the README writes it, from the top of a
# checkout with korvane-seg built and not installed: `snakemake -s
# workflow/Snakefile --cores N --keep-going` and the settings in --config,
# no program path, memory "auto". The checkout is a copy of workflow/ with
# the program at build/bin, and PATH holds no korvane-seg.
readme_checkout() {
  mkdir -p "$S/repo/build/bin"
  cp -r "$src/workflow" "$S/repo/"
  ln -s "$seg" "$S/repo/build/bin/korvane-seg"
  local d keep=()
  IFS=: read -r -a dirs <<< "$PATH"
  for d in "${dirs[@]}"; do [ -x "$d/korvane-seg" ] || keep+=("$d"); done
  PATH=$(IFS=:; echo "${keep[*]}")
}

run_snakemake() {  # out, then snakemake's executor flags
  local out=$1 status=0
  shift
  if [ "$mode" = local ]; then
    cd "$S/repo"
    bounded snakemake -s workflow/Snakefile "$@" --keep-going --nocolor \
      --config dataset="$S/ds" output="$out" "models=[$model]" "options=$opts" threads=1 \
      > "$S/snakemake.out" 2>&1 || status=$?
    cd - > /dev/null
    return "$status"
  fi
  bounded snakemake -s "$src/workflow/Snakefile" --directory "$S" --keep-going --nocolor "$@" \
    --config dataset="$S/ds" output="$out" korvane_seg="$seg" "models=[$model]" "options=$opts" threads=1 \
    mem_mb=1000 runtime_min=10 > "$S/snakemake.out" 2>&1
}

snakemake_cycle() {  # out, then snakemake's executor flags
  local out=$1 n
  rm -rf "$S/ds" "$S/.snakemake" "$S/repo/.snakemake"
  $py "$src/tests/cluster/make_dataset.py" "$S/ds"
  if run_snakemake "$@"; then cat "$S/snakemake.out"; fail "snakemake succeeded with a corrupt subject"; fi
  for g in "${good[@]}"; do check_outputs "$out" "$g" present; done
  check_outputs "$out" sub-03/anat/sub-03 failed
  grep -q "sub-03_T1w.nii.gz failed" "$out/logs/sub-03/anat/sub-03.log" || fail "no reason in sub-03's log"
  # The study table and page are built all the same, the failure in them.
  [ "$(table_rows "$out")" = 5 ] || { cat "$S/snakemake.out"; fail "after a failure volumes.tsv has $(table_rows "$out") rows, not 5"; }
  grep -q "sub-03_T1w.nii.gz	.*	failed	" "$out/volumes.tsv" || fail "the failed subject is not in the table"
  grep -q "sub-04_acq-spaced name_T1w.nii.gz	.*	ok	" "$out/volumes.tsv" || fail "the spaced name is not done"
  [ -s "$out/index.html" ] || fail "no index.html after a failure"

  $py "$src/tests/cluster/make_dataset.py" "$S/ds" --repair
  run_snakemake "$@" || { cat "$S/snakemake.out"; fail "snakemake rerun failed"; }
  n=$(grep -c "^rule segment:" "$S/snakemake.out" || true)
  [ "$n" = 1 ] || { cat "$S/snakemake.out"; fail "rerun ran $n segment jobs, not 1"; }
  grep -q "wildcards: image=sub-03/anat/sub-03" "$S/snakemake.out" || fail "rerun did not redo sub-03"
  check_outputs "$out" sub-03/anat/sub-03 present
  [ "$(table_rows "$out")" = 5 ] || fail "volumes.tsv has $(table_rows "$out") rows, not 5"
  [ -s "$out/index.html" ] || fail "no index.html"
  # The head with its skull is flagged; it comes first on the page.
  grep -q "sub-02_ses-2_T1w.nii.gz.*brain_volume" "$out/volumes.tsv" || fail "sub-02 ses-2 not flagged"
}

array_cycle() {
  local out=$S/out-array
  rm -rf "$S/ds"
  $py "$src/tests/cluster/make_dataset.py" "$S/ds"
  if KORVANE_WAIT=1 KORVANE_SEG=$seg KORVANE_THREADS=1 KORVANE_MEM=1000M KORVANE_TIME=00:10:00 \
    bounded "$src/workflow/korvane_array.sh" "$S/ds" "$out" --models "$model" --classes spm --spacing 3 \
    --patch 64,64,64 --compute cpu > "$S/array.out" 2>&1; then
    cat "$S/array.out"
    fail "array succeeded with a corrupt subject"
  fi
  grep -q "5 images in 5 tasks" "$S/array.out" || { cat "$S/array.out"; fail "array not sized from the dataset"; }
  for g in "${good[@]}"; do check_outputs "$out" "$g" present; done
  check_outputs "$out" sub-03/anat/sub-03 failed
  [ "$(table_rows "$out")" = 5 ] || fail "report after the array has $(table_rows "$out") rows, not 5"
  grep -q "sub-03_T1w.nii.gz	.*	failed	" "$out/volumes.tsv" || fail "the failed subject is not in the report"

  $py "$src/tests/cluster/make_dataset.py" "$S/ds" --repair
  KORVANE_WAIT=1 KORVANE_SEG=$seg KORVANE_THREADS=1 KORVANE_MEM=1000M KORVANE_TIME=00:10:00 \
    bounded "$src/workflow/korvane_array.sh" "$S/ds" "$out" --models "$model" --classes spm --spacing 3 \
    --patch 64,64,64 --compute cpu > "$S/array.out" 2>&1 || { cat "$S/array.out"; fail "array rerun failed"; }
  grep -q "1 images in 1 tasks" "$S/array.out" || { cat "$S/array.out"; fail "array rerun not just sub-03"; }
  check_outputs "$out" sub-03/anat/sub-03 present
  [ "$(table_rows "$out")" = 5 ] || fail "table after the rerun has $(table_rows "$out") rows, not 5"

  KORVANE_SEG=$seg bounded "$src/workflow/korvane_array.sh" "$S/ds" "$out" --models "$model" --classes spm --spacing 3 \
    --patch 64,64,64 --compute cpu > "$S/array.out" 2>&1 || fail "array with nothing to do failed"
  grep -q "every image of .* is done" "$S/array.out" || { cat "$S/array.out"; fail "finished dataset resubmitted"; }
}

case $mode in
  local)
    readme_checkout
    snakemake_cycle "$S/out-local" --cores 4
    ;;
  slurm)
    start_cluster
    snakemake_cycle "$S/out-slurm" --slurm --jobs 3 --max-status-checks-per-second 1 --latency-wait 10
    grep -q "submitted with SLURM jobid" "$S/snakemake.out" || { cat "$S/snakemake.out"; fail "no SLURM job"; }
    array_cycle
    stop_cluster
    ;;
  *)
    fail "unknown mode $mode"
    ;;
esac
echo "PASS: $mode"
