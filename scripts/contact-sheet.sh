#!/bin/sh
# Makes the contact sheet of the default show: a frame every two seconds of
# a headless run at the vintage speed, as vemo-play's snapshots show them,
# each 4:3 with its time beneath, in rows of eight.
#
#   scripts/contact-sheet.sh [BUILD_DIR [OUT.png]]
#
# BUILD_DIR is a build that has made the show (default: build), OUT the
# picture to write (default: docs/contact-sheet.png). Run it by hand after
# the show changes, and commit the picture with the change.
set -eu

build=${1:-build}
out=${2:-docs/contact-sheet.png}
play=$build/src/platform/vemo-play
show=$build/show
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
every=140   # retraces: two seconds at 70.086 Hz
columns=8

for f in "$play" "$show/vemo.exe"; do
  [ -e "$f" ] || { echo "contact-sheet.sh: $f is missing: build first (scripts/run.sh builds it)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# How long the run is, then the frames of every two seconds of it.
total=$("$play" -C "$show" --headless 2>&1 >/dev/null | sed -n 's/.*the run took \([0-9]*\) retraces.*/\1/p')
[ -n "$total" ] || { echo "contact-sheet.sh: the run did not say how long it took" >&2; exit 1; }
ticks=$(seq "$every" "$every" "$total" | paste -sd, -)
"$play" -C "$show" --headless --snapshot "$work/snap" --at "$ticks" >/dev/null 2>&1

# The snapshots are named to the width of the last tick.
last=${ticks##*,}
width=${#last}
n=0
for t in $(echo "$ticks" | tr , ' '); do
  seconds=$((t * 1000 / 70086))
  printf '%d:%02d' $((seconds / 60)) $((seconds % 60)) >"$work/label"
  ffmpeg -nostdin -v error -i "$work/snap/$(printf '%0*d' "$width" "$t").png" \
    -vf "scale=192:144:flags=area,pad=192:160:0:0:black,drawtext=fontfile=$font:textfile=$work/label:fontcolor=white:fontsize=12:x=(w-text_w)/2:y=146" \
    "$work/$(printf 'cell-%03d' "$n").png"
  n=$((n + 1))
done
rows=$(((n + columns - 1) / columns))
ffmpeg -nostdin -v error -y -framerate 1 -i "$work/cell-%03d.png" \
  -vf "tile=${columns}x${rows}:padding=4:margin=4:color=0x101018" -frames:v 1 "$out"
echo "contact-sheet.sh: $n frames of $total retraces in $out"
