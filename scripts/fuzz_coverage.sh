#!/usr/bin/env bash
# Line and branch coverage of the show's readers reached by fuzzing corpora.
#
# Usage: scripts/fuzz_coverage.sh CORPUS_ROOT [HARNESS...]
#   CORPUS_ROOT   a directory with one corpus directory per harness (as
#                 scripts/fuzz.sh --keep DIR leaves them)
#   HARNESS...    some of: fli pcx pager dissolve font cmd kit_fli kit_pcx
#                 script (default all)
#
# Builds build-fuzzcov (the harnesses with clang's source-based coverage),
# runs every input of each corpus once, and prints llvm-cov's summary of the
# source files each harness is there to test.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  "") echo "fuzz_coverage.sh: which corpus? (see --help)" >&2; exit 2 ;;
esac
root=$(cd "$1" && pwd)
shift
harnesses=("$@")
[ ${#harnesses[@]} -eq 0 ] && harnesses=(fli pcx pager dissolve font cmd kit_fli kit_pcx script)

build=build-fuzzcov
flags="-fprofile-instr-generate -fcoverage-mapping"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMO_FUZZ=ON \
  -DVEMO_BENCHMARKS=OFF -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DVEMO_CORPUS_DIR="${VEMO_CORPUS_DIR:-$(cd .. && pwd)/shared/corpus}" >/dev/null
targets=()
for h in "${harnesses[@]}"; do targets+=("fuzz_$h"); done
cmake --build "$build" -j"${VEMO_JOBS:-2}" --target "${targets[@]}" >/dev/null

sources() {
  case "$1" in
    fli) echo src/formats/fli.cpp src/formats/fli_chunks.cpp src/formats/fli_reader.cpp ;;
    pcx) echo src/formats/pcx.cpp ;;
    pager) echo src/text/pager.cpp ;;
    dissolve) echo src/main/title.cpp ;;
    font) echo src/text/glyph.cpp ;;
    cmd) echo src/platform/cmd/interpreter.cpp ;;
    kit_fli) echo tools/vemokit/animation.cpp ;;
    kit_pcx) echo tools/vemokit/picture.cpp ;;
    script) echo tools/vemokit/script.cpp ;;
  esac
}

for h in "${harnesses[@]}"; do
  [ -d "$root/$h" ] || { echo "fuzz_coverage.sh: no corpus $root/$h" >&2; exit 1; }
  profile="$build/$h.profraw"
  LLVM_PROFILE_FILE="$profile" ASAN_OPTIONS=detect_leaks=0 \
    "$build/fuzz/fuzz_$h" -runs=0 "$root/$h" >/dev/null 2>&1
  llvm-profdata merge -sparse "$profile" -o "$build/$h.profdata"
  echo "== $h ($(ls "$root/$h" | wc -l) inputs)"
  # shellcheck disable=SC2046
  llvm-cov report "$build/fuzz/fuzz_$h" -instr-profile="$build/$h.profdata" $(sources "$h") |
    grep -v '^---' | sed 's/^/   /'
done
