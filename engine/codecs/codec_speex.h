// The engine-wide Speex settings and the Speex bit-stream walk.
#pragma once

// Bits of voip_speex_config::changed: which fields a record means to set.
enum {
    VOIP_SPEEX_BITRATE_MODE = 0x01,
    VOIP_SPEEX_BITRATE = 0x04,
    VOIP_SPEEX_QUALITY = 0x08,
    VOIP_SPEEX_DECODE_ENHANCE = 0x10,
    VOIP_SPEEX_COMPLEXITY = 0x20,
    VOIP_SPEEX_VAD = 0x40,
    VOIP_SPEEX_DTX = 0x80,
    VOIP_SPEEX_REDUNDANCY = 0x100,
};

// Bitrate modes.
enum {
    VOIP_SPEEX_CBR = 1,
    VOIP_SPEEX_ABR = 2,
    VOIP_SPEEX_VBR = 3,
};

// Apply levels of voip_speex_config_set.
enum {
    VOIP_SPEEX_APPLY_RECONFIGURE = 1,  // existing adapters reconfigure
    VOIP_SPEEX_APPLY_RECREATE = 2,     // existing adapters rebuild their codec
};

struct voip_speex_config {
    int changed;         // VOIP_SPEEX_* bits; engine default 0xED
    int decode_enhance;  // 0/1, default 1
    float quality;       // default 5.0
    int bitrate;         // bits per second, default 25000
    int bitrate_mode;    // VOIP_SPEEX_CBR/ABR/VBR, default CBR
    int complexity;      // default 3
    int vad;             // 0/1, default 1
    int dtx;             // 0/1, default 0
    int redundancy;      // percent of expected loss (PLC tuning), default 50
};

// Under the engine lock: copies every field whose bit is in config->changed
// into the engine's record and adds the bits to its changed word. Level 1 or
// 2 makes every existing Speex adapter apply the change at its next encode or
// decode (1: reconfigure, 2: rebuild); other levels only change the record,
// which new adapters start from.
void voip_speex_config_set(const voip_speex_config* config, int level);

// A copy of the engine's record.
void voip_speex_config_get(voip_speex_config* config);

// The generation of the settings: raised by a change whose changed word
// differs from the previous change's. Starts at 1.
int voip_speex_generation_get(void);

// Back to the defaults (generation 1, no change pending). For tests.
void voip_speex_config_reset(void);

// Playing time in ms of a Speex payload: 20 ms per narrowband frame found by
// walking the bit-stream (wideband layers are skipped). Never reads outside
// data[0..len).
int getSpeexFrameLen(const unsigned char* data, int len);
