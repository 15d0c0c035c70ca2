#!/usr/bin/env bash
# Sets up the machine, builds korvane and runs it in Octave.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
cd "$root/build/octave"
octave-cli --norc --no-history --eval "printf('korvane back end: %s\n', korvane('backend'));"
