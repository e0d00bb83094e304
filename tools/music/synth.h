// The instruments of our music, synthesised from nothing but arithmetic: no
// recorded sound goes into the module. Each patch is a sample (a looped
// waveform for sustained sounds, a decaying one-shot for bells and drums)
// with the volume envelope and vibrato that make it play like an instrument.
//
// Every pitched sample is tuned so that note C-4 sounds C-4 (261.63 Hz).
// Sustained waveforms repeat every 128 samples, so their loops join without
// a click; their natural rate is 128 x 261.63 Hz and the sample's relative
// note and finetune say so to the player. Noise comes from a fixed generator,
// so the same sources always give the same module.
#pragma once

#include <string>
#include <vector>

#include "music/xm.h"

namespace vemo::music {

// The names of the patches, in a fixed order.
const std::vector<std::string>& patch_names();

// The instrument of a patch, named after it; throws std::invalid_argument
// for a name that is not in patch_names().
XmInstrument make_patch(const std::string& name);

// The relative note and finetune that make a sample recorded at `rate`
// samples a second play at its own pitch on note C-4.
void tune_sample(XmSample& sample, double rate);

}  // namespace vemo::music
