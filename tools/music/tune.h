// The tune notation: a module written as text, the way a tracker shows it.
//
//   title "vemo"                  # the module's name, up to 20 characters
//   speed 6                       # ticks per row
//   bpm 130                       # a tick lasts 2.5 / bpm seconds
//   channels 8
//   instrument bass saw-bass volume 48 pan 112   # a name, a patch, its settings
//
//   track groove bass             # a track: rows for one channel, played
//     ( A-1 . A-2 . )*4 | F-1 ... #   with its default instrument
//
//   pattern verse 64              # a pattern: 64 rows, a track per channel
//     1 beat
//     3 groove +5                 # transposed five semitones up
//     4 melody >3 @bell v20       # three rows late, on the bell, at volume 20
//
//   order verse verse chorus      # the song; "restart 1" loops to the second
//
// A row of a track is one token: "." (nothing), a note "C-4" / "C#4", "off"
// (key off), or an instrument's name (a drum: that instrument on C-4),
// followed by any of "/@name" (another instrument), "/v40" (volume 0-64,
// decimal) and "/xEPP" (effect E, 0-9 or A-Z, with hex parameter PP).
// "token*N" repeats a token, "( ... )*N" a group; "|" is a bar line and is
// ignored. A track shorter than its pattern repeats to fill it. Lines that
// begin with blanks continue the track or pattern above; "#" starts a comment.
#pragma once

#include <stdexcept>
#include <string>

#include "music/xm.h"

namespace vemo::music {

// A mistake in a tune, with the line it is on: "theme.tune:12: no instrument 'bas'".
class TuneError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a tune into a module, synthesising its instruments. `source` names
// the text in messages.
XmModule parse_tune(const std::string& text, const std::string& source);

}  // namespace vemo::music
