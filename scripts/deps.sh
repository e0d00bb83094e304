#!/usr/bin/env bash
# Installs the Debian packages that vemo needs to build, run and test.
# Uses apt-get as root and sudo apt-get otherwise; installs only what is missing.
set -euo pipefail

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
  ffmpeg                                       # video export and decoding checks
  xvfb xauth xdotool                           # window tests without a screen
  python3 python3-pil                          # Pillow as an independent PCX reader
  strace                                       # which files a run opens
  stress-ng                                    # load beside the tests that start processes (scripts/stress-tests.sh)
  clang libclang-rt-14-dev                     # libFuzzer harnesses
  xmp                                          # a second module player for checks
  libcli11-dev                                 # every program's command line
  help2man                                     # the manual pages, from each program's --help
  g++-aarch64-linux-gnu zlib1g-dev:arm64       # the show built for 64-bit ARM (scripts/cross-check.sh)
  emscripten nodejs                            # the show built for the web page
  chromium-headless-shell                      # the web page's test in a real browser
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm comes with some builds of node; Debian has it as a package of its own.
command -v npm >/dev/null 2>&1 || missing+=(npm)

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
  web_music
  exit 0
fi

echo "vemo: installing Debian packages: ${missing[*]}" >&2
if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
# The arm64 libraries of the cross build come from Debian's multiarch.
if [[ " ${missing[*]} " == *":arm64 "* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo[@]}" dpkg --add-architecture arm64
fi
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
web_music
