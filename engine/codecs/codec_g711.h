// G.711 sample conversions used by the u-law and A-law adapters.
#pragma once

#include <cstdint>

// u-law: table driven (built once per process, thread-safe). The encoder never
// yields the all-zero code: 0x00 becomes 0x02.
uint8_t g711_ulaw_encode(int16_t sample);
int16_t g711_ulaw_decode(uint8_t code);

// A-law: computed per sample.
uint8_t g711_alaw_encode(int16_t sample);
int16_t g711_alaw_decode(uint8_t code);
