#!/usr/bin/env bash
# Where users wait, ours against a peer in one run: the recorder's memory
# and time, the frame log against a run with no sink, vemokit info's start
# against a plain program, and vemokit picture against ImageMagick (skipped
# without it). Prints Markdown tables.
#
# Usage: benchmarks/speed_bench.sh [--rounds N] [--build DIR] [--peer DIR] [--show DIR]
#   --rounds N   runs of each, ours and the peer's in turn; the best kept (default 3)
#   --build DIR  our build directory (default build)
#   --peer DIR   another tree's build directory, say the one before a change:
#                its recording and its vemokit are run in turn with ours
#   --show DIR   the show (default BUILD/show)
#   --no-recording  leaves the recordings out (the quick rows only)
#
# The pictures are made here by ffmpeg: a 640x400 test card and a
# 4000x3000 16-bit render; ImageMagick makes each with
# `convert IN -resize 320x200! -colors 256 OUT.pcx`. The quality is the
# PSNR and SSIM of the 256-colour picture against the truecolour input
# brought to the same geometry by ffmpeg's Lanczos scaler (the kit keeps
# the input's shape on the 4:3 screen, ImageMagick stretches it).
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
recording=yes
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) sed -n '2,28p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --peer) peer="$2"; shift 2 ;;
    --show) show="$2"; shift 2 ;;
    --no-recording) recording=no; shift ;;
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

if [ "$recording" = yes ]; then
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
fi

# The frame log against no sink, and the peer's frame log: many short runs
# in turn (benchmarks/run_times.py), the least and the median of each.
times=benchmarks/run_times.py
runs=$((rounds * 10))
play="$build/src/platform/vemo-play"
echo "The frame log against a run with no sink ($runs runs each, in turn; ms):"
echo
args=(none -- "$play" -C "$show" --headless --clock virtual
      log -- "$play" -C "$show" --headless --clock virtual --frame-log "$tmp/f.log")
[ -z "$peer" ] || args+=(peer -- "$peer/src/platform/vemo-play" -C "$show" --headless --clock virtual --frame-log "$tmp/p.log")
python3 "$times" "$runs" "${args[@]}" >"$tmp/fl"
echo "| run | least wall | median wall | least CPU | median CPU | median CPU ÷ no sink |"
echo "|---|---:|---:|---:|---:|---:|"
base=$(awk '$1 == "none" {print $5}' "$tmp/fl")
while IFS=$'\t' read -r name lw mw lc mc; do
  case "$name" in none) label="no sink" ;; log) label="frame log, ours" ;; *) label="frame log, $peer" ;; esac
  printf "| %s | %s | %s | %s | %s | %.2f |\n" "$label" "$lw" "$mw" "$lc" "$mc" "$(awk -v a="$mc" -v b="$base" 'BEGIN{print a / b}')"
done <"$tmp/fl"
echo

# vemokit info on one picture against a plain program that reads the same
# file.
picture=""
for f in "$show"/vemodata.*; do
  if [ "$(head -c1 "$f" | od -An -tx1 | tr -d ' ')" = 0a ]; then picture=$f; break; fi
done
libraries() { ldd "$1" | grep -c '=>\|ld-linux'; }
echo "vemokit info on $(basename "$picture") ($((rounds * 100)) runs each, in turn; ms):"
echo
args=(ours -- "$build/tools/vemokit/vemokit" info "$picture")
[ -z "$peer" ] || args+=(peer -- "$peer/tools/vemokit/vemokit" info "$picture")
args+=(cat -- cat "$picture")
python3 "$times" $((rounds * 100)) "${args[@]}" >"$tmp/info"
echo "| program | shared libraries | least wall | median wall | median CPU |"
echo "|---|---:|---:|---:|---:|"
while IFS=$'\t' read -r name lw mw _lc mc; do
  case "$name" in
    ours) label="vemokit info, ours"; n=$(libraries "$build/tools/vemokit/vemokit") ;;
    peer) label="vemokit info, $peer"; n=$(libraries "$peer/tools/vemokit/vemokit") ;;
    *) label="cat (a plain C program)"; n=$(libraries "$(command -v cat)") ;;
  esac
  echo "| $label | $n | $lw | $mw | $mc |"
done <"$tmp/info"
echo

# The pictures. ImageMagick's own convert, not a stand-in of that name.
im=""
for c in magick convert-im6.q16 convert; do
  if command -v "$c" >/dev/null && "$c" -version 2>/dev/null | grep -q ImageMagick; then im=$c; break; fi
done
if [ -z "$im" ]; then
  echo "vemokit picture: ImageMagick is not installed; no peer to set it beside (skipped)"
  exit 0
fi
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=s=640x400,format=rgb24" -frames:v 1 "$tmp/card.png"
ffmpeg -nostdin -v error -f lavfi -i "mandelbrot=s=4000x3000,format=rgb48le" -frames:v 1 "$tmp/photo.png"
# Runs a command; prints "wall cpu peak-MiB".
measured() {
  /usr/bin/time -f "%e %U %S %M" -o "$tmp/time" "$@" >/dev/null 2>&1
  awk '{printf "%s %.2f %.0f\n", $1, $2 + $3, $4 / 1024}' "$tmp/time"
}
# PSNR (dB) and SSIM of a picture against the reference, both as RGB.
quality() {
  local out
  out=$(ffmpeg -nostdin -hide_banner -i "$1" -i "$2" -lavfi \
    "[0:v]format=rgb24[a];[1:v]format=rgb24[b];[a]split[a1][a2];[b]split[b1][b2];[a1][b1]psnr;[a2][b2]ssim" \
    -f null - 2>&1)
  local psnr ssim
  psnr=$(sed -n 's/.*PSNR.*average:\([0-9.inf]*\).*/\1/p' <<<"$out" | tail -1)
  ssim=$(sed -n 's/.*SSIM.*All:\([0-9.]*\).*/\1/p' <<<"$out" | tail -1)
  printf "%.2f %.4f\n" "$psnr" "$ssim"
}
kit="$build/tools/vemokit/vemokit"
echo "vemokit picture against ImageMagick ($im), the best of $rounds in turn:"
echo
echo "| input | program | wall | CPU | peak memory | PSNR | SSIM |"
echo "|---|---|---:|---:|---:|---:|---:|"
for input in card photo; do
  : >"$tmp/k" && : >"$tmp/i"
  for ((r = 0; r < rounds; ++r)); do
    measured "$kit" picture --fit "$tmp/$input.png" -o "$tmp/$input-kit.pcx" >>"$tmp/k"
    measured "$im" "$tmp/$input.png" -resize '320x200!' -colors 256 "$tmp/$input-im.pcx" >>"$tmp/i"
  done
  # The references: the kit's geometry (its --fit) and ImageMagick's.
  read -r w h < <(ffprobe -v error -show_entries stream=width,height -of csv=p=0 "$tmp/$input.png" | tr , ' ')
  kit_geometry=$(awk -v w="$w" -v h="$h" 'BEGIN{
    sx = 320 / w; sy = 240 / h; s = (sx < sy) ? sx : sy;
    W = int(w * s + 0.5); H = int(h * s * 200 / 240 + 0.5); if (W > 320) W = 320; if (H > 200) H = 200;
    printf "scale=%d:%d:flags=lanczos+accurate_rnd+full_chroma_int,format=rgb24,pad=320:200:%d:%d:black", W, H, (320 - W) / 2, (200 - H) / 2}')
  ffmpeg -nostdin -v error -i "$tmp/$input.png" -vf "$kit_geometry" -frames:v 1 "$tmp/$input-kit-ref.png"
  ffmpeg -nostdin -v error -i "$tmp/$input.png" -vf "scale=320:200:flags=lanczos+accurate_rnd+full_chroma_int,format=rgb24" \
    -frames:v 1 "$tmp/$input-im-ref.png"
  read -r kw kc km < <(sort -n "$tmp/k" | head -1)
  read -r iw ic imem < <(sort -n "$tmp/i" | head -1)
  read -r kp ks < <(quality "$tmp/$input-kit.pcx" "$tmp/$input-kit-ref.png")
  read -r ip is < <(quality "$tmp/$input-im.pcx" "$tmp/$input-im-ref.png")
  echo "| ${w}×${h} | vemokit picture --fit | $kw s | $kc s | $km MiB | $kp dB | $ks |"
  echo "| ${w}×${h} | ImageMagick | $iw s | $ic s | $imem MiB | $ip dB | $is |"
done
