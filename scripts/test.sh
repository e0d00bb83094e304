#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, then the unit
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs" -LE web)

# The show's web page (built above with emscripten) in a headless browser,
# against vemo-play's frame logs.
if [ -f build/web/index.html ]; then
  cmake --build build -j"$jobs" --target web_page
  (cd build && ctest --output-on-failure -L web)
else
  echo "vemo: the web page was not built (no emscripten; scripts/deps.sh installs it), not tested"
fi

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVEMO_SANITIZE=ON -DVEMO_BENCHMARKS=OFF >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j"$jobs" -L unit)

# Every fuzzing harness for a minute (clang, libFuzzer, ASan + UBSan); any
# finding fails the run.
scripts/fuzz.sh --smoke --jobs "$jobs"
