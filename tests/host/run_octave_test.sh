#!/usr/bin/env bash
# run_octave_test.sh MODULE_DIR TEST_NAME [extra path]: runs one test script
# of this folder in octave-cli with the built module on the path.
set -euo pipefail
module_dir=$1
test_name=$2
here=$(cd "$(dirname "$0")" && pwd)
extra=${3:-}
exec octave-cli --norc --no-history --no-window-system --eval \
  "addpath('$module_dir'); addpath('$here'); ${extra:+addpath('$extra');} $test_name"
