#!/usr/bin/env bash
# Our PCX decoder beside Pillow, on the same corpus pictures in one run:
# pictures decoded per second by each (both open the file, decode its
# pixels and read its palette), and the ratio. Prints a Markdown table.
#
#   benchmarks/pcx_bench.sh [BUILD_DIR [CORPUS_DIR]]
set -euo pipefail
case "${1:-}" in
  -h|--help)
    awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
    exit 0 ;;
esac
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
corpus="${2:-$here/../../shared/corpus}"
bench="$build/benchmarks/pcx_bench"
[ -x "$bench" ] || { echo "pcx_bench.sh: $bench not built (cmake --build $build --target pcx_bench)" >&2; exit 1; }
files=()
# The 320x200 pictures of the corpus: the ones the show can show.
for f in "$corpus"/pcx/*.pcx; do
  tsv="${f%.pcx}.pillow.tsv"
  if [ "$(sed -n 2p "$tsv" | cut -f1,2)" = "$(printf '320\t200')" ]; then files+=("$f"); fi
done
[ ${#files[@]} -gt 0 ] || { echo "pcx_bench.sh: no 320x200 pictures in $corpus/pcx" >&2; exit 1; }
# Debian's own Python, which has Pillow from python3-pil (scripts/deps.sh).
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$bench" "${files[@]}" | "$python" -c '
import io, sys, time
from PIL import Image
ours = dict(line.split() for line in sys.stdin)
print("| picture | bytes | vemo (pictures/s) | Pillow (pictures/s) | vemo / Pillow |")
print("|---|---:|---:|---:|---:|")
for path in sys.argv[1:]:
    name = path.rsplit("/", 1)[-1]
    data = open(path, "rb").read()
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < 0.5:
        im = Image.open(path); im.load(); im.getpalette(); im.close()
        n += 1
    pillow = n / (time.perf_counter() - start)
    vemo = float(ours[name])
    print(f"| {name} | {len(data)} | {vemo:.0f} | {pillow:.0f} | {vemo / pillow:.2f} |")
' "${files[@]}"
