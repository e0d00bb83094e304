#!/usr/bin/env bash
# Installs the Debian packages that vemo needs to build, run and test.
# Uses apt-get as root and sudo apt-get otherwise; installs only what is missing.
# With --fresh-machine, installs instead what scripts/fresh-machine.sh needs
# to try the README's commands on a new Debian 12 root (debootstrap, git).
set -euo pipefail

if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 0
elif [ "${1:-}" = --fresh-machine ]; then
  fresh_machine=1
elif [ $# -gt 0 ]; then
  echo "deps.sh: unknown argument $1 (the only one is --fresh-machine)" >&2
  exit 2
else
  fresh_machine=0
fi

packages=(
  build-essential cmake pkg-config git
  libgtest-dev                                 # the tests
  zlib1g-dev libpng-dev                        # frame-log CRCs, PNG snapshots
  libsdl2-dev                                  # the window and audio
  libx11-dev                                   # whether the X server has a window manager (fullscreen)
  libopenmpt-dev                               # the music player's module library
  libfreetype-dev fonts-dejavu-core            # the font builder and its default font
  libfontconfig-dev                            # fonts by family name for the font builder
  libimagequant-dev                            # colour quantisation for pictures
  libwebp-dev                                  # animated WebP clips, which ffmpeg does not read
  ffmpeg                                       # video export and decoding checks
  imagemagick                                  # the peer in benchmarks/speed_bench.sh's picture rows
  xvfb xauth xdotool                           # window tests without a screen
  python3 python3-pil                          # Pillow as an independent PCX reader
  strace                                       # which files a run opens
  stress-ng                                    # load beside the tests that start processes (scripts/stress-tests.sh)
  clang libclang-rt-14-dev                     # libFuzzer harnesses
  llvm                                         # llvm-profdata and llvm-cov (scripts/fuzz_coverage.sh)
  xmp                                          # a second module player for checks
  libcli11-dev                                 # every program's command line
  help2man                                     # the manual pages, from each program's --help
  g++-aarch64-linux-gnu zlib1g-dev:arm64       # the show built for 64-bit ARM (scripts/cross-check.sh)
  emscripten nodejs                            # the show built for the web page
  chromium-headless-shell                      # the web page's test in a real browser
  file                                         # what machine a cross-built program is for (scripts/cross-check.sh)
)
[ "$fresh_machine" -eq 1 ] && packages=(debootstrap git)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm comes with some builds of node; Debian has it as a package of its own.
[ "$fresh_machine" -eq 1 ] || command -v npm >/dev/null 2>&1 || missing+=(npm)

# The web page's music player, from the npm registry (package-lock.json
# pins it), installed beside the page's sources.
web_music() {
  local dir
  dir="$(dirname "$0")/../src/platform/web"
  [ -f "$dir/node_modules/chiptune3/libopenmpt.worklet.js" ] && return 0
  echo "vemo: installing the web page's music player (npm chiptune3)" >&2
  # Without it the page plays the show silently, and its test says so.
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) ||
    echo "vemo: could not install chiptune3; the web page will have no music" >&2
}

if [ ${#missing[@]} -eq 0 ]; then
  [ "$fresh_machine" -eq 1 ] || web_music
  exit 0
fi

echo "vemo: installing Debian packages: ${missing[*]}" >&2
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null; then
  sudo=(sudo)
else
  echo "deps.sh: installing needs root: run it as root, or install sudo" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# The arm64 libraries of the cross build come from Debian's multiarch.
if [[ " ${missing[*]} " == *":arm64 "* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo[@]}" dpkg --add-architecture arm64
fi
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
[ "$fresh_machine" -eq 1 ] || web_music
