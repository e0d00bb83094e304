#!/usr/bin/env bash
# Measures the FLI encoder: for each test animation, the size of the file
# vemokit writes beside files of the same frames written with COPY chunks
# only and with BRUN chunks only, and the original file where there is one.
# The frames of the real files come from ffmpeg (palette PNGs, the ring frame
# left out). Prints a Markdown table.
#   scripts/fli-sizes.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
kit=$build/tools/vemokit/vemokit
corpus=${VEMO_CORPUS_DIR:-../shared/corpus}
[ -x "$kit" ] || { echo "fli-sizes: build vemokit first ($kit)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

row() {  # name, speed, original size or -, frames...
  local name=$1 speed=$2 original=$3
  shift 3
  "$kit" animation "$work/s.fli" "$@" --retraces-per-frame "$speed"
  "$kit" animation "$work/c.fli" "$@" --retraces-per-frame "$speed" --coding copy
  "$kit" animation "$work/b.fli" "$@" --retraces-per-frame "$speed" --coding brun
  local s c b
  s=$(stat -c %s "$work/s.fli"); c=$(stat -c %s "$work/c.fli"); b=$(stat -c %s "$work/b.fli")
  local smaller=$(( b < c ? b : c ))
  printf '| %s | %d | %s | %d | %d | %d | %s |\n' "$name" "$#" "$original" "$s" "$c" "$b" \
    "$(awk -v s="$s" -v m="$smaller" 'BEGIN { printf "%.1f%%", 100 * s / m }')"
}

echo "| animation | frames | original | vemokit | COPY only | BRUN only | vemokit / smaller of the two |"
echo "|---|---:|---:|---:|---:|---:|---:|"
for name in ann2 bball wwtitlx2 apache realami venus; do
  f=$corpus/fli/$name.fli
  [ -f "$f" ] || continue
  d=$work/$name
  mkdir -p "$d"
  ffmpeg -nostdin -v error -i "$f" -fps_mode passthrough -pix_fmt pal8 "$d/%04d.png"
  frames=("$d"/*.png)
  unset 'frames[${#frames[@]}-1]'  # the ring frame
  speed=$(od -An -tu2 -j16 -N2 "$f" | tr -d ' ')
  row "$name.fli (corpus)" "$speed" "$(stat -c %s "$f")" "${frames[@]}"
done
for anim in torus tunnel; do
  d=$build/tools/showgen/art/$anim
  [ -d "$d" ] || continue
  row "default show: $anim" 4 - "$d"/*.png
done
