#!/usr/bin/env bash
# Builds everything and plays the bundled show in a window (headless when
# there is no display). Extra arguments go to vemo-play. The build says
# nothing unless it fails; then its whole output is shown.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
quiet=0
for a in "$@"; do
  case $a in -h|--help|--version) quiet=1 ;; --) break ;; esac
done
if [ ! -d build ] && [ "$quiet" = 0 ]; then
  echo "run.sh: building vemo for the first time, which takes a few minutes" >&2
fi
log=$(mktemp)
if ! { cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build -j"$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  echo "run.sh: the build failed (its output is above)" >&2
  exit 1
fi
rm -f "$log"
exec build/src/platform/vemo-play -C build/show "$@"
