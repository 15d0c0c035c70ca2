#!/usr/bin/env bash
# Per-image overhead of a BIDS run (everything but the networks: reading,
# preprocessing, resampling back, writing the 18 probability maps and the
# labels, hashing, the QC picture, the table) for two builds of korvane-seg
# side by side: one subject (ch2bet.nii.gz, 1 mm), 18 classes, --tpm, with
# the small reference model so that the networks cost little. Runs
# alternate between the builds; each takes a fresh output folder. The
# network time is the sliding window's own report (KORVANE_PHASE): model
# load plus run_tile; the overhead is the wall time without it.
#   bench/study/run_bench.sh BEFORE_SEG AFTER_SEG [RUNS]
# e.g. bench/study/run_bench.sh /work/main/build/bin/korvane-seg build/bin/korvane-seg 3
set -euo pipefail
before=$(realpath "$1")
after=$(realpath "$2")
runs=${3:-3}
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$root/scripts/make_reference_model.py" "$work/reference.onnx" >/dev/null
mkdir -p "$work/ds/sub-01/anat"
cp /usr/share/mricron/templates/ch2bet.nii.gz "$work/ds/sub-01/anat/sub-01_T1w.nii.gz"
echo '{"Name": "bench", "BIDSVersion": "1.8.0"}' > "$work/ds/dataset_description.json"

# One run: "wall network rss_kb" on standard output.
one_run() {
  local seg=$1 out="$work/out"
  rm -rf "$out"
  KORVANE_PHASE=1 /usr/bin/time -f "%e %M" -o "$work/time" \
    "$seg" --models "$work/reference.onnx" --compute cpu --tpm --bids "$work/ds" --out "$out" 2> "$work/log" ||
    { cat "$work/log" >&2; exit 1; }
  local network
  network=$(awk '/make_engine/ { ms += $(NF - 1) } /run_tile/ { ms += $4 } END { printf "%.2f", ms / 1000 }' "$work/log")
  read -r wall rss_kb < "$work/time"
  echo "$wall $network $rss_kb"
}

printf '%-7s %3s %8s %10s %11s %9s\n' build run "wall s" "network s" "overhead s" "peak GB"
for ((i = 1; i <= runs; i++)); do
  for name in before after; do
    seg=$before
    [ "$name" = after ] && seg=$after
    read -r wall network rss_kb < <(one_run "$seg")
    overhead=$(awk -v w="$wall" -v n="$network" 'BEGIN { printf "%.2f", w - n }')
    echo "$name $wall $network $overhead $rss_kb" >> "$work/results"
    printf '%-7s %3d %8s %10s %11s %9.2f\n' "$name" "$i" "$wall" "$network" "$overhead" \
      "$(awk -v k="$rss_kb" 'BEGIN { print k / 1048576 }')"
  done
done
# Medians per build, and the ratios after / before.
median() {  # build, column
  awk -v b="$1" -v c="$2" '$1 == b { print $c }' "$work/results" | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
echo
printf '%-7s %8s %10s %11s %9s\n' median "wall s" "network s" "overhead s" "peak GB"
for name in before after; do
  printf '%-7s %8.2f %10.2f %11.2f %9.2f\n' "$name" "$(median "$name" 2)" "$(median "$name" 3)" \
    "$(median "$name" 4)" "$(awk -v k="$(median "$name" 5)" 'BEGIN { print k / 1048576 }')"
done
printf 'after/before: overhead %.2f, peak memory %.2f (%s cores)\n' \
  "$(awk -v a="$(median after 4)" -v b="$(median before 4)" 'BEGIN { print a / b }')" \
  "$(awk -v a="$(median after 5)" -v b="$(median before 5)" 'BEGIN { print a / b }')" "$(nproc)"
