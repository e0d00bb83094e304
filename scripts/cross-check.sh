#!/usr/bin/env bash
# Builds the show and the platform's core (vemo.exe, vemo-cmd, the device,
# the retrace clock, the frame CRC) for 64-bit ARM with Debian's cross
# compiler, so that nothing in them stays tied to x86. Needs the packages
# that scripts/deps.sh installs (g++-aarch64-linux-gnu, zlib1g-dev:arm64).
# Usage: scripts/cross-check.sh [BUILD_DIR]   (default build-arm64)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-arm64}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
         -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMO_CORE_ONLY=ON -DVEMO_BENCHMARKS=OFF &&
       cmake --build "$dir" -j"$(nproc)" --target vemo.exe vemo-cmd vemo_crc32; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "cross-check: the arm64 build failed" >&2
  exit 1
fi
file=$(file -b "$dir/src/main/vemo.exe")
case $file in
  *aarch64*) echo "cross-check: vemo.exe, vemo-cmd and the frame CRC build for arm64" ;;
  *) echo "cross-check: vemo.exe is not an arm64 program: $file" >&2; exit 1 ;;
esac
