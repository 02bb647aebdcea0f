// The engine-wide Speex settings (their record and setters are part of the
// engine interface, engine/client/voip.h) and the Speex bit-stream walk.
#pragma once

#include "engine/client/voip.h"

// The generation of the settings: raised by a change whose changed word
// differs from the previous change's. Starts at 1.
int voip_speex_generation_get(void);

// Back to the defaults (generation 1, no change pending). For tests.
void voip_speex_config_reset(void);

// Playing time in ms of a Speex payload: 20 ms per narrowband frame found by
// walking the bit-stream (wideband layers are skipped). Never reads outside
// data[0..len).
int getSpeexFrameLen(const unsigned char* data, int len);
