#!/usr/bin/env bash
# Builds everything and runs every test, in five stages: the normal build
# and all its tests; the web page in a headless browser; the unit tests
# again under AddressSanitizer and UndefinedBehaviorSanitizer; the show and
# the platform's core cross-compiled for arm64; the committed fuzzing inputs
# replayed under the sanitizers. A stage that fails does not stop the
# others; the summary at the end says which passed, and the script fails if
# any did not.
#
# Tests that need the shared corpus of real files (../shared/corpus beside
# this checkout, or -DVEMO_CORPUS_DIR) skip with one line when it is absent;
# with VEMO_REQUIRE_CORPUS=1 (as CI sets it) its absence fails them instead.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh || exit 1
jobs=$(nproc)

summary=()
failed=0
stage() {  # stage NAME COMMAND...
  local name="$1" start=$SECONDS
  shift
  echo "== test.sh: $name" >&2
  if "$@"; then
    summary+=("passed  $name ($((SECONDS - start)) s)")
  else
    summary+=("FAILED  $name ($((SECONDS - start)) s)")
    failed=1
  fi
}

normal() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
    cmake --build build -j"$jobs" &&
    (cd build && ctest --output-on-failure -j"$jobs" -LE web)
}

# The show's web page, built by the normal build when emscripten is there,
# in a headless browser against vemo-play's frame logs.
web() {
  if [ ! -f build/web/index.html ]; then
    echo "vemo: the web page was not built (no emscripten; scripts/deps.sh installs it), not tested"
    return 0
  fi
  cmake --build build -j"$jobs" --target web_page && (cd build && ctest --output-on-failure -L web)
}

sanitized() {
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVEMO_SANITIZE=ON -DVEMO_BENCHMARKS=OFF >/dev/null &&
    cmake --build build-asan -j"$jobs" &&
    (cd build-asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --output-on-failure -j"$jobs" -L unit)
}

stage "the normal build and every test" normal
stage "the web page in a headless browser" web
stage "the unit tests under ASan and UBSan" sanitized
# The show and the platform's core built for 64-bit ARM, so that they stay
# portable.
stage "the show and the platform's core built for arm64" scripts/cross-check.sh
# Every committed fuzzing input once (clang, libFuzzer, ASan + UBSan), in a
# fixed order: deterministic, so a new finding of a random run never fails an
# unrelated change; the long random runs are scripts/fuzz.sh --seconds or --runs.
stage "the committed fuzzing corpus replayed under the sanitizers" scripts/fuzz.sh --smoke --jobs "$jobs"

echo "== test.sh: summary" >&2
printf '  %s\n' "${summary[@]}" >&2
exit "$failed"
