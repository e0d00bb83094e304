#!/usr/bin/env bash
# Virtual-clock rendering: how fast vemo-play renders a whole show headless,
# with the frame log and with recordings, against the show's own length.
#
#   benchmarks/render_bench.sh [BUILD_DIR [SHOW_DIR [PEER_BUILD_DIR]]]
#
# Prints a Markdown table: wall time and CPU seconds of the whole run (every
# process it starts, ffmpeg's among them), retraces per second and times
# real time (70.086 retraces a second), best of three runs each. With a peer
# build (another tree's build directory, say the one before a change), its
# recordings are timed in the same run, each run in turn with ours, and the
# ratio is printed. Then the H.264 encoder alone, in the same run, on the
# pictures of the lossless recording: the preset the recorder uses beside
# the others, in CPU seconds (steadier than wall time on a shared machine),
# on every retrace's frame and on the new pictures alone.
set -euo pipefail
build=${1:-build}
show=${2:-$build/show}
peer=${3:-}
host=$build/src/platform/vemo-play
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Runs a vemo-play with the given sink options; prints its wall and CPU
# seconds.
timed() {
  local play=$1
  shift
  /usr/bin/time -f "%e %U %S" -o "$tmp/time" "$play" -C "$show" --headless --clock virtual "$@" >/dev/null 2>&1
  awk '{printf "%s %.2f\n", $1, $2 + $3}' "$tmp/time"
}

"$host" -C "$show" --headless --clock virtual --frame-log "$tmp/count.log" >/dev/null 2>&1
retraces=$(wc -l <"$tmp/count.log")
new=$(awk '{k = $2 " " $3; if (k != p) n++; p = k} END {print n}' "$tmp/count.log")
echo "show: $show, $retraces retraces ($(echo "scale=1; $retraces / 70.086" | bc -l) s at 70.086 Hz), $new of them new pictures; $(nproc) processors; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| sinks | wall | CPU | retraces/s | times real time |"
echo "|---|---:|---:|---:|---:|"
# Best of three by wall time.
row() {
  local name=$1 play=$2
  shift 2
  local best="" cpu=""
  for _ in 1 2 3; do
    read -r t c < <(timed "$play" "$@")
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t cpu=$c; fi
  done
  print_row "$name" "$best" "$cpu"
}
print_row() {
  printf "| %s | %.2f s | %.1f s | %.0f | %.0f× |\n" "$1" "$2" "$3" "$(echo "$retraces / $2" | bc -l)" \
    "$(echo "$retraces / $2 / 70.086" | bc -l)"
}
row "none" "$host"
row "frame log" "$host" --frame-log "$tmp/f.log"
if [ -z "$peer" ]; then
  row "MP4 (H.264), 960×600" "$host" --record "$tmp/a.mp4"
else
  # Ours and the peer's in turn, three runs each; best of each.
  ours="" ours_cpu="" theirs="" theirs_cpu=""
  for _ in 1 2 3; do
    read -r t c < <(timed "$host" --record "$tmp/a.mp4")
    if [ -z "$ours" ] || [ "$(echo "$t < $ours" | bc -l)" = 1 ]; then ours=$t ours_cpu=$c; fi
    read -r t c < <(timed "$peer/src/platform/vemo-play" --record "$tmp/p.mp4")
    if [ -z "$theirs" ] || [ "$(echo "$t < $theirs" | bc -l)" = 1 ]; then theirs=$t theirs_cpu=$c; fi
  done
  print_row "MP4 (H.264), 960×600" "$ours" "$ours_cpu"
  print_row "MP4 (H.264), 960×600, $peer" "$theirs" "$theirs_cpu"
fi
row "MP4 (H.264), 320×200" "$host" --record "$tmp/b.mp4" --record-scale 1
row "MKV (FFV1, lossless), 320×200" "$host" --record "$tmp/c.mkv"
if [ -n "$peer" ]; then
  echo
  printf "MP4 at 960×600, ours ÷ the peer's: wall %.2f, CPU %.2f\n" "$(echo "$ours / $theirs" | bc -l)" \
    "$(echo "$ours_cpu / $theirs_cpu" | bc -l)"
fi

echo
echo "The encoder alone on the show's frames (960×600, crf 16, CPU seconds of ffmpeg):"
echo
echo "| x264 settings | frames | CPU | file |"
echo "|---|---:|---:|---:|"
# The frames as the recorder hands them to ffmpeg: 320x200 RGB; every
# retrace's, and the new pictures alone.
ffmpeg -nostdin -loglevel error -y -i "$tmp/c.mkv" -map 0:v -f rawvideo -pix_fmt rgb24 "$tmp/frames.rgb"
ffmpeg -nostdin -loglevel error -y -i "$tmp/c.mkv" -map 0:v -vf mpdecimate=hi=0:lo=0:frac=0:max=0 -fps_mode passthrough \
  -f rawvideo -pix_fmt rgb24 "$tmp/new.rgb"
encode() {
  local name=$1 input=$2
  shift 2
  local t
  t=$( { /usr/bin/time -f "%U %S" ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt rgb24 -s 320x200 \
        -framerate 25175000/359200 -i "$input" \
        -vf scale=960:600:flags=neighbor,setsar=5/6 -c:v libx264 "$@" -crf 16 -pix_fmt yuv420p "$tmp/e.mp4" ; } 2>&1 )
  printf "| %s | %d | %.1f s | %d MB |\n" "$name" "$(( $(stat -c %s "$input") / 192000 ))" \
    "$(echo "$t" | awk '{print $1 + $2}')" "$(( $(stat -c %s "$tmp/e.mp4") / 1000000 ))"
}
encode "veryfast" "$tmp/frames.rgb" -preset veryfast
encode "superfast" "$tmp/frames.rgb" -preset superfast
encode "ultrafast" "$tmp/frames.rgb" -preset ultrafast
encode "ultrafast, tune animation" "$tmp/frames.rgb" -preset ultrafast -tune animation
encode "ultrafast, tune animation, 4 threads" "$tmp/frames.rgb" -preset ultrafast -tune animation -threads 4
encode "the same, new pictures only" "$tmp/new.rgb" -preset ultrafast -tune animation -threads 4
encode "the same, no B-frames, 1 thread (the recorder's, per segment)" "$tmp/new.rgb" -preset ultrafast -tune animation \
  -bf 0 -threads 1
