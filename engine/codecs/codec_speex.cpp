// Speex adapter (libspeex) and the engine-wide Speex settings.
//
// Every payload carries all the whole encoder frames of one block followed by
// the terminator code 15. A settings change reaches each existing adapter at
// its next encode or decode: every adapter keeps the serial of the change it
// last applied, so the encoder and the decoder of a call (and every other
// call) each pick the change up.
#include "engine/codecs/codec_speex.h"

#include "engine/client/voip_internal.h"
#include "engine/codecs/codec_adapter.h"

#include <speex/speex.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ---------------------------------------------------------------------------
// Engine settings (touched under the engine lock)

const voip_speex_config kDefaults = {0xED, 1, 5.0f, 25000, VOIP_SPEEX_CBR, 3, 1, 0, 50};

// One record for every adapter. Its changed word only gathers bits between resets, so Configure
// called with it applies each setting specified so far.
voip_speex_config gConfig = kDefaults;
int gLastMask = 0xED;          // changed word of the last change
int gGeneration = 1;           // raised when a change's word differs from the last one's
unsigned gSerial = 0;          // every change
unsigned gReconfigSerial = 0;  // the last change at level 1
unsigned gRecreateSerial = 0;  // the last change at level 2

// ---------------------------------------------------------------------------
// The adapter

struct SpeexSide {
    void* state;
    // Initialised only once state exists, which is why FreeSide destroys it under the state test.
    SpeexBits bits;
    int frame;
};

struct SpeexAdapter {
    voip_codec_adapter base;  // first: the record the engine sees
    int rate;
    int generation;   // generation of the settings last applied
    unsigned serial;  // the last change applied
};

// Valid because base is the first member, so both pointers hold the same address; Destroy depends
// on that when it frees the record.
SpeexAdapter* Of(voip_codec_adapter* c) { return reinterpret_cast<SpeexAdapter*>(c); }
SpeexSide* Enc(voip_codec_adapter* c) { return static_cast<SpeexSide*>(c->encstate); }
SpeexSide* Dec(voip_codec_adapter* c) { return static_cast<SpeexSide*>(c->decstate); }

void FreeSide(SpeexSide* s, bool encoder) {
    if (!s) return;
    if (s->state) {
        if (encoder)
            speex_encoder_destroy(s->state);
        else
            speex_decoder_destroy(s->state);
        speex_bits_destroy(&s->bits);
    }
    free(s);
}

// Nulls the pointers so that a later Destroy cannot free a side twice, and so that Encode and
// Decode return -1 while there is no state.
void FreeStates(voip_codec_adapter* c) {
    FreeSide(Enc(c), true);
    FreeSide(Dec(c), false);
    c->encstate = nullptr;
    c->decstate = nullptr;
}

// Pushes the fields selected by bits from gConfig into the libspeex states, so both sides must
// exist. Passing gLastMask applies one change; passing gConfig.changed applies everything.
void Configure(SpeexAdapter* a, int bits, int generation) {
    void* enc = Enc(&a->base)->state;
    void* dec = Dec(&a->base)->state;
    a->generation = generation;
    const voip_speex_config& cfg = gConfig;
    // Tests the gathered word and not bits, so a change that leaves the mode out still applies
    // under the mode set earlier.
    if (!(cfg.changed & VOIP_SPEEX_BITRATE_MODE)) {
        printf("ERRORcodec config: bitrate mode has not yet been specified. Please correct your code\n");
        return;
    }
    bool modeChanged = (bits & VOIP_SPEEX_BITRATE_MODE) != 0;
    if (modeChanged) printf("\t Bitrate mode been changed, updating related parameters\n");
    // Each mode sends bitrate and quality through its own controls, so a new mode needs both sent
    // again even if their own bits are clear.
    bool setBitrate = modeChanged || (bits & VOIP_SPEEX_BITRATE);
    bool setQuality = modeChanged || (bits & VOIP_SPEEX_QUALITY);
    int off = 0, on = 1;
    int bitrate = cfg.bitrate;
    // CBR and ABR take a whole-number quality, so 7.9 becomes 7; VBR gets the float.
    int quality = static_cast<int>(cfg.quality);
    float vbrQuality = cfg.quality;
    switch (cfg.bitrate_mode) {
    case VOIP_SPEEX_CBR:
        printf("\t bitrate mode = %s\n", "CBR");
        if (modeChanged) speex_encoder_ctl(enc, SPEEX_SET_VBR, &off);
        if (setBitrate) {
            speex_encoder_ctl(enc, SPEEX_SET_BITRATE, &bitrate);
            printf("\t CBR bitrate = %d\n", bitrate);
        }
        if (setQuality) {
            speex_encoder_ctl(enc, SPEEX_SET_QUALITY, &quality);
            printf("\t CBR quality = %d\n", quality);
        }
        break;
    case VOIP_SPEEX_ABR:
        printf("\t bitrate mode = %s\n", "ABR");
        // Has to come before SPEEX_SET_ABR, which turns VBR on inside libspeex; the other order
        // would switch it off again.
        if (modeChanged) speex_encoder_ctl(enc, SPEEX_SET_VBR, &off);
        if (setBitrate) {
            speex_encoder_ctl(enc, SPEEX_SET_ABR, &bitrate);
            printf("\t ABR bitrate = %d\n", bitrate);
        }
        if (setQuality) {
            speex_encoder_ctl(enc, SPEEX_SET_QUALITY, &quality);
            printf("\t ABR quality = %d\n", quality);
        }
        break;
    case VOIP_SPEEX_VBR:
        printf("\t bitrate mode = %s\n", "VBR");
        if (modeChanged) speex_encoder_ctl(enc, SPEEX_SET_VBR, &on);
        if (setBitrate) {
            speex_encoder_ctl(enc, SPEEX_SET_VBR_MAX_BITRATE, &bitrate);
            printf("\t VBR max bitrate = %d\n", bitrate);
        }
        if (setQuality) {
            speex_encoder_ctl(enc, SPEEX_SET_VBR_QUALITY, &vbrQuality);
            printf("\t VBR quality = %.2f\n", vbrQuality);
        }
        break;
    default:
        printf("WARNING: \t unknown bitrate mode, codec config will be inconsistent\n");
        break;
    }
    if (bits & VOIP_SPEEX_DECODE_ENHANCE) {
        int v = cfg.decode_enhance ? 1 : 0;
        speex_decoder_ctl(dec, SPEEX_SET_ENH, &v);
        printf("\t decode enhance = %d\n", v);
    }
    if (bits & VOIP_SPEEX_COMPLEXITY) {
        int v = cfg.complexity;
        speex_encoder_ctl(enc, SPEEX_SET_COMPLEXITY, &v);
        printf("\t complexity = %d\n", v);
    }
    if (bits & VOIP_SPEEX_VAD) {
        int v = cfg.vad ? 1 : 0;
        speex_encoder_ctl(enc, SPEEX_SET_VAD, &v);
        printf("\t VAD = %d\n", v);
    }
    if (bits & VOIP_SPEEX_DTX) {
        int v = cfg.dtx ? 1 : 0;
        speex_encoder_ctl(enc, SPEEX_SET_DTX, &v);
        printf("\t DTX = %d\n", v);
    }
    if (bits & VOIP_SPEEX_REDUNDANCY) {
        int v = cfg.redundancy;
        // libspeex reads this as the expected packet loss in percent.
        speex_encoder_ctl(enc, SPEEX_SET_PLC_TUNING, &v);
        printf("\t data redundancy(%%) = %d\n", v);
    }
}

bool NewSide(voip_codec_adapter* c, bool encoder, const SpeexMode* mode, int rate) {
    SpeexSide* s = static_cast<SpeexSide*>(calloc(1, sizeof(SpeexSide)));
    if (!s) return false;
    // The side is stored in the adapter before its state is created, so after a false return
    // FreeStates can still find and free it.
    if (encoder)
        c->encstate = s;
    else
        c->decstate = s;
    s->state = encoder ? speex_encoder_init(mode) : speex_decoder_init(mode);
    if (!s->state) return false;
    speex_bits_init(&s->bits);
    int frame = 0;
    if (encoder)
        speex_encoder_ctl(s->state, SPEEX_GET_FRAME_SIZE, &frame);
    else
        speex_decoder_ctl(s->state, SPEEX_GET_FRAME_SIZE, &frame);
    // Keeps the size positive, since Encode divides by it. Both fallbacks last 20 ms, at 16 kHz
    // and at 8 kHz.
    if (frame <= 0) frame = rate == 16000 ? 320 : 160;
    s->frame = frame;
    return true;
}

// Builds the codec from the whole current settings; false when it cannot.
bool InitStates(SpeexAdapter* a) {
    voip_codec_adapter* c = &a->base;
    FreeStates(c);
    a->generation = 0;
    printf("initializing speex codec:\n");
    bool wide = a->rate == 16000;
    printf(wide ? "\t codec type: WIDEBAND\n" : "\t codec type: NARROWBAND\n");
    const SpeexMode* mode = speex_lib_get_mode(wide ? SPEEX_MODEID_WB : SPEEX_MODEID_NB);
    if (!mode || !NewSide(c, true, mode, a->rate) || !NewSide(c, false, mode, a->rate)) {
        FreeStates(c);
        return false;
    }
    // Needs both sides in place. New states start from libspeex's own defaults, so the whole
    // gathered word is applied, and taking gSerial next marks every earlier change as done.
    Configure(a, gConfig.changed, gGeneration);
    a->serial = gSerial;
    int frame = 160;
    if (Enc(c)->frame > frame) frame = Enc(c)->frame;
    if (Dec(c)->frame > frame) frame = Dec(c)->frame;
    c->minimum_frame = frame;
    return true;
}

// Applies the settings changes made since this adapter last looked.
void ApplyPending(SpeexAdapter* a) {
    if (a->serial == gSerial) return;
    // Tested before the reconfigure case because a rebuild applies the full settings and so covers
    // any missed reconfigure. If it fails, the states are null and the serial stays behind, so the
    // next encode or decode tries again.
    if (gRecreateSerial > a->serial) {
        InitStates(a);
        return;
    }
    if (gReconfigSerial > a->serial) {
        // The last change's word covers everything missed when only one change
        // was missed, or when none of the missed ones changed the word.
        if (a->serial + 1 == gSerial || a->generation == gGeneration) {
            // For an adapter at serial 3 with gSerial at 5, this branch is taken only if both
            // missed changes had the same word as change 3; otherwise everything is reapplied.
            Configure(a, gLastMask, gGeneration);
        } else {
            printf("speex update config: a previous reconfig was missed, reconfiguring all\n");
            Configure(a, gConfig.changed, gGeneration);
        }
        a->serial = gSerial;
    }
    // Changes at other levels reach only new adapters.
}

// Packs all whole frames of the input into one payload: 500 samples at 160 per frame give three
// frames and leave inlen 20.
int Encode(voip_codec_adapter* c, int* inlen, const short* in, int* outlen, unsigned char* out) {
    SpeexAdapter* a = Of(c);
    ApplyPending(a);
    SpeexSide* e = Enc(c);
    if (!e || !e->state) return -1;
    int frames = *inlen / e->frame;
    if (frames <= 0) return 0;
    speex_bits_reset(&e->bits);
    spx_int16_t frame[640];
    if (e->frame > 640) return -1;
    for (int i = 0; i < frames; ++i) {
        memcpy(frame, in + i * e->frame, sizeof(spx_int16_t) * e->frame);
        speex_encode_int(e->state, frame, &e->bits);
    }
    // These five bits are what make speex_decode_int return -1 in Decode. They go in once per
    // payload, after the last frame.
    speex_bits_pack(&e->bits, 15, 5);
    int room = *outlen > 0 ? *outlen : 0;
    int written = speex_bits_write(&e->bits, reinterpret_cast<char*>(out), room);
    *inlen -= frames * e->frame;
    *outlen -= written;
    return 0;
}

int Decode(voip_codec_adapter* c, int* inlen, const unsigned char* in, int* outlen, short* out) {
    SpeexAdapter* a = Of(c);
    ApplyPending(a);
    SpeexSide* d = Dec(c);
    if (!d || !d->state) return -1;
    if (*inlen <= 0) {
        fprintf(stderr, "Speex Interpolate\n");
        // Never conceal into a buffer too small for a whole frame.
        if (*outlen >= d->frame) {
            speex_decode_int(d->state, nullptr, out);
            *outlen -= d->frame;
        }
        return 0;
    }
    // Replaces whatever the last payload left in the bit buffer. The payload counts as consumed
    // even if out fills up before its last frame.
    speex_bits_read_from(&d->bits, reinterpret_cast<const char*>(in), *inlen);
    *inlen = 0;
    while (speex_bits_remaining(&d->bits) > 0 && *outlen >= d->frame) {
        int r = speex_decode_int(d->state, &d->bits, out);
        if (r == -1) {
            // A terminator: stop unless a further chunk starts at the next byte.
            int toBoundary = speex_bits_remaining(&d->bits) % 8;
            // The terminator takes 5 bits. Starting on a byte boundary it leaves 3 in that byte,
            // too few for another frame header, so decoding stops. With 5 or more left it ran over
            // into a new byte, and the rest of that byte is skipped to reach the next chunk.
            if (toBoundary < 5) break;
            speex_bits_advance(&d->bits, toBoundary);
            continue;
        }
        // Any other code, such as libspeex's -2 for a corrupt stream, ends the payload, but the
        // frames already in out are kept and the call still returns 0.
        if (r != 0) {
            fprintf(stderr, "decode_int returned non-zero => %d\n", r);
            break;
        }
        out += d->frame;
        *outlen -= d->frame;
    }
    return 0;
}

void Destroy(voip_codec_adapter* c) {
    if (!c) return;
    FreeStates(c);
    free(Of(c));
}

}  // namespace

// Only 16000 selects wideband; any other rate gets narrowband. The shared settings are read here
// without locking, so the engine lock must already be held, as for encode and decode.
voip_codec_adapter* codec_adapter_speex_new(int sample_rate) {
    SpeexAdapter* a = static_cast<SpeexAdapter*>(calloc(1, sizeof(SpeexAdapter)));
    if (!a) {
        printf("ERRORCould not create speex codec adapter\n");
        return nullptr;
    }
    voip_codec_adapter* c = &a->base;
    snprintf(c->name, sizeof c->name, "speex");
    c->format = 512;
    c->encode = Encode;
    c->decode = Decode;
    c->destroy = Destroy;
    a->rate = sample_rate;
    if (!InitStates(a)) {
        Destroy(c);
        printf("ERRORCould not create speex codec adapter\n");
        return nullptr;
    }
    return c;
}

// Copies the fields marked in changed and leaves the rest. No adapter is touched here: the serials
// raised below make ApplyPending act at each one's next call.
void voip_speex_config_set(const voip_speex_config* config, int level) {
    if (!config) return;
    VoipLockGuard lock(voip_engine_mutex());
    int bits = config->changed;
    if (bits & VOIP_SPEEX_DECODE_ENHANCE) gConfig.decode_enhance = config->decode_enhance;
    if (bits & VOIP_SPEEX_QUALITY) gConfig.quality = config->quality;
    if (bits & VOIP_SPEEX_BITRATE) gConfig.bitrate = config->bitrate;
    if (bits & VOIP_SPEEX_BITRATE_MODE) gConfig.bitrate_mode = config->bitrate_mode;
    if (bits & VOIP_SPEEX_COMPLEXITY) gConfig.complexity = config->complexity;
    if (bits & VOIP_SPEEX_VAD) gConfig.vad = config->vad;
    if (bits & VOIP_SPEEX_DTX) gConfig.dtx = config->dtx;
    if (bits & VOIP_SPEEX_REDUNDANCY) gConfig.redundancy = config->redundancy;
    // Must compare before gLastMask is overwritten. From a reset, the words 1, 1, 2 take the
    // generation to 2, 2 and 3.
    if (bits != gLastMask) ++gGeneration;
    gLastMask = bits;
    gConfig.changed |= bits;
    // Raised first, so the level's serial holds this change's own number and is greater than that
    // of an adapter that has not applied it.
    ++gSerial;
    if (level == VOIP_SPEEX_APPLY_RECREATE)
        gRecreateSerial = gSerial;
    else if (level == VOIP_SPEEX_APPLY_RECONFIGURE)
        gReconfigSerial = gSerial;
}

void voip_speex_config_get(voip_speex_config* config) {
    if (!config) return;
    VoipLockGuard lock(voip_engine_mutex());
    *config = gConfig;
}

int voip_speex_generation_get(void) {
    VoipLockGuard lock(voip_engine_mutex());
    return gGeneration;
}

void voip_speex_config_reset(void) {
    VoipLockGuard lock(voip_engine_mutex());
    gConfig = kDefaults;
    gLastMask = 0xED;
    gGeneration = 1;
    gSerial = gReconfigSerial = gRecreateSerial = 0;
}
