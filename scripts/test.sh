#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, then the unit
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer, the
# show's core cross-compiled for arm64, and the fuzzing harnesses.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVEMO_SANITIZE=ON -DVEMO_BENCHMARKS=OFF >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j"$jobs" -L unit)

# The show and the platform's core built for 64-bit ARM, so that they stay
# portable.
scripts/cross-check.sh

# Every fuzzing harness for a minute (clang, libFuzzer, ASan + UBSan); any
# finding fails the run.
scripts/fuzz.sh --smoke --jobs "$jobs"
