#!/usr/bin/env bash
# Our PCX decoder beside Pillow, on the same corpus pictures in one run:
# pictures decoded per second by each (both open the file, decode its
# pixels and read its palette), and the ratio. The two take turns for three
# rounds and each keeps its best figure, so that a burst of load from the
# rest of the machine does not fall on one side only. Prints a Markdown
# table.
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
"$python" -c '
import subprocess, sys, time
from PIL import Image
bench, paths = sys.argv[1], sys.argv[2:]
ours, pillow = {}, {}
for round in range(3):
    for line in subprocess.run([bench] + paths, check=True, capture_output=True, text=True).stdout.splitlines():
        name, rate = line.split()
        ours[name] = max(ours.get(name, 0.0), float(rate))
    for path in paths:
        n, start = 0, time.perf_counter()
        while time.perf_counter() - start < 0.5:
            im = Image.open(path); im.load(); im.getpalette(); im.close()
            n += 1
        name = path.rsplit("/", 1)[-1]
        pillow[name] = max(pillow.get(name, 0.0), n / (time.perf_counter() - start))
print("| picture | bytes | vemo (pictures/s) | Pillow (pictures/s) | vemo / Pillow |")
print("|---|---:|---:|---:|---:|")
for path in paths:
    name = path.rsplit("/", 1)[-1]
    size = len(open(path, "rb").read())
    print(f"| {name} | {size} | {ours[name]:.0f} | {pillow[name]:.0f} | {ours[name] / pillow[name]:.2f} |")
' "$bench" "${files[@]}"
