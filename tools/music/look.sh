#!/usr/bin/env bash
# Listening by looking: renders a module with two independent players
# (libopenmpt through ffmpeg, and xmp), prints each one's length, clipping
# and level every SECONDS seconds, and draws a spectrogram of it.
#
#   tools/music/look.sh [MODULE [OUTDIR [SECONDS]]]
#
# MODULE defaults to build/tools/music/vemodata.911, OUTDIR to a new
# temporary directory (its name is printed), SECONDS to 7.385 (one pattern
# of the bundled theme).
set -euo pipefail
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
here="$(cd "$(dirname "$0")/../.." && pwd)"
module="${1:-$here/build/tools/music/vemodata.911}"
out="${2:-$(mktemp -d /tmp/vemo-look-XXXXXX)}"
seconds="${3:-7.385}"
[ -f "$module" ] || { echo "look.sh: no module $module (build the target vemo_music_module)" >&2; exit 1; }
mkdir -p "$out"
ffmpeg -v error -y -i "$module" -ar 44100 -ac 2 -c:a pcm_s16le "$out/openmpt.wav"
xmp --quiet --nocmd --norc -o "$out/xmp.wav" "$module" >/dev/null 2>&1
ffmpeg -v error -y -i "$out/openmpt.wav" -lavfi "showspectrumpic=s=1600x600:legend=1:scale=log:fscale=log" \
  "$out/spectrogram.png"
python3 - "$out" "$seconds" <<'PY'
import array, math, sys, wave
out, seconds = sys.argv[1], float(sys.argv[2])
for name in ("openmpt.wav", "xmp.wav"):
    w = wave.open(f"{out}/{name}")
    rate, frames = w.getframerate(), w.getnframes()
    samples = array.array("h", w.readframes(frames))
    clipped = sum(1 for s in samples if s in (32767, -32768))
    print(f"{name}: {frames / rate:.2f} s, {clipped} clipped samples")
    step = int(seconds * rate) * 2
    for at in range(0, len(samples), step):
        part = samples[at:at + step]
        if len(part) < 1000:
            break
        rms = math.sqrt(sum(s * s for s in part[::5]) / len(part[::5]))
        peak = max(abs(s) for s in part)
        db = lambda v: 20 * math.log10(max(v, 1) / 32768)
        print(f"  {at / 2 / rate:7.1f} s  rms {db(rms):6.1f} dB  peak {db(peak):6.1f} dB")
PY
echo "look.sh: renders and spectrogram.png in $out"
