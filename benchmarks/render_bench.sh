#!/usr/bin/env bash
# Virtual-clock rendering: how fast vemo-play renders a whole show headless,
# with the frame log and with recordings, against the show's own length.
#
#   benchmarks/render_bench.sh [BUILD_DIR [SHOW_DIR]]
#
# Prints a Markdown table: retraces per second and times real time
# (70.086 retraces a second), best of three runs each. Then the H.264
# encoder alone, in the same run, on the frames of the lossless recording:
# the preset the recorder uses beside the others, in CPU seconds (steadier
# than wall time on a shared machine).
set -euo pipefail
build=${1:-build}
show=${2:-$build/show}
host=$build/src/platform/vemo-play
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Runs vemo-play with the given sink options; prints the best wall time.
best_of_three() {
  local best=""
  for _ in 1 2 3; do
    local t0 t1
    t0=$(date +%s.%N)
    "$host" -C "$show" --headless --clock virtual "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    local t
    t=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

"$host" -C "$show" --headless --clock virtual --frame-log "$tmp/count.log" >/dev/null 2>&1
retraces=$(wc -l <"$tmp/count.log")
echo "show: $show, $retraces retraces ($(echo "scale=1; $retraces / 70.086" | bc -l) s at 70.086 Hz); load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| sinks | wall | retraces/s | times real time |"
echo "|---|---:|---:|---:|"
row() {
  local name=$1
  shift
  local t
  t=$(best_of_three "$@")
  printf "| %s | %.2f s | %.0f | %.0f× |\n" "$name" "$t" "$(echo "$retraces / $t" | bc -l)" \
    "$(echo "$retraces / $t / 70.086" | bc -l)"
}
row "none" 
row "frame log" --frame-log "$tmp/f.log"
row "MP4 (H.264), 960×600" --record "$tmp/a.mp4"
row "MP4 (H.264), 320×200" --record "$tmp/b.mp4" --record-scale 1
row "MKV (FFV1, lossless), 320×200" --record "$tmp/c.mkv"

echo
echo "The encoder alone on the show's frames (960×600, crf 16, CPU seconds of ffmpeg):"
echo
echo "| x264 settings | CPU | file |"
echo "|---|---:|---:|"
# The frames as the recorder hands them to ffmpeg: 320x200 RGB.
ffmpeg -nostdin -loglevel error -y -i "$tmp/c.mkv" -map 0:v -f rawvideo -pix_fmt rgb24 "$tmp/frames.rgb"
encode() {
  local name=$1
  shift
  local t
  t=$( { /usr/bin/time -f "%U %S" ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt rgb24 -s 320x200 \
        -framerate 25175000/359200 -i "$tmp/frames.rgb" \
        -vf scale=960:600:flags=neighbor,setsar=5/6 -c:v libx264 "$@" -crf 16 -pix_fmt yuv420p "$tmp/e.mp4" ; } 2>&1 )
  printf "| %s | %.1f s | %d MB |\n" "$name" "$(echo "$t" | awk '{print $1 + $2}')" \
    "$(( $(stat -c %s "$tmp/e.mp4") / 1000000 ))"
}
encode "veryfast" -preset veryfast
encode "superfast" -preset superfast
encode "ultrafast" -preset ultrafast
encode "ultrafast, tune animation" -preset ultrafast -tune animation
encode "ultrafast, tune animation, 4 threads (the recorder's)" -preset ultrafast -tune animation -threads 4
