#!/usr/bin/env bash
# Runs the libFuzzer harnesses of the show's file readers.
#
# Usage: scripts/fuzz.sh [--smoke | --seconds S] [--jobs N] [--keep DIR] [HARNESS...]
#   --smoke       every harness for 60 s (the CI run); fails on any finding
#   --seconds S   every harness for S seconds (default 1800, a long run)
#   --jobs N      harnesses run at once (default 1)
#   --keep DIR    keep each harness's grown corpus in DIR/HARNESS (default:
#                 a temporary directory, removed afterwards)
#   HARNESS...    some of: fli pcx pager dissolve font (default all)
#
# Builds build-fuzz with clang (-DVEMO_FUZZ=ON), seeds each harness from the
# shared corpus (../shared/corpus, or $VEMO_CORPUS_DIR), the fixture show and
# the default show of the normal build (build/show, when it is built) and
# the fixtures in tests/fixtures/fuzz, uses fuzz/vemo.dict, and prints one
# line per harness: executions, coverage, features, findings. A finding is
# written to build-fuzz/findings/HARNESS/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=1800
jobs=1
keep=""
harnesses=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    --smoke) seconds=60; shift ;;
    --seconds) seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --keep) keep="$2"; shift 2 ;;
    fli|pcx|pager|dissolve|font) harnesses+=("$1"); shift ;;
    *) echo "fuzz.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
[ ${#harnesses[@]} -eq 0 ] && harnesses=(fli pcx pager dissolve font)
corpus="${VEMO_CORPUS_DIR:-$(cd .. && pwd)/shared/corpus}"
if [ ! -d "$corpus/fli" ] || [ ! -d "$corpus/pcx" ]; then
  if [ "${VEMO_REQUIRE_CORPUS:-0}" != 0 ]; then
    echo "fuzz.sh: no shared corpus at $corpus (set VEMO_CORPUS_DIR), and VEMO_REQUIRE_CORPUS is set" >&2
    exit 1
  fi
  echo "fuzz.sh: no shared corpus at $corpus: seeding from the fixture show and the saved inputs only" >&2
fi
command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is not installed (scripts/deps.sh)" >&2; exit 1; }

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMO_FUZZ=ON \
  -DVEMO_BENCHMARKS=OFF -DVEMO_CORPUS_DIR="$corpus" >/dev/null
targets=(vemo-fixture-show)
for h in "${harnesses[@]}"; do targets+=("fuzz_$h"); done
cmake --build "$build" -j2 --target "${targets[@]}" >/dev/null

work=$(mktemp -d /tmp/vemo-fuzz-XXXXXX)
trap 'rm -rf "$work"' EXIT
show="$work/show"
ASAN_OPTIONS=detect_leaks=0 "$build/tests/fixtures/vemo-fixture-show" "$show" >/dev/null

# Seeds: real files where there are any, the fixture show's and the default
# show's files, and the regression inputs of earlier findings.
default=build/show
seed() {  # seed HARNESS FILE...
  local dir="$work/seeds/$1"; shift
  mkdir -p "$dir"
  for f in "$@"; do [ -f "$f" ] && cp "$f" "$dir/"; done
  return 0
}
for h in "${harnesses[@]}"; do
  case "$h" in
    fli) seed fli "$corpus"/fli/*.fli "$corpus"/fli/*.flc "$show/vemodata.666" "$show/vemodata.347"
         seed fli "$default/vemodata.666" "$default/vemodata.347" ;;
    pcx) mkdir -p "$work/seeds/pcx"
         seed pcx "$corpus"/pcx/*.pcx
         for n in 000 001 002 003 005 006 112; do
           cp "$show/vemodata.$n" "$work/seeds/pcx/fixture.$n"
           [ -f "$default/vemodata.$n" ] && cp "$default/vemodata.$n" "$work/seeds/pcx/default.$n"
         done ;;
    pager) seed pager "$show/vemodata.008"
           [ -f "$default/vemodata.008" ] && cp "$default/vemodata.008" "$work/seeds/pager/default.008" ;;
    dissolve) seed dissolve "$show/vemodata.004"
              [ -f "$default/vemodata.004" ] && cp "$default/vemodata.004" "$work/seeds/dissolve/default.004" ;;
    font)  # eight glyphs at the corners and in the middle, then the font
      mkdir -p "$work/seeds/font"
      { printf '\x07'
        printf '\x00\x00\x00\x00A\x28\x01\xb0\x00B\xff\xff\xff\xffC\x04\x00\x58\x00\x90'
        printf '\x3f\x01\xc7\x00\xff\xa0\x00\xc8\x00\x20\x00\x00\xc8\x00\x8f\x40\x01\x00\x00\x7e'
        cat "$show/vemodata.007"; } > "$work/seeds/font/fixture_font"
      if [ -f "$default/vemodata.007" ]; then
        { printf '\x03\x10\x00\x10\x00H\x30\x01\xc0\x00\xab\xf0\xff\x50\x00\xe4\x60\x00\x60\x00!'
          cat "$default/vemodata.007"; } > "$work/seeds/font/default_font"
      fi ;;
  esac
  seed "$h" tests/fixtures/fuzz/"$h"/*
done

run_one() {  # run_one HARNESS
  local h="$1" grown="$work/corpus/$1" log="$work/$1.log"
  [ -n "$keep" ] && grown="$keep/$h"
  mkdir -p "$grown" "$build/findings/$h"
  local max_len=70000
  [ "$h" = pager ] && max_len=20480
  [ "$h" = font ] && max_len=129600
  local status=0
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/fuzz_$h" -max_total_time="$seconds" -max_len="$max_len" -timeout=25 -rss_limit_mb=2048 \
    -dict=fuzz/vemo.dict -artifact_prefix="$build/findings/$h/" -print_final_stats=1 \
    "$grown" "$work/seeds/$h" >"$log" 2>&1 || status=$?
  local execs cov ft
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  if [ "$status" -eq 0 ]; then
    printf '%-9s %s s  executions %s  cov %s  ft %s  findings 0\n' "$h" "$seconds" "${execs:-?}" "${cov:-?}" "${ft:-?}"
  else
    printf '%-9s FINDING (status %s), input in %s/findings/%s/\n' "$h" "$status" "$build" "$h"
    grep -E 'ERROR|property failed|runtime error|SUMMARY' "$log" | head -5 | sed 's/^/          /'
    cp "$log" "$build/findings/$h/last.log"
  fi
  return "$status"
}

failed=0
pids=()
for h in "${harnesses[@]}"; do
  run_one "$h" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
exit "$failed"
