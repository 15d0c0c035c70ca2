#!/bin/sh
# Runs the NIfTI reader fuzzer briefly, seeded with the nibabel-written test
# files. A 4 KiB input may claim gigabytes; the reader may not allocate
# them (-malloc_limit_mb). Usage: run_fuzz.sh FUZZER PYTHON TESTDIR WORKDIR SECONDS
set -e
fuzzer=$1 python=$2 testdir=$3 work=$4 seconds=$5
rm -rf "$work"
mkdir -p "$work/seeds" "$work/corpus"
"$python" "$testdir/make_cases.py" "$work/seeds"
rm -f "$work/seeds"/*.oracle "$work/seeds/cases.txt"
exec "$fuzzer" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 -malloc_limit_mb=64 -print_final_stats=1 \
    "$work/corpus" "$work/seeds"
