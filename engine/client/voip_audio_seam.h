// How the engine makes its audio driver. Tests may replace the maker.
#pragma once

struct voip_audio_driver_ops;

// Fills the driver record for an audio mode at a rate: 0, or non-zero when no
// driver could be made.
typedef int (*voip_audio_driver_maker)(voip_audio_driver_ops* driver, int audio_mode, int rate);

// Null restores the default: the file driver for mode 2, else PortAudio.
void voip_audio_driver_maker_set(voip_audio_driver_maker maker);
int voip_audio_driver_create(voip_audio_driver_ops* driver, int audio_mode, int rate);
