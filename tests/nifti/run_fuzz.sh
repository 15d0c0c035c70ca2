#!/bin/sh
# Runs the NIfTI reader fuzzer briefly, seeded with the nibabel-written test
# files (every form the reader takes). A 4 KiB input may claim gigabytes;
# the reader may not allocate them (-malloc_limit_mb). Usage: run_fuzz.sh FUZZER PYTHON TESTDIR WORKDIR SECONDS
set -e
fuzzer=$1 python=$2 testdir=$3 work=$4 seconds=$5
rm -rf "$work"
mkdir -p "$work/seeds" "$work/corpus"
"$python" "$testdir/make_cases.py" "$work/seeds"
rm -f "$work/seeds"/*.oracle "$work/seeds/cases.txt"
# Seeds in the target's own encodings: pairs ('P') and chosen volumes ('V').
"$python" - "$work/seeds" <<'EOF'
import glob, os, sys
seeds = sys.argv[1]
for hdr in glob.glob(os.path.join(seeds, '*.hdr')):
    head, img = open(hdr, 'rb').read(), open(hdr[:-4] + '.img', 'rb').read()
    with open(hdr[:-4] + '.pair', 'wb') as f:
        f.write(b'P' + len(head).to_bytes(2, 'little') + head + img)
for path in glob.glob(os.path.join(seeds, 'vol4_*.nii*')):
    with open(path + '.volume', 'wb') as f:
        f.write(b'V\x01' + open(path, 'rb').read())
EOF
exec "$fuzzer" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 -malloc_limit_mb=64 -print_final_stats=1 \
    "$work/corpus" "$work/seeds"
