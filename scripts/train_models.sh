#!/usr/bin/env bash
# Trains the shipped tissue networks from scratch and replaces models/:
# derives the training labels, trains both folds at the same time (one
# process each), exports them to ONNX, checks each export against PyTorch
# through korvane-seg, measures them on whole volumes through korvane-seg
# and writes models/training.json. About 55 minutes of training (one core
# per fold) plus a few minutes of labels and evaluation on 2 cores.
#   scripts/train_models.sh [--minutes0 M] [--minutes1 M] [--seg KORVANE_SEG] [--work DIR]
# Progress: DIR/train_0.log and DIR/train_1.log (default DIR build/training).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
minutes0=55
minutes1=55
seg="$root/build/bin/korvane-seg"
work="$root/build/training"
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes0) minutes0=$2; shift 2 ;;
    --minutes1) minutes1=$2; shift 2 ;;
    --seg) seg=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
need=()
/usr/bin/python3 -c 'import torch' 2>/dev/null || need+=(python3-torch)
[ -f /usr/lib/x86_64-linux-gnu/libjemalloc.so.2 ] || need+=(libjemalloc2)
if [ ${#need[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
[ -x "$seg" ] || "$root/scripts/build.sh"
# Large tensors come and go at every step; glibc hands their pages back and
# the next step faults them in again, which costs more than the arithmetic.
# jemalloc keeps them.
if [ -f /usr/lib/x86_64-linux-gnu/libjemalloc.so.2 ]; then
  export LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2 MALLOC_CONF=dirty_decay_ms:-1,muzzy_decay_ms:-1
fi

out="$work/models"
mkdir -p "$work" "$out"
/usr/bin/python3 "$root/training/labels.py" "$work"
/usr/bin/python3 "$root/training/train.py" --work "$work" --out "$out" --seg "$seg" --folds 0 --threads 1 \
  --minutes "$minutes0" 2>/dev/null &
p0=$!
/usr/bin/python3 "$root/training/train.py" --work "$work" --out "$out" --seg "$seg" --folds 1 --threads 1 \
  --minutes "$minutes1" > /dev/null 2>&1 &
p1=$!
wait "$p0"
wait "$p1"
unset LD_PRELOAD
cp "$out/korvane_fold0.onnx" "$out/korvane_fold1.onnx" "$root/models/"
/usr/bin/python3 "$root/training/evaluate.py" --work "$work" --models "$root/models" --seg "$seg" \
  --card "$root/models/training.json" \
  --command "scripts/train_models.sh --minutes0 $minutes0 --minutes1 $minutes1"
