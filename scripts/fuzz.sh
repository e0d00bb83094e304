#!/usr/bin/env bash
# Runs the libFuzzer harnesses of the show's readers, the command
# interpreter's batch lines and the kit's readers.
#
# Usage: scripts/fuzz.sh [--smoke | --speed S [--against BUILD] | --seconds S | --runs N] [--jobs N] [--workers W] [--keep DIR] [--minimise] [HARNESS...]
#   --smoke       replays the committed corpus once, input by input, under
#                 the sanitizers (the CI run: deterministic, no random
#                 inputs, so only a change of the code can make it fail)
#   --speed S     measures each harness's executions a second on one core:
#                 S seconds of fuzzing from a copy of its committed corpus,
#                 with a fixed seed, one harness after another
#   --against B   with --speed, runs the harnesses of the fuzzing build B
#                 (another checkout's build-fuzz) beside them at the same
#                 moment on the same inputs, and prints the ratio: on a
#                 shared machine only such ratios are firm
#   --seconds S   every harness for S seconds of random fuzzing (default 1800)
#   --runs N      every harness for N executions of random fuzzing, in all
#                 (each of its W workers runs N/W, rounded up)
#   --jobs N      harnesses run at once (default 1)
#   --workers W   fuzzer processes for each harness, sharing its corpus
#                 (default 1): a harness's campaign takes W processors, and
#                 the whole run --jobs x --workers
#   --keep DIR    keep each harness's grown corpus in DIR/HARNESS (default:
#                 a temporary directory, removed afterwards)
#   --minimise    after the run, merge each grown corpus into the smallest
#                 set of inputs with the same coverage and write it to
#                 fuzz/corpus/HARNESS (the committed corpus)
#   HARNESS...    some of: fli pcx pager dissolve font cmd kit_fli kit_pcx
#                 script (default all)
#
# Builds build-fuzz with clang (-DVEMO_FUZZ=ON). The random runs are seeded
# from the shared corpus (../shared/corpus, or $VEMO_CORPUS_DIR), the fixture
# show and the default show of the normal build (build/show, when it is
# built), the fixtures in tests/fixtures/fuzz and the committed corpus in
# fuzz/corpus, use fuzz/vemo.dict, and print one line per harness:
# executions, executions a second, coverage, features, findings. A finding
# is written to build-fuzz/findings/HARNESS/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."

all=(fli pcx pager dissolve font cmd kit_fli kit_pcx script)
seconds=1800
runs=""
smoke=0
speed=""
against=""
jobs=1
workers=1
keep=""
minimise=0
harnesses=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    --smoke) smoke=1; shift ;;
    --speed) speed="$2"; shift 2 ;;
    --against) against="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --workers) workers="$2"; shift 2 ;;
    --keep) keep="$2"; shift 2 ;;
    --minimise) minimise=1; shift ;;
    fli|pcx|pager|dissolve|font|cmd|kit_fli|kit_pcx|script) harnesses+=("$1"); shift ;;
    *) echo "fuzz.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
[ ${#harnesses[@]} -eq 0 ] && harnesses=("${all[@]}")
corpus="${VEMO_CORPUS_DIR:-$(cd .. && pwd)/shared/corpus}"
if [ -n "$against" ] && [ -z "$speed" ]; then
  echo "fuzz.sh: --against goes with --speed (see --help)" >&2
  exit 2
fi
if [ -n "$against" ]; then
  for h in "${harnesses[@]}"; do
    [ -x "$against/fuzz/fuzz_$h" ] || { echo "fuzz.sh: no $against/fuzz/fuzz_$h to run against" >&2; exit 1; }
  done
fi
if [ "$smoke" -eq 0 ] && [ -z "$speed" ] && [ ! -d "$corpus/fli" ]; then
  echo "fuzz.sh: no shared corpus at $corpus (set VEMO_CORPUS_DIR)" >&2
  exit 1
fi
command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is not installed (scripts/deps.sh)" >&2; exit 1; }

build="${VEMO_FUZZ_BUILD:-build-fuzz}"  # the build directory
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMO_FUZZ=ON \
  -DVEMO_BENCHMARKS=OFF -DVEMO_CORPUS_DIR="$corpus" >/dev/null
targets=(vemo-fixture-show)
for h in "${harnesses[@]}"; do targets+=("fuzz_$h"); done
cmake --build "$build" -j"$jobs" --target "${targets[@]}" >/dev/null

sanitizers() {
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$@"
}

# The longest input each harness needs to reach every state: a whole
# picture fits 8 KB as runs of 63 (2032 bytes) with its palette, but the
# show's loader decodes a picture of nearly a byte a pixel (58 KB and more)
# another way, and reads a file of more than 64 KB in blocks; an
# animation's frames and chunks of every type fit 16 KB (a COPY chunk cut
# short ends it, as a whole one is played by the unit tests); the script,
# the block order with a picture, the font with its glyph records, and a
# batch file with a line over the 8192-byte limit, each whole.
max_len_of() {
  case "$1" in
    pcx) echo 140000 ;;
    kit_pcx) echo 8192 ;;
    fli|kit_fli) echo 16384 ;;
    pager) echo 20480 ;;
    dissolve) echo 66000 ;;
    font) echo 129600 ;;
    cmd) echo 20000 ;;
    script) echo 24000 ;;
  esac
}

# The CI run: every committed input once, in a fixed order.
if [ "$smoke" -eq 1 ]; then
  failed=0
  for h in "${harnesses[@]}"; do
    inputs=()
    for dir in "fuzz/corpus/$h" "tests/fixtures/fuzz/$h"; do
      [ -d "$dir" ] || continue
      while IFS= read -r f; do inputs+=("$f"); done < <(find "$dir" -type f ! -name '*.md' | LC_ALL=C sort)
    done
    if [ ${#inputs[@]} -eq 0 ]; then
      printf '%-9s no committed inputs\n' "$h"
      failed=1
      continue
    fi
    log="$build/replay-$h.log"
    if sanitizers "$build/fuzz/fuzz_$h" -runs=0 -timeout=60 "${inputs[@]}" >"$log" 2>&1; then
      printf '%-9s replayed %d inputs, findings 0\n' "$h" "${#inputs[@]}"
    else
      printf '%-9s FINDING in the committed corpus (see %s)\n' "$h" "$log"
      grep -E 'ERROR|property failed|runtime error|SUMMARY|Running:' "$log" | tail -5 | sed 's/^/          /'
      failed=1
    fi
  done
  exit "$failed"
fi

# Executions a second: each harness alone on one processor (and the other
# build's beside it on another), from the committed corpus, seed 1.
if [ -n "$speed" ]; then
  work=$(mktemp -d /tmp/vemo-fuzz-speed-XXXXXX)
  trap 'rm -rf "$work"' EXIT
  rate() { sed -n 's/^stat::average_exec_per_sec: *//p' "$1" | tail -1; }
  measure() {  # measure BINARY CORPUS_COPY LOG HARNESS
    cp -r "fuzz/corpus/$4" "$2"
    sanitizers "$1" -max_total_time="$speed" -seed=1 -max_len="$(max_len_of "$4")" -timeout=25 \
      -rss_limit_mb=2048 -dict=fuzz/vemo.dict -artifact_prefix="$work/" -print_final_stats=1 "$2" >"$3" 2>&1
  }
  failed=0
  for h in "${harnesses[@]}"; do
    measure "$build/fuzz/fuzz_$h" "$work/$h.corpus" "$work/$h.log" "$h" &
    pid=$!
    [ -n "$against" ] && measure "$against/fuzz/fuzz_$h" "$work/$h.against.corpus" "$work/$h.against.log" "$h" &
    apid=$!
    wait "$pid" || { printf '%-9s FINDING (see scripts/fuzz.sh --seconds)\n' "$h"; failed=1; }
    [ -n "$against" ] && { wait "$apid" || failed=1; }
    ours=$(rate "$work/$h.log")
    if [ -n "$against" ]; then
      theirs=$(rate "$work/$h.against.log")
      printf '%-9s %8s a second  (%s: %s, x%s)\n' "$h" "${ours:-?}" "$against" "${theirs:-?}" \
        "$(awk -v a="${ours:-0}" -v b="${theirs:-0}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }')"
    else
      printf '%-9s %8s a second\n' "$h" "${ours:-?}"
    fi
  done
  exit "$failed"
fi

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
    cmd) ;;       # the committed corpus and the fixtures
    kit_fli) seed kit_fli "$corpus"/fli/*.fli "$show/vemodata.666" "$show/vemodata.347" ;;
    kit_pcx) seed kit_pcx "$corpus"/pcx/*.pcx "$show/vemodata.000" "$show/vemodata.112" ;;
    script) seed script tools/showgen/pages.txt ;;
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
  seed "$h" tests/fixtures/fuzz/"$h"/* fuzz/corpus/"$h"/*
done

run_one() {  # run_one HARNESS
  local h="$1" grown="$work/corpus/$1" log="$work/$1.log"
  [ -n "$keep" ] && grown="$keep/$h"
  mkdir -p "$grown" "$build/findings/$h"
  local max_len
  max_len=$(max_len_of "$h")
  local limit=(-max_total_time="$seconds")
  [ -n "$runs" ] && limit=(-runs="$(( (runs + workers - 1) / workers ))")
  # The workers share the grown corpus: each writes what it finds there and
  # reads in what the others found (libFuzzer's -reload), each from a seed
  # of its own.
  local status=0 start=$SECONDS w wpids=() seed=$((RANDOM << 15 | RANDOM))
  for ((w = 1; w <= workers; ++w)); do
    sanitizers "$build/fuzz/fuzz_$h" "${limit[@]}" -seed=$((seed + w)) -max_len="$max_len" -timeout=25 \
      -rss_limit_mb=2048 -dict=fuzz/vemo.dict -artifact_prefix="$build/findings/$h/" -print_final_stats=1 \
      "$grown" "$work/seeds/$h" >"$log.$w" 2>&1 &
    wpids+=($!)
  done
  for w in "${wpids[@]}"; do wait "$w" || status=$?; done
  cat "$log".[0-9]* >"$log"
  local took=$((SECONDS - start)) execs=0 cov ft n
  for ((w = 1; w <= workers; ++w)); do
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log.$w" | tail -1)
    execs=$((execs + ${n:-0}))
  done
  # The most any worker reached (each counts what it has seen itself).
  cov=$(grep -o 'cov: [0-9]*' "$log" | cut -d' ' -f2 | sort -n | tail -1 || true)
  ft=$(grep -o 'ft: [0-9]*' "$log" | cut -d' ' -f2 | sort -n | tail -1 || true)
  if [ "$status" -eq 0 ] && [ "$minimise" -eq 1 ]; then
    rm -rf "fuzz/corpus/$h" && mkdir -p "fuzz/corpus/$h"
    sanitizers "$build/fuzz/fuzz_$h" -merge=1 -max_len="$max_len" "fuzz/corpus/$h" "$grown" >"$log.merge" 2>&1 ||
      status=$?
  fi
  if [ "$status" -eq 0 ]; then
    printf '%-9s %s s  executions %s (%s a second, %s workers)  cov %s  ft %s  findings 0\n' "$h" "$took" \
      "$execs" "$(( execs / (took > 0 ? took : 1) ))" "$workers" "${cov:-?}" "${ft:-?}"
  else
    printf '%-9s FINDING (status %s), input in %s/findings/%s/\n' "$h" "$status" "$build" "$h"
    grep -E 'ERROR|property failed|runtime error|SUMMARY' "$log" | head -5 | sed 's/^/          /' || true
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
