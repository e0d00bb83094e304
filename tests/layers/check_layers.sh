#!/usr/bin/env bash
# The rooms of the source tree and what each may include. Prints every
# include that crosses a wall it should not, and fails if there is one.
#   - the show (src/main, src/display, src/formats, src/text, src/effects)
#     includes nothing but the C++ standard library and its own headers: no
#     POSIX, no SDL, no C header of any system;
#   - the display model (src/display) sees the platform through one door,
#     platform/display_port.h, and nothing of the show above it;
#   - the rest of the show reaches the platform only through the door and
#     the DOS services: platform/process.h, platform/file.h and the
#     launcher's file names, platform/launcher_files.h;
#   - the platform and the tools never include the show's headers, except a
#     platform's entry into the show (the web page's main).
# Tests and test programs (*_test.cpp, testkits) are outside these rules.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"
bad=0
say() { echo "$1"; bad=1; }

sources() {  # the product's sources under the given directories
  find "$@" -type f \( -name '*.cpp' -o -name '*.h' \) ! -name '*_test.cpp' ! -name '*testkit*' | sort
}

while IFS= read -r f; do
  room=$(echo "$f" | cut -d/ -f2)
  while IFS= read -r line; do
    case $line in
      *'#include <'*'.h>'*) say "$f: $line: the show includes no system header" ;;
      *'#include "platform/'*)
        header=$(echo "$line" | sed 's/.*"\(.*\)".*/\1/')
        if [ "$room" = display ]; then
          [ "$header" = platform/display_port.h ] || say "$f: $line: the display model's only door is platform/display_port.h"
        else
          case $header in
            platform/display_port.h | platform/process.h | platform/file.h | platform/launcher_files.h) ;;
            *) say "$f: $line: the show reaches the platform only through its doors" ;;
          esac
        fi ;;
      *'#include "'*)
        header=$(echo "$line" | sed 's/.*"\(.*\)".*/\1/')
        if [ "$room" = display ]; then
          case $header in display/*) ;; *) say "$f: $line: the display model sees nothing of the show above it" ;; esac
        fi ;;
    esac
  done < <(grep -E '^\s*#\s*include' "$f" || true)
done < <(sources src/main src/display src/formats src/text src/effects)

while IFS= read -r f; do
  case $f in src/platform/web/page_main.cpp) continue ;; esac
  while IFS= read -r line; do
    say "$f: $line: the platform and the tools never include the show"
  done < <(grep -E '^\s*#\s*include\s*"(main|display|formats|text|effects)/' "$f" || true)
done < <(sources src/platform tools)

if [ "$bad" -eq 0 ]; then echo "every include keeps to its room"; fi
exit "$bad"
