#!/usr/bin/env bash
# Builds everything and plays the bundled show in a window (headless when
# there is no display). Extra arguments go to vemo-play.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
exec build/src/platform/vemo-play -C build/show "$@"
