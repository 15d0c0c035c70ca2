#!/usr/bin/env bash
# Sets up the machine, builds korvane, and segments a real brain in Octave:
# the skull-stripped 1 mm T1 ch2bet.nii.gz from Debian's mricron-data, with
# the tissue networks shipped in models/ (models = [] finds them when no
# weights server is configured). Results go to build/demo/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" -DKORVANE_BUILD_TESTS=OFF

demo="$root/build/demo"
mkdir -p "$demo"
brain=/usr/share/mricron/templates/ch2bet.nii.gz

cd "$root/build/octave"
octave-cli --norc --no-history --no-window-system --eval \
  "addpath('$root/build/octave'); addpath('$root/scripts/demo'); \
   printf('korvane back end: %s\n', korvane('backend')); \
   segment_brain('$brain', [], '$demo');"
