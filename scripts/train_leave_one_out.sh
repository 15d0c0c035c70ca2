#!/usr/bin/env bash
# The leave-one-subject-out networks that validate the training on the six
# labelled real scans: for each scan NN, the fold that never learned it
# (fold 0 for 04, 06 and 09; fold 1 for 03, 07 and 17) goes on from the
# checkpoints in FROM to step STEPS learning from the five others
# (train.py --real-scans all-but-NN), with the recipe of the shipped
# networks' last phase; then its export is declared as the shipped files
# are (training/calibrate.py) into WORK/models/korvane_without_ibsrNN.onnx,
# where scripts/train_models.sh --leave-one-out WORK/models (or
# training/evaluate.py --leave-one-out) scores each on its own scan.
#   scripts/train_leave_one_out.sh --from CHECKPOINTS_DIR --steps N [--real-share S] [--threads N]
#                                  [--parallel N] [--work DIR] [--seg KORVANE_SEG] [--resume]
# FROM holds fold0.pt and fold1.pt of the step the shipped run's last phase
# started from (so that both differ only in the scans they learn; for the
# shipped networks step 22500, `git show 7086108:training/checkpoints/fold0.pt`
# and fold1.pt); each
# network's checkpoint is WORK/NN/fold<k>.pt, and --resume continues them.
# --parallel runs so many at once (each with --threads threads).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
from=""
steps=""
real_share=()
threads=2
parallel=3
work="$root/build/training/leave_one_out"
seg="$root/build/bin/korvane-seg"
resume=0
while [ $# -gt 0 ]; do
  case "$1" in
    --from) from=$2; shift 2 ;;
    --steps) steps=$2; shift 2 ;;
    --real-share) real_share=(--real-share "$2"); shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --parallel) parallel=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --seg) seg=$2; shift 2 ;;
    --resume) resume=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$from" ] && [ -n "$steps" ] || { echo "--from and --steps are required" >&2; exit 2; }
python=(env PYTHONPATH="$root" /usr/bin/python3 -P -m)
preload=()
if [ -f /usr/lib/x86_64-linux-gnu/libjemalloc.so.2 ]; then
  preload=(env LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2 MALLOC_CONF=dirty_decay_ms:-1,muzzy_decay_ms:-1)
fi
declare -A fold_of=([04]=0 [06]=0 [09]=0 [03]=1 [07]=1 [17]=1)
mkdir -p "$work/models"
run_one() {
  local scan=$1 fold=${fold_of[$1]} dir="$work/$1"
  mkdir -p "$dir"
  # The subjects and scans as sources.py caches them, shared by all six.
  for cache in "$root"/build/training/*.npz; do
    [ -e "$cache" ] && ln -sf "$cache" "$dir/"
  done
  [ "$resume" -eq 1 ] && [ -f "$dir/fold$fold.pt" ] || cp "$from/fold$fold.pt" "$dir/"
  OMP_NUM_THREADS=$threads "${preload[@]}" nice -n 10 "${python[@]}" training.train --fold "$fold" --resume \
    --steps "$steps" "${real_share[@]}" --real-scans "all-but-$scan" --threads "$threads" \
    --checkpoints "$dir" --work "$dir" --out "$dir/models" > /dev/null 2>> "$dir/train.err"
  "${python[@]}" training.calibrate --fold "$fold" --seg "$seg" "$dir/models/korvane_fold$fold.onnx" \
    -o "$work/models/korvane_without_ibsr$scan.onnx"
}
running=0
for scan in 04 06 09 03 07 17; do
  run_one "$scan" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait
echo "leave-one-out networks in $work/models"
