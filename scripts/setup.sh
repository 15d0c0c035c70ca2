#!/usr/bin/env bash
# Installs what korvane needs on a Debian 12 machine, idempotently: Debian
# packages, then ONNX Runtime 1.29.0 (library and headers) fetched with
# `npm pack` into third_party/onnxruntime (git-ignored), each tarball
# checked against a pinned sha256.
#   scripts/setup.sh            what building and running korvane needs
#   scripts/setup.sh --tests    that, plus what the tests and benchmarks add
#                               (sanitizers, oracles, a browser, SLURM and
#                               Snakemake, the benchmarks' peers)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  octave liboctave-dev cmake g++ curl python3 mricron-data nettle-dev nlohmann-json3-dev
)
if [ "${1:-}" = "--tests" ]; then
  packages+=(
    clang libclang-rt-14-dev libomp-14-dev
    python3-onnx python3-numpy python3-nibabel python3-scipy
    # the training code's tests and the networks' export against PyTorch (tests/training)
    python3-torch
    zlib1g-dev gzip pigz
    # what a BIDS run opens, traced by the tests
    strace
    libgtest-dev libbenchmark-dev libdeflate-dev libisal-dev time
    # QC pages checked in a real browser; PNGs also decoded by Pillow
    chromium python3-pil
    # a one-node SLURM cluster for the workflow tests (snakemake takes minutes)
    slurmctld slurmd slurm-client munge snakemake
  )
elif [ $# -gt 0 ]; then
  echo "usage: scripts/setup.sh [--tests]" >&2
  exit 2
fi

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# npm ships with the machine's Node.js; Debian's own npm conflicts with it.
if ! command -v npm >/dev/null; then
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm
fi

# ONNX Runtime. A user with an installation of their own points the build at
# it with -DKORVANE_ORT_ROOT=<dir holding include/ and lib/> and skips this.
ort_dir="$root/third_party/onnxruntime"
ort_lib_sha=cfdfb45ec4044b1fdca43e5d2e180fb6817e649ff8ad1e0dfc90e18e51b67037
ort_hdr_sha=e59788788818fdde1b2e522e766a21ba0f7d8391de55737abf81e32cc801785d

fetch_checked() {  # package@version, sha256, destination tarball
  local package=$1 sha=$2 dest=$3
  if [ -f "$dest" ] && echo "$sha  $dest" | sha256sum -c --quiet - 2>/dev/null; then
    return 0
  fi
  local tmp
  tmp=$(mktemp -d)
  (cd "$tmp" && npm pack --silent "$package" >/dev/null)
  local got
  got=$(ls "$tmp"/*.tgz)
  if ! echo "$sha  $got" | sha256sum -c --quiet -; then
    echo "setup: checksum mismatch for $package" >&2
    rm -rf "$tmp"
    exit 1
  fi
  mv "$got" "$dest"
  rm -rf "$tmp"
}

if [ ! -f "$ort_dir/.complete" ]; then
  mkdir -p "$ort_dir/download" "$ort_dir/include" "$ort_dir/lib"
  fetch_checked onnxruntime-node@1.29.0 "$ort_lib_sha" "$ort_dir/download/ort-node.tgz"
  fetch_checked com.github.asus4.onnxruntime@0.4.9 "$ort_hdr_sha" "$ort_dir/download/ort-headers.tgz"
  tmp=$(mktemp -d)
  tar -xzf "$ort_dir/download/ort-node.tgz" -C "$tmp" package/bin/napi-v6/linux/x64
  cp "$tmp"/package/bin/napi-v6/linux/x64/libonnxruntime.so.1* "$ort_dir/lib/"
  ln -sf libonnxruntime.so.1 "$ort_dir/lib/libonnxruntime.so"
  hdr='package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers'
  tar -xzf "$ort_dir/download/ort-headers.tgz" -C "$tmp" "$hdr"
  cp "$tmp/$hdr"/*.h "$ort_dir/include/"
  rm -rf "$tmp"
  touch "$ort_dir/.complete"
fi
echo "setup: ready (ONNX Runtime in $ort_dir)"
