#!/usr/bin/env bash
# Frames decoded per second by our FLI player and by ffmpeg, on the same
# corpus files, in one run; prints a Markdown table with the ratio.
#
# Usage: scripts/fli_bench.sh [--seconds S] [--rounds N] [--build DIR] [FILE...]
#   --seconds S   decode each file for at least S seconds a round (default 1)
#   --rounds N    N rounds of ours then ffmpeg, the best of each kept (default 3),
#                 so that a busy moment of the machine does not decide the ratio
#   --build DIR   the build directory holding benchmarks/fli_bench (default build)
#   --corpus DIR  the corpus holding fli/ (default $VEMO_CORPUS_DIR or ../shared/corpus)
#   FILE...       FLI files (default: every AF11 file in the corpus's fli/,
#                 then the default show's two animations from the build)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=1
rounds=3
build=build
corpus="${VEMO_CORPUS_DIR:-../shared/corpus}"
files=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --corpus) corpus="$2"; shift 2 ;;
    -*) echo "fli_bench.sh: unknown option $1" >&2; exit 2 ;;
    *) files+=("$1"); shift ;;
  esac
done
if [ ${#files[@]} -eq 0 ]; then
  for f in "$corpus"/fli/*.fli; do
    [ -f "$f" ] || { echo "fli_bench.sh: no FLI files in $corpus/fli" >&2; exit 1; }
    # Only FLI proper (magic AF11h); the FLC files are refused at once.
    [ "$(od -An -tx1 -j4 -N2 "$f" | tr -d ' ')" = "11af" ] && files+=("$f")
  done
  for f in "$build"/show/vemodata.666 "$build"/show/vemodata.347; do
    [ -f "$f" ] && files+=("$f")
  done
fi
command -v ffmpeg >/dev/null || { echo "fli_bench.sh: ffmpeg is not installed" >&2; exit 1; }
cmake --build "$build" --target fli_bench -j2 >/dev/null
bench="$build/benchmarks/fli_bench"

echo "| file | frames (ours / ffmpeg) | vemo frames/s | ffmpeg frames/s | ratio |"
echo "|---|---|---|---|---|"
# ffmpeg decodes the file over and over in one process (-stream_loop), one
# thread, every frame passed through (-fps_mode passthrough) to the null
# muxer; rtime is its wall-clock time for the whole job. Sets frames, rtime.
ffmpeg_run() {
  out=$(ffmpeg -nostdin -hide_banner -benchmark -threads 1 -stream_loop $(($2 - 1)) -i "$1" \
        -an -fps_mode passthrough -f null - 2>&1)
  rtime=$(sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p' <<<"$out" | tail -1)
  frames=$(tr '\r' '\n' <<<"$out" | sed -n 's/^frame= *\([0-9]*\).*/\1/p' | tail -1)
}

for f in "${files[@]}"; do
  # As many loops as take ffmpeg the given time.
  loops=1
  while :; do
    ffmpeg_run "$f" "$loops"
    if awk -v t="$rtime" -v s="$seconds" 'BEGIN{exit !(t >= s)}' || [ "$loops" -ge 100000 ]; then break; fi
    loops=$(awk -v l="$loops" -v t="$rtime" -v s="$seconds" 'BEGIN{n = (t > 0.01) ? int(l * s / t * 1.1) + 1 : l * 10; print (n > l) ? n : l * 2}')
  done
  ours=0
  theirs=0
  for ((r = 0; r < rounds; ++r)); do
    IFS=$'\t' read -r name per_play _plays _secs fps < <("$bench" --seconds "$seconds" "$f")
    ours=$(awk -v a="$ours" -v b="$fps" 'BEGIN{print (b > a) ? b : a}')
    [ "$r" -eq 0 ] || ffmpeg_run "$f" "$loops"
    theirs=$(awk -v a="$theirs" -v n="$frames" -v t="$rtime" 'BEGIN{b = n / t; printf "%.0f", (b > a) ? b : a}')
  done
  # A file that ends the process inside its first frame has no frame rate.
  if [ "$per_play" -eq 0 ]; then ours="–"; ratio="–"; else
    ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN{printf "%.2f", a / b}')
  fi
  echo "| $name | $per_play / $((frames / loops)) | $ours | $theirs | $ratio |"
done
