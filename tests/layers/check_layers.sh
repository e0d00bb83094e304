#!/usr/bin/env bash
# The rooms of the source tree and what each may include. Prints every
# include that crosses a wall it should not, and fails if there is one.
#   - the show (src/main, src/display, src/formats, src/text, src/effects)
#     includes nothing but the C++ standard library and its own headers: no
#     POSIX, no SDL, no C header of any system, no header of any library
#     (the standard library's headers have no extension);
#   - within the show the arrows run one way, main -> text -> effects ->
#     formats -> display: a room includes its own headers and those of the
#     rooms after it, and the pager and the effects end their actions with
#     show_title from main/title.h;
#   - the display model (src/display) sees the platform through one door,
#     platform/display_port.h, and nothing of the show above it;
#   - the rest of the show reaches the platform only through the door and
#     the DOS services: platform/process.h, platform/file.h and the
#     launcher's file names, platform/launcher_files.h;
#   - the platform and the tools never include the show's headers, except a
#     platform's entry into the show (the web page's main).
# An include is taken as the compiler takes it: with or without spaces,
# in quotes or angle brackets, and a path relative to the including file
# ("../platform/device.h") as the header it names under src/.
# Tests and test programs (*_test.cpp, testkits) are outside these rules.
#   check_layers.sh [ROOT]    (ROOT: the top of the tree; default this one)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"
bad=0
say() { echo "$1"; bad=1; }

sources() {  # the product's sources under the given directories
  find "$@" -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' -o -name '*.hh' \) \
    ! -name '*_test.cpp' ! -name '*testkit*' 2>/dev/null | sort
}

# The includes of a file, one a line: the kind (" or <), a tab, the name.
includes() {
  sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"])([^>"]+)[>"].*/\1\t\2/p' "$1"
}

# The header an include names in the tree, as a path under src/ (e.g.
# platform/device.h), or nothing when it names none of ours: a name beside
# the including file first, then one from src/.
resolve() {  # resolve FILE NAME
  local dir candidate
  dir=$(dirname "$1")
  for candidate in "$dir/$2" "src/$2"; do
    if [ -f "$candidate" ]; then
      candidate=$(realpath -m --relative-to=src "$candidate")
      case $candidate in ../*) return ;; esac
      echo "$candidate"
      return
    fi
  done
}

rank() {  # where a room of the show stands on the one-way arrows
  case $1 in main) echo 4 ;; text) echo 3 ;; effects) echo 2 ;; formats) echo 1 ;; display) echo 0 ;; *) echo -1 ;; esac
}

while IFS= read -r f; do
  room=$(echo "$f" | cut -d/ -f2)
  while IFS=$'\t' read -r kind name; do
    line="#include $kind$name$([ "$kind" = '"' ] && echo '"' || echo '>')"
    header=$(resolve "$f" "$name")
    if [ -z "$header" ]; then
      # Not one of ours: only the standard library, whose headers have no
      # extension, is allowed.
      case $name in
        *.*) say "$f: $line: the show includes no system or library header" ;;
        */*) say "$f: $line: the show includes no system or library header" ;;
      esac
      continue
    fi
    to=${header%%/*}
    case $to in
      platform)
        if [ "$room" = display ]; then
          [ "$header" = platform/display_port.h ] || say "$f: $line: the display model's only door is platform/display_port.h"
        else
          case $header in
            platform/display_port.h | platform/process.h | platform/file.h | platform/launcher_files.h) ;;
            *) say "$f: $line: the show reaches the platform only through its doors" ;;
          esac
        fi ;;
      main | text | effects | formats | display)
        if [ "$room" = display ] && [ "$to" != display ]; then
          say "$f: $line: the display model sees nothing of the show above it"
        elif [ "$(rank "$to")" -gt "$(rank "$room")" ] && [ "$header" != main/title.h ]; then
          say "$f: $line: within the show the arrows run main -> text -> effects -> formats -> display"
        fi ;;
      *) say "$f: $line: the show includes nothing outside the show and its doors" ;;
    esac
  done < <(includes "$f")
done < <(sources src/main src/display src/formats src/text src/effects)

while IFS= read -r f; do
  case $f in src/platform/web/page_main.cpp) continue ;; esac
  while IFS=$'\t' read -r kind name; do
    header=$(resolve "$f" "$name")
    case ${header%%/*} in
      main | display | formats | text | effects)
        say "$f: #include $kind$name$([ "$kind" = '"' ] && echo '"' || echo '>'): the platform and the tools never include the show" ;;
    esac
  done < <(includes "$f")
done < <(sources src/platform tools)

if [ "$bad" -eq 0 ]; then echo "every include keeps to its room"; fi
exit "$bad"
