#!/usr/bin/env bash
# The check of the rooms finds each way an include can cross a wall: a
# small tree of the same rooms is made for each case, with one include
# added, and the check must fail naming it (or pass, where the include is
# allowed).
set -euo pipefail
check="$(cd "$(dirname "$0")" && pwd)/check_layers.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

make_tree() {  # a clean tree of the rooms, each with a header of its own
  rm -rf "$work/tree"
  mkdir -p "$work/tree"/src/{main,display,formats,text,effects,platform} "$work/tree/tools/kit"
  cd "$work/tree"
  for h in main/title.h main/show.h display/vga.h formats/pcx.h text/pager.h effects/dot_field.h \
           platform/display_port.h platform/process.h platform/file.h platform/device.h platform/retrace.h; do
    echo '#pragma once' >"src/$h"
  done
  printf '#include "display/vga.h"\n#include <cstdio>\n' >src/formats/pcx.cpp
  printf '#include "formats/pcx.h"\n#include "main/title.h"\n#include "platform/file.h"\n' >src/effects/dot_field.cpp
  printf '#include "platform/device.h"\n#include <unistd.h>\n' >src/platform/console.cpp
  printf '#include "kit.h"\n#include "platform/retrace.h"\n#include <png.h>\n' >tools/kit/kit.cpp
  echo '#pragma once' >tools/kit/kit.h
}

case_() {  # case_ WHAT FILE LINE STATUS EXPECTED-TEXT
  local what=$1 file=$2 line=$3 status=$4 expected=$5 out rc=0
  make_tree
  printf '%s\n' "$line" >>"$file"
  out=$(bash "$check" "$work/tree" 2>&1) || rc=$?
  if [ "$rc" != "$status" ] || [[ $out != *"$expected"* ]]; then
    echo "FAILED: $what: status $rc (want $status), said:"
    echo "$out" | sed 's/^/    /'
    failed=1
  else
    echo "ok: $what"
  fi
}

case_ "a clean tree" src/main/show.h '' 0 "every include keeps to its room"
case_ "a path up to the platform" src/main/intro.cpp '#include "../platform/device.h"' 1 \
  'src/main/intro.cpp: #include "../platform/device.h": the show reaches the platform only through its doors'
case_ "a system header without a space" src/main/intro.cpp '#include<unistd.h>' 1 \
  'src/main/intro.cpp: #include <unistd.h>: the show includes no system or library header'
case_ "spaces around the hash" src/text/pager.cpp '  #  include   "platform/retrace.h"' 1 \
  'the show reaches the platform only through its doors'
case_ "a library header of another extension" src/text/pager.cpp '#include <boost/thing.hpp>' 1 \
  'src/text/pager.cpp: #include <boost/thing.hpp>: the show includes no system or library header'
case_ "a header of the show named .hpp" src/effects/blobs.hpp '#include <SDL.h>' 1 \
  'src/effects/blobs.hpp: #include <SDL.h>: the show includes no system or library header'
case_ "the platform up into the show" src/platform/console.cpp '#include "../main/title.h"' 1 \
  'src/platform/console.cpp: #include "../main/title.h": the platform and the tools never include the show'
case_ "a tool naming the show in brackets" tools/kit/kit.cpp '#include <formats/pcx.h>' 1 \
  'tools/kit/kit.cpp: #include <formats/pcx.h>: the platform and the tools never include the show'
case_ "an arrow against the flow" src/formats/pcx.cpp '#include "text/pager.h"' 1 \
  'src/formats/pcx.cpp: #include "text/pager.h": within the show the arrows run main -> text -> effects -> formats -> display'
case_ "the display model up into the show" src/display/vga.cpp '#include "formats/pcx.h"' 1 \
  'the display model sees nothing of the show above it'
case_ "the display model past its door" src/display/vga.cpp '#include "platform/device.h"' 1 \
  "the display model's only door is platform/display_port.h"
case_ "the pager ends its actions with the title" src/text/pager.cpp '#include "main/title.h"' 0 \
  "every include keeps to its room"
case_ "an arrow with the flow, by a relative path" src/text/pager.cpp '#include "../effects/dot_field.h"' 0 \
  "every include keeps to its room"
exit "$failed"
