// Internal: the audio hook slots and the input processor, as the driver
// uses them.
#pragma once

#include "engine/audio/voip_audio_driver.h"

// Hands the block to the hook of the slot, if one is set.
void voip_audio_hook_offer(int slot, const short* samples, int count, int rate);

// Runs the input processor: the one set, else the engine's preprocessor
// (made at the first call). 0, or -1 when the preprocessor could not be made.
int voip_audio_input_process(const short* mic, const short* played, int count, short* out,
                             int rate);
