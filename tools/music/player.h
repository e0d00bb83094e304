// The resident music player, vemomuz.
//
// Started with a music file it starts the music in the background, looping,
// and returns at once, as a resident DOS player did: it forks a daemon that
// detaches from the terminal and plays through SDL audio (silently, without a
// word, when there is no audio device). Started without an argument it fades
// the music out, stops the daemon and returns.
//
// The daemon registers its pid in the device's player table, so that the host
// can stop it when a run is cut short, and it stops by itself as soon as its
// run has ended: when the host asks every process to stop, when the process
// that created the device is gone, or, with no device at all, when the
// process that started it is gone.
//
// In the virtual clock nothing plays live. The first call notes the music and
// the retrace at which it started; the second renders exactly the retraces
// between the two calls into the WAV file named by VEMO_AUDIO_OUT
// (platform::kAudioOutEnv, if set),
// after silence from retrace 0, so that the recorder can lay it under the
// video in sync.
#pragma once

#include <string>

namespace vemo::music {

// The first call. A music file that cannot be played is reported on stderr
// in one line; the status is 0 in every case, so the show still runs.
int start_music(const std::string& file);

// The second call: returns once no player of this run is left (or, in the
// virtual clock, once the WAV file is written). Status 0.
int stop_music();

}  // namespace vemo::music
