#!/usr/bin/env bash
# Where users wait, ours against a peer in one run: the recorder's memory
# and time, the frame log against a run with no sink, and vemokit info's
# start against a plain program. Prints Markdown tables.
#
# Usage: benchmarks/speed_bench.sh [--rounds N] [--build DIR] [--peer DIR] [--show DIR]
#   --rounds N   runs of each, ours and the peer's in turn; the best kept (default 3)
#   --build DIR  our build directory (default build)
#   --peer DIR   another tree's build directory, say the one before a change:
#                its recording and its vemokit are run in turn with ours
#   --show DIR   the show (default BUILD/show)
#
# The recording's memory is the peak of the host and every process it
# starts, added up every 5 ms by benchmarks/peak_memory.py: PSS (shared
# pages divided among their sharers: what the recording takes from the
# machine), private pages, and the processes alive at the peak. Wall and CPU
# seconds come from /usr/bin/time over the whole tree. Two processors alone
# are the recording under `taskset -c 0,1`: on a busy machine others share
# them, so its times real time is a floor.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=3
build=build
peer=""
show=""
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --peer) peer="$2"; shift 2 ;;
    --show) show="$2"; shift 2 ;;
    *) echo "speed_bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
show=${show:-$build/show}
command -v ffmpeg >/dev/null || { echo "speed_bench.sh: ffmpeg is not installed" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
peak=benchmarks/peak_memory.py

"$build/src/platform/vemo-play" -C "$show" --headless --clock virtual --frame-log "$tmp/count.log" >/dev/null 2>&1
retraces=$(wc -l <"$tmp/count.log")
show_s=$(awk -v r="$retraces" 'BEGIN{printf "%.1f", r / 70.086}')
echo "show: $show, $retraces retraces ($show_s s); $(nproc) processors; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo

# One recording: prints "wall cpu pss private processes".
record() {
  local play=$1
  shift
  /usr/bin/time -f "%e %U %S" -o "$tmp/time" "$@" python3 "$peak" "$play" -C "$show" --headless \
    --record "$tmp/r.mp4" >/dev/null 2>"$tmp/err" || { tail -3 "$tmp/err" >&2; return 1; }
  local m
  m=$(sed -n 's/^peak: RSS [0-9.]* MiB (\([0-9]*\) processes), PSS \([0-9.]*\) MiB, private \([0-9.]*\) MiB.*/\2 \3 \1/p' "$tmp/err")
  awk -v m="$m" '{printf "%s %.1f %s\n", $1, $2 + $3, m}' "$tmp/time"
}

# The best of the rounds by wall time, memory the highest seen.
best_of() {
  sort -n | awk '
    NR == 1 { w = $1; c = $2 }
    { if ($3 > p) p = $3; if ($4 > u) u = $4; if ($5 > n) n = $5 }
    END { printf "%s %s %s %s %s\n", w, c, p, u, n }'
}

recording_row() {
  local name=$1 wall cpu pss private procs
  read -r wall cpu pss private procs
  printf "| %s | %.2f s | %.1f s | %.0f× | %.0f MiB | %.0f MiB | %d |\n" "$name" "$wall" "$cpu" \
    "$(awk -v s="$show_s" -v w="$wall" 'BEGIN{print s / w}')" "$pss" "$private" "$procs"
}

echo "Recording the show to MP4 (960×600):"
echo
echo "| build | wall | CPU | times real time | peak PSS | peak private | processes at the peak |"
echo "|---|---:|---:|---:|---:|---:|---:|"
: >"$tmp/ours" && : >"$tmp/theirs" && : >"$tmp/ours2" && : >"$tmp/theirs2"
for ((r = 0; r < rounds; ++r)); do
  record "$build/src/platform/vemo-play" >>"$tmp/ours"
  [ -z "$peer" ] || record "$peer/src/platform/vemo-play" >>"$tmp/theirs"
  record "$build/src/platform/vemo-play" taskset -c 0,1 >>"$tmp/ours2"
  [ -z "$peer" ] || record "$peer/src/platform/vemo-play" taskset -c 0,1 >>"$tmp/theirs2"
done
best_of <"$tmp/ours" | recording_row "ours, $(nproc) processors"
[ -z "$peer" ] || best_of <"$tmp/theirs" | recording_row "$peer, $(nproc) processors"
best_of <"$tmp/ours2" | recording_row "ours, two processors"
[ -z "$peer" ] || best_of <"$tmp/theirs2" | recording_row "$peer, two processors"
echo

# The frame log against no sink: many short runs in turn, the best of each.
timed_run() {
  /usr/bin/time -f "%e %U %S" -o "$tmp/time" "$@" >/dev/null 2>&1
  awk '{printf "%s %.3f\n", $1, $2 + $3}' "$tmp/time"
}
echo "The frame log against a run with no sink (best of $((rounds * 5)) each, in turn):"
echo
: >"$tmp/none" && : >"$tmp/log"
play="$build/src/platform/vemo-play"
for ((r = 0; r < rounds * 5; ++r)); do
  timed_run "$play" -C "$show" --headless --clock virtual >>"$tmp/none"
  timed_run "$play" -C "$show" --headless --clock virtual --frame-log "$tmp/f.log" >>"$tmp/log"
done
read -r nw nc < <(sort -n "$tmp/none" | head -1)
read -r lw lc < <(sort -n "$tmp/log" | head -1)
# CPU: the least of the runs, apart from the wall.
nc=$(awk '{print $2}' "$tmp/none" | sort -n | head -1)
lc=$(awk '{print $2}' "$tmp/log" | sort -n | head -1)
echo "| run | wall | CPU |"
echo "|---|---:|---:|"
echo "| no sink | $nw s | $nc s |"
echo "| frame log | $lw s | $lc s |"
awk -v a="$lw" -v b="$nw" -v c="$lc" -v d="$nc" 'BEGIN{printf "| frame log ÷ no sink | %.2f | %.2f |\n", a / b, (d > 0) ? c / d : 0}'
echo

# vemokit info on one picture, 200 times a round, against a plain program
# that reads the same file.
picture=$(ls "$show"/vemodata.* | while read -r f; do [ "$(head -c1 "$f" | od -An -tx1 | tr -d ' ')" = 0a ] && echo "$f"; done | head -1)
per_run() {
  local start end
  start=$(date +%s%N)
  for ((k = 0; k < 200; ++k)); do "$@" >/dev/null 2>&1; done
  end=$(date +%s%N)
  awk -v s="$start" -v e="$end" 'BEGIN{printf "%.2f\n", (e - s) / 200 / 1e6}'
}
libraries() { ldd "$1" | grep -c '=>\|ld-linux'; }
echo "vemokit info on $(basename "$picture") (ms a run, the best of $rounds rounds of 200):"
echo
echo "| program | shared libraries | ms a run |"
echo "|---|---:|---:|"
: >"$tmp/ki" && : >"$tmp/pi" && : >"$tmp/cat"
for ((r = 0; r < rounds; ++r)); do
  per_run "$build/tools/vemokit/vemokit" info "$picture" >>"$tmp/ki"
  [ -z "$peer" ] || per_run "$peer/tools/vemokit/vemokit" info "$picture" >>"$tmp/pi"
  per_run cat "$picture" >>"$tmp/cat"
done
echo "| vemokit info, ours | $(libraries "$build/tools/vemokit/vemokit") | $(sort -n "$tmp/ki" | head -1) |"
[ -z "$peer" ] || echo "| vemokit info, $peer | $(libraries "$peer/tools/vemokit/vemokit") | $(sort -n "$tmp/pi" | head -1) |"
echo "| cat (a plain C program) | $(libraries "$(command -v cat)") | $(sort -n "$tmp/cat" | head -1) |"
