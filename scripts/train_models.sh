#!/usr/bin/env bash
# Trains the shipped tissue networks and replaces models/: both folds at the
# same time (one process each, at low priority, one core each unless
# --threads says more), each for a
# schedule of STEPS steps, checkpointed under training/checkpoints/ every
# 100 steps and at least every 15 minutes; then exports them, checks each
# export against PyTorch through korvane-seg, corrects each one's class
# priors on its own training subject into models/ (training/calibrate.py)
# and evaluates them (training/evaluate.py writes models/training.json).
#   scripts/train_models.sh [--resume] [--steps N] [--stop-at N] [--lr RATE] [--augment RECIPE] [--real-share S] [--unlabelled any|dark_csf]
#                           [--real-scans fold|all] [--head CHANNELS] [--threads N] [--seg KORVANE_SEG]
#                           [--work DIR] [--checkpoints DIR] [--leave-one-out MODELS_DIR]
# --resume continues from the checkpoints (a session that was stopped, or
# one that ended at --stop-at) with the recipe of their last phase; without
# it training starts from scratch (7000 steps unless --steps says).
# --steps and --lr set the cosine schedule's length and peak, --augment the
# degradations (training/synth.py); changed on a resumed run, they start a
# new phase from its step (recorded in the checkpoints, so the run replays
# phase by phase). --head narrows the 1 mm head of a resumed run
# (training/narrow_head.py). --real-scans all: both folds learn from all six
# labelled real scans (from then on only the leave-one-out networks of
# scripts/train_leave_one_out.sh, given with --leave-one-out, score them).
# With --stop-at, or on SIGTERM or Ctrl-C, the folds stop with a checkpoint
# and nothing is exported. Progress: DIR/train_0.log and DIR/train_1.log (default DIR
# build/training).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
steps=()
command="scripts/train_models.sh $*"
stop_at=0
lr=()
augment=()
resume=()
real_share=()
unlabelled=()
head=()
real_scans=()
leave_one_out=()
threads=1
seg="$root/build/bin/korvane-seg"
work="$root/build/training"
checkpoints="$root/training/checkpoints"
while [ $# -gt 0 ]; do
  case "$1" in
    --resume) resume=(--resume); shift ;;
    --steps) steps=(--steps "$2"); shift 2 ;;
    --stop-at) stop_at=$2; shift 2 ;;
    --lr) lr=(--lr "$2"); shift 2 ;;
    --augment) augment=(--augment "$2"); shift 2 ;;
    --real-share) real_share=(--real-share "$2"); shift 2 ;;
    --unlabelled) unlabelled=(--unlabelled "$2"); shift 2 ;;
    --head) head=(--head "$2"); shift 2 ;;
    --real-scans) real_scans=(--real-scans "$2"); shift 2 ;;
    --leave-one-out) leave_one_out=(--leave-one-out "$2"); shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --seg) seg=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --checkpoints) checkpoints=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
need=()
for module in torch:python3-torch nibabel:python3-nibabel scipy:python3-scipy onnx:python3-onnx; do
  /usr/bin/python3 -c "import ${module%%:*}" 2>/dev/null || need+=("${module#*:}")
done
[ -f /usr/share/mricron/templates/ch2.nii.gz ] || need+=(mricron-data)
[ -f /usr/lib/x86_64-linux-gnu/libjemalloc.so.2 ] || need+=(libjemalloc2)
# Debian's PyTorch runs the convolutions its oneDNN path declines (small
# levels of the U-Net, 1x1x1, transposed, most gradients) through the
# system BLAS; the reference BLAS makes a step twice as slow as OpenBLAS.
[ -d /usr/lib/x86_64-linux-gnu/openblas-openmp ] || need+=(libopenblas0-openmp)
if [ ${#need[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
# Large tensors come and go at every step; glibc hands their pages back and
# the next step faults them in again. jemalloc keeps them.
preload=()
if [ -f /usr/lib/x86_64-linux-gnu/libjemalloc.so.2 ]; then
  preload=(env LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2 MALLOC_CONF=dirty_decay_ms:-1,muzzy_decay_ms:-1)
fi

# training/ is a package run from the repository's root wherever this
# script is called from (relative --work and --checkpoints stay the
# caller's); -P keeps a training/ folder in the caller's directory out.
python=(env PYTHONPATH="$root" /usr/bin/python3 -P -m)
out="$work/models"
mkdir -p "$work" "$out"
pids=()
for fold in 0 1; do
  OMP_NUM_THREADS=$threads "${preload[@]}" nice -n 10 "${python[@]}" training.train --fold "$fold" "${steps[@]}" \
    --stop-at "$stop_at" --work "$work" --out "$out" --checkpoints "$checkpoints" "${resume[@]}" "${lr[@]}" "${augment[@]}" \
    "${real_share[@]}" "${unlabelled[@]}" "${real_scans[@]}" "${head[@]}" --threads "$threads" \
    > /dev/null 2>> "$work/train_$fold.err" &
  pids+=($!)
done
# SIGTERM or Ctrl-C: each fold finishes its step and writes a checkpoint.
trap 'kill -TERM "${pids[@]}" 2>/dev/null' TERM INT
status=0
for p in "${pids[@]}"; do
  while :; do
    wait "$p" && st=0 || st=$?
    kill -0 "$p" 2>/dev/null || break  # a trapped signal interrupts wait; the fold goes on
  done
  [ "$st" -eq 0 ] || status=1
done
trap - TERM INT
[ "$status" -eq 0 ] || { echo "training failed: see $work/train_0.log and train_1.log" >&2; exit 1; }
for fold in 0 1; do
  read -r reached planned < <(/usr/bin/python3 -c \
    'import sys, torch; c = torch.load(sys.argv[1]); print(c["step"], c["phases"][-1]["steps"])' \
    "$checkpoints/fold$fold.pt")
  if [ "$reached" -lt "$planned" ]; then
    echo "fold $fold stopped at step $reached of $planned (checkpoints in $checkpoints); continue with --resume"
    exit 0
  fi
done
[ -x "$seg" ] || { "$root/scripts/setup.sh" && "$root/scripts/build.sh" -DKORVANE_BUILD_TESTS=OFF; }
"${python[@]}" training.check_export --seg "$seg" --work "$work" \
  "$out/korvane_fold0.onnx" "$out/korvane_fold1.onnx"
# Each fold's class priors corrected on the clean image of its own subject.
for fold in 0 1; do
  "${python[@]}" training.calibrate --fold "$fold" --seg "$seg" \
    "$out/korvane_fold$fold.onnx" -o "$root/models/korvane_fold$fold.onnx"
done
"${python[@]}" training.evaluate --work "$work" --models "$root/models" --seg "$seg" \
  "${leave_one_out[@]}" --card "$root/models/training.json" --command "$command"
