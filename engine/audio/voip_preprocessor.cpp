// The microphone preprocessor (speexdsp echo canceller and preprocessor, a
// bass shelf and a peak-normalising gain control) and the engine's settings.
#include "engine/audio/voip_preprocessor.h"

#include "engine/client/voip_internal.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

// One preprocessor instance, single channel. It owns echo, pre and scratch, all released in
// voip_preprocessor_destroy. The memory comes from calloc, so every field starts at zero and a
// half-built instance can be destroyed.
struct voip_preprocessor_state {
    int frame_size;
    int rate;
    // The flags applied last. Reconfiguring compares the new echo flag with this value, and
    // voip_preprocessor reads it on each frame to pick the steps to run.
    int flags;
    SpeexEchoState* echo;
    SpeexPreprocessState* pre;
    // 0 selects CustomGain; any other value selects the Speex gain control. The two are kept from
    // running together.
    int agc_type;
    float b0, b1, b2, a0, a1, a2;
    // The shelf's last two inputs and outputs, carried from frame to frame so that block borders
    // make no clicks.
    float x1, x2, y1, y2;
    short* scratch;  // one frame, for echo cancellation in place
};

namespace {

// The custom gain control's values: engine-wide, 0 until configured.
int gClipThreshold = 0;
// Kept with its fraction here, but CustomGain truncates it: 10.9 limits the gain to 10.
float gMaxGain = 0;
int gTargetTop = 0;
int gTargetBottom = 0;
int gTargetMiddle = 0;

// gMask below is initialised from this record, so the record must stay defined first.
voip_preprocessor_config gConfig = voip_preprocessor_config_default();
int gMask = gConfig.mask;
int gPendingFlags = 0;  // 1: flags set since the preprocessor last took them
voip_preprocessor_state* gEngine = nullptr;

// Wrapped so that the pair has named defaults to fall back to when an override is null or the
// engine is reset.
double DefaultVolumeGet() { return voip_input_volume_get(); }
int DefaultVolumeSet(double v) { return voip_input_volume_set(v); }
voip_pp_volume_get gVolumeGet = DefaultVolumeGet;
voip_pp_volume_set gVolumeSet = DefaultVolumeSet;

// Truncation toward zero that stays defined for any float.
int TruncInt(double v) {
    // NaN is the only value unequal to itself. It has to be caught first, because both range tests
    // below are false for it and the cast would be undefined.
    if (!(v == v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

// Computes second-order low-shelf coefficients, left unnormalised: BassRun divides by a0. With A =
// 10^(gainDb/40) the gain at 0 Hz is A squared, so 20 dB gives A = 3.162 and a tenfold boost of
// the lowest frequencies. Each call also clears the filter's history.
void BassSet(voip_preprocessor_state* p, double freq, double gainDb) {
    p->x1 = p->x2 = p->y1 = p->y2 = 0;
    // Zero gain becomes an exact pass-through (y = x / 1) instead of rounded coefficients that
    // nearly cancel.
    if (gainDb == 0) {
        p->b0 = p->a0 = 1;
        p->b1 = p->b2 = p->a1 = p->a2 = 0;
        return;
    }
    double w = 2 * 3.14159265358979323846 * freq / p->rate;
    double A = pow(10.0, gainDb / 40);
    double cs = cos(w);
    // The root simplifies to sqrt(2A), which is a shelf slope of 1.
    double bs = sqrt(A * A + 1 - (A - 1) * (A - 1)) * sin(w);
    p->b0 = static_cast<float>(A * ((A + 1) - (A - 1) * cs + bs));
    p->b1 = static_cast<float>(2 * A * ((A - 1) - (A + 1) * cs));
    p->b2 = static_cast<float>(A * ((A + 1) - (A - 1) * cs - bs));
    p->a0 = static_cast<float>((A + 1) + (A - 1) * cs + bs);
    p->a1 = static_cast<float>(-2 * ((A - 1) + (A + 1) * cs));
    p->a2 = static_cast<float>((A + 1) + (A - 1) * cs - bs);
}

void BassRun(voip_preprocessor_state* p, short* s, int n) {
    for (int i = 0; i < n; ++i) {
        float x = s[i];
        float y = (p->b0 * x + p->b1 * p->x1 + p->b2 * p->x2 - p->a1 * p->y1 - p->a2 * p->y2) / p->a0;
        p->x2 = p->x1;
        p->x1 = x;
        p->y2 = p->y1;
        // The history keeps the unclamped output, so clipping a sample does not distort the
        // filter's later results.
        p->y1 = y;
        if (y > 32767) y = 32767;
        if (y < -32767) y = -32767;
        // NaN passes both clamps untouched, since its comparisons are false, so it is replaced
        // before the cast to short.
        if (!(y == y)) y = 0;
        s[i] = static_cast<short>(y);
    }
}

// Scales one frame so that its peak lands on gTargetMiddle, with the gain limited by gMaxGain.
// With a middle of 20000 and a limit of 10, a peak of 1000 asks for 20 and gets 10, ending at
// 10000. Frames whose peak lies between bottom and top, both included, stay as they are. The gain
// is computed afresh for each frame, with no smoothing between frames.
void CustomGain(short* s, int n) {
    int peak = 0;
    for (int i = 0; i < n; ++i) {
        // Held in an int because the magnitude of -32768 does not fit in a short.
        int a = s[i] < 0 ? -s[i] : s[i];
        if (a > peak) peak = a;
    }
    // A clipped recording cannot be repaired by scaling, so the input volume itself goes down, by
    // 0.1 per clipping frame and only while above 0.7. At or below that the same value is written
    // back.
    if (peak >= gClipThreshold) {
        double v = gVolumeGet();
        if (v > 0.7) v -= 0.1;
        gVolumeSet(v);
    }
    if (peak < gTargetBottom || peak > gTargetTop) {
        // A silent frame has no usable ratio. Infinity always falls to the limit below, and the
        // limit is finite, so the product with zero samples is 0 and not NaN.
        double factor = peak ? static_cast<double>(gTargetMiddle) / peak
                             : std::numeric_limits<double>::infinity();
        double limit = TruncInt(gMaxGain);
        if (factor > limit) factor = limit;
        for (int i = 0; i < n; ++i) {
            double y = s[i] * factor;
            if (y > 32767) y = 32767;
            if (y < -32768) y = -32768;
            s[i] = static_cast<short>(y);
        }
    }
}

// Speex reads integer settings through a pointer to a 32-bit value, hence the local copy. Settings
// it reads as float must go through CtlFloat, or the bits would be misread.
void Ctl(voip_preprocessor_state* p, int request, int value) {
    spx_int32_t v = value;
    speex_preprocess_ctl(p->pre, request, &v);
}

void CtlFloat(voip_preprocessor_state* p, int request, float value) {
    speex_preprocess_ctl(p->pre, request, &value);
}

// Makes the engine's preprocessor when there is none; aborts when it cannot.
voip_preprocessor_state* EnsureEngine(int rate, const char* failure) {
    // Frame size, echo state and Speex state are all tied to the rate, so a new rate means a new
    // preprocessor. Callers hold the engine mutex.
    if (gEngine && gEngine->rate != rate) {
        voip_preprocessor_destroy(gEngine);
        gEngine = nullptr;
    }
    if (!gEngine) {
        // 40 ms of samples: 48000 Hz gives 1920. A rate below 25 gives 0, which
        // voip_preprocessor_create rejects.
        gEngine = voip_preprocessor_create(rate * 40 / 1000, rate);
        if (!gEngine) {
            // A null failure text asks for a null return instead of an abort;
            // voip_preprocessor_input uses this and reports -1.
            if (failure) {
                fprintf(stderr, "%s", failure);
                abort();
            }
            return nullptr;
        }
        // A new instance knows no settings, so it gets the whole record under the accumulated
        // mask. That covers pending flags too, since setting them adds their bit to gMask, and so
        // the pending mark can be cleared.
        voip_preprocessor_reconfigure(gEngine, &gConfig, gMask);
        gPendingFlags = 0;
    }
    return gEngine;
}

}  // namespace

voip_preprocessor_config voip_preprocessor_config_default(void) {
    voip_preprocessor_config c;
    // Fields not assigned below read as 0.
    memset(&c, 0, sizeof c);
    c.flags = 7;
    c.agc_type = 1;
    c.agc_level = 29490;
    c.max_gain = 150.0f;
    // Top and bottom are equal, so with these values the custom gain control rescales every frame
    // whose peak is not exactly 29490, about 90 percent of full scale.
    c.target_top = 29490;
    c.target_bottom = 29490;
    c.clip_threshold = 32765;
    c.mask = 0x9D01;
    return c;
}

voip_preprocessor_state* voip_preprocessor_create(int frame_size, int sample_rate) {
    if (frame_size <= 0 || sample_rate <= 0) return nullptr;
    voip_preprocessor_state* p =
        static_cast<voip_preprocessor_state*>(calloc(1, sizeof(voip_preprocessor_state)));
    if (!p) return nullptr;
    p->frame_size = frame_size;
    p->rate = sample_rate;
    p->scratch = static_cast<short*>(calloc(static_cast<size_t>(frame_size), sizeof(short)));
    // The echo tail covers 27 frames: with 40 ms frames that is 1080 ms of delayed sound the
    // canceller can model.
    p->echo = speex_echo_state_init(frame_size, 27 * frame_size);
    p->pre = speex_preprocess_state_init(frame_size, sample_rate);
    // The destroy function skips null members, so it can clean up whichever allocations succeeded.
    if (!p->scratch || !p->echo || !p->pre) {
        voip_preprocessor_destroy(p);
        return nullptr;
    }
    spx_int32_t rate = sample_rate;
    // The init call above takes only lengths in samples, so the echo state has to be told the rate
    // separately.
    speex_echo_ctl(p->echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    // Sets the pass-through coefficients. Without this a0 would still be 0 from calloc, and
    // BassRun divides by it.
    BassSet(p, 50, 0);
    return p;
}

void voip_preprocessor_destroy(voip_preprocessor_state* p) {
    if (!p) return;
    // The preprocessor may hold a pointer to the echo state, so it goes first.
    if (p->pre) speex_preprocess_state_destroy(p->pre);
    if (p->echo) speex_echo_state_destroy(p->echo);
    free(p->scratch);
    free(p);
}

int voip_preprocessor_frame_size(const voip_preprocessor_state* p) { return p ? p->frame_size : 0; }
int voip_preprocessor_flags_current(const voip_preprocessor_state* p) { return p ? p->flags : 0; }

// Pushes the selected fields into Speex, or into the file-wide custom gain values. The type of
// gain control is taken first because the flags, maximum gain and level steps all branch on it.
// p->flags must be stored last, because the steps before it compare against the old flags.
void voip_preprocessor_reconfigure(voip_preprocessor_state* p, const voip_preprocessor_config* c,
                                   int mask) {
    if (!p || !c) return;
    printf("preprocessor: reconfiguring preprocessor:\n");
    if (mask & VOIP_PP_AGC_TYPE) {
        p->agc_type = c->agc_type;
        printf("\t AGC type = %s\n", p->agc_type ? "speex" : "custom");
        // When the flags are in the mask too, the block below sets the Speex gain control from the
        // new flags, so it is set here only when they are not.
        if (!(mask & VOIP_PP_FLAGS)) {
            int on = p->agc_type && (p->flags & voip_filter_agc) ? 1 : 0;
            Ctl(p, SPEEX_PREPROCESS_SET_AGC, on);
            printf("\t\t Speex AGC set to %d\n", on);
        }
    }
    if (mask & VOIP_PP_FLAGS) {
        int f = c->flags;
        int vad = f & voip_filter_vad ? 1 : 0;
        Ctl(p, SPEEX_PREPROCESS_SET_VAD, vad);
        printf("\t VAD = %d\n", vad);
        int agc = (f & voip_filter_agc) && p->agc_type ? 1 : 0;
        Ctl(p, SPEEX_PREPROCESS_SET_AGC, agc);
        printf("\t Speex AGC = %d\n", agc);
        int nr = f & voip_filter_nr ? 1 : 0;
        Ctl(p, SPEEX_PREPROCESS_SET_DENOISE, nr);
        printf("\t NR = %d\n", nr);
        int ec = f & voip_filter_ec ? 1 : 0;
        // Only a real change resets the canceller; otherwise each reconfiguration would throw away
        // the echo path it has learned.
        if ((f & voip_filter_ec) != (p->flags & voip_filter_ec)) {
            speex_echo_state_reset(p->echo);
            // This request takes the echo state pointer itself, not the address of a value, so it
            // bypasses Ctl. Null detaches the canceller, which ends residual echo suppression.
            speex_preprocess_ctl(p->pre, SPEEX_PREPROCESS_SET_ECHO_STATE, nullptr);
            if (ec) speex_preprocess_ctl(p->pre, SPEEX_PREPROCESS_SET_ECHO_STATE, p->echo);
        }
        printf("\t EC = %d\n", ec);
        int bass = f & voip_filter_bassboost ? 1 : 0;
        // Clears the shelf's history even when the bass flag has not changed.
        BassSet(p, 50, bass ? 20 : 0);
        printf("\t BassBoost = %d\n", bass);
        int dereverb = f & voip_filter_dereverb ? 1 : 0;
        Ctl(p, SPEEX_PREPROCESS_SET_DEREVERB, dereverb);
        printf(" \t Dereverb = %d\n", dereverb);
    }
    if (mask & VOIP_PP_DEREVERB_LEVEL) {
        CtlFloat(p, SPEEX_PREPROCESS_SET_DEREVERB_LEVEL, c->dereverb_level);
        printf("\t DereverbLevel = %.2f\n", c->dereverb_level);
    }
    if (mask & VOIP_PP_DEREVERB_DECAY) {
        CtlFloat(p, SPEEX_PREPROCESS_SET_DEREVERB_DECAY, c->dereverb_decay);
        printf("\t DereverbDecay = %.2f\n", c->dereverb_decay);
    }
    if (mask & VOIP_PP_VAD_PROB_START) {
        Ctl(p, SPEEX_PREPROCESS_SET_PROB_START, c->vad_prob_start);
        printf("\t VADProbStart = %d\n", c->vad_prob_start);
    }
    if (mask & VOIP_PP_VAD_PROB_CONTINUE) {
        Ctl(p, SPEEX_PREPROCESS_SET_PROB_CONTINUE, c->vad_prob_continue);
        printf("\t VADProbContinue = %d\n", c->vad_prob_continue);
    }
    if (mask & VOIP_PP_NOISE_SUPPRESS) {
        Ctl(p, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, c->noise_suppress);
        printf("\t NR Intensity = %d\n", c->noise_suppress);
    }
    if (mask & VOIP_PP_ECHO_SUPPRESS) {
        Ctl(p, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, c->echo_suppress);
        printf("\t EC Intensity = %d\n", c->echo_suppress);
    }
    if (mask & VOIP_PP_ECHO_SUPPRESS_ACTIVE) {
        Ctl(p, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, c->echo_suppress_active);
        printf("\t NR Intensity NearEndActive = %d\n", c->echo_suppress_active);
    }
    if (mask & VOIP_PP_MAX_GAIN) {
        // The same field feeds one of two places: Speex, which takes a whole number, or the custom
        // control's variable, which is shared by all instances.
        if (p->agc_type) {
            int g = TruncInt(c->max_gain);
            Ctl(p, SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, g);
            printf("\t AGC MaxGain (speex) = %d\n", g);
        } else {
            gMaxGain = c->max_gain;
            printf("\t AGC MaxGain (custom) = %.2f\n", gMaxGain);
        }
    }
    if (mask & VOIP_PP_TARGET_TOP) {
        gTargetTop = c->target_top;
        printf("\t AGC TargetTop (custom) = %d\n", gTargetTop);
    }
    if (mask & VOIP_PP_TARGET_BOTTOM) {
        gTargetBottom = c->target_bottom;
        printf("\t AGC TargetBottom (custom) = %d\n", gTargetBottom);
    }
    if (mask & VOIP_PP_AGC_LEVEL) {
        if (p->agc_type) {
            // Speex reads the level as a float although the record holds an integer.
            float level = c->agc_level;
            CtlFloat(p, SPEEX_PREPROCESS_SET_AGC_LEVEL, level);
            printf("\t AGC Level (speex) = %.2f\n", level);
        } else {
            gTargetMiddle = c->agc_level;
            printf("\t AGC TargetMiddle (custom) = %d\n", gTargetMiddle);
        }
    }
    if (mask & VOIP_PP_CLIP_THRESHOLD) {
        gClipThreshold = c->clip_threshold;
        printf("\t AGC ClippingDetectThreshold (custom) = %d\n", gClipThreshold);
    }
    if (mask & VOIP_PP_AGC_INCREMENT) {
        Ctl(p, SPEEX_PREPROCESS_SET_AGC_INCREMENT, c->agc_increment);
        printf("\t AGC GainMaxIncStep (speex) = %d\n", c->agc_increment);
    }
    if (mask & VOIP_PP_AGC_DECREMENT) {
        Ctl(p, SPEEX_PREPROCESS_SET_AGC_DECREMENT, c->agc_decrement);
        printf("\t AGC GainMaxDecStep (speex) = %d\n", c->agc_decrement);
    }
    // The record's flags rule which steps run, whatever the mask.
    p->flags = c->flags;
}

// Handles each whole frame in a fixed order: echo cancellation, Speex, bass shelf, custom gain.
// out may be the same buffer as mic. The result is the frame size, not the number of samples
// processed, and 0 for a null preprocessor.
int voip_preprocessor(voip_preprocessor_state* p, const short* mic, const short* played, int n,
                      short* out) {
    if (!p) return 0;
    int fs = p->frame_size;
    if (n % fs != 0)
        fprintf(stderr,
                "voip_preprocessor: WARNING: Requested to preprocess a buffer that is not multiple "
                "of the preprocessor's frame size. Will drop data\n");
    // With frames of 1920 and n = 2000, one frame is processed and the last 80 samples of out are
    // not written.
    for (int i = 0; i + fs <= n; i += fs) {
        short* o = out + i;
        if (p->flags & voip_filter_ec) {
            // The canceller needs its output apart from its input.
            short* target = (o == mic + i) ? p->scratch : o;
            speex_echo_cancellation(p->echo, mic + i, played + i, target);
            if (target != o) memcpy(o, target, sizeof(short) * fs);
        } else if (o != mic + i) {
            memmove(o, mic + i, sizeof(short) * fs);
        }
        // Works in place, so the input must already be in o. This runs whatever the flags are;
        // they switch its parts on and off through the controls set when reconfiguring.
        speex_preprocess_run(p->pre, o);
        if (p->flags & voip_filter_bassboost) BassRun(p, o, fs);
        // Last, so that the measured peak includes the bass boost.
        if ((p->flags & voip_filter_agc) && p->agc_type == 0) CustomGain(o, fs);
    }
    return fs;
}

// ---------------------------------------------------------------------------
// Engine settings

void voip_preprocessor_config_set(const voip_preprocessor_config* c, int mode) {
    if (!c) return;
    VoipLockGuard lock(voip_engine_mutex());
    int m = c->mask;
    if (m & VOIP_PP_FLAGS) gConfig.flags = c->flags;
    if (m & VOIP_PP_AGC_TYPE) gConfig.agc_type = c->agc_type;
    if (m & VOIP_PP_AGC_LEVEL) gConfig.agc_level = c->agc_level;
    if (m & VOIP_PP_MAX_GAIN) gConfig.max_gain = c->max_gain;
    if (m & VOIP_PP_AGC_INCREMENT) gConfig.agc_increment = c->agc_increment;
    if (m & VOIP_PP_AGC_DECREMENT) gConfig.agc_decrement = c->agc_decrement;
    if (m & VOIP_PP_TARGET_TOP) gConfig.target_top = c->target_top;
    if (m & VOIP_PP_TARGET_BOTTOM) gConfig.target_bottom = c->target_bottom;
    if (m & VOIP_PP_CLIP_THRESHOLD) gConfig.clip_threshold = c->clip_threshold;
    if (m & VOIP_PP_DEREVERB_LEVEL) gConfig.dereverb_level = c->dereverb_level;
    if (m & VOIP_PP_DEREVERB_DECAY) gConfig.dereverb_decay = c->dereverb_decay;
    if (m & VOIP_PP_VAD_PROB_START) gConfig.vad_prob_start = c->vad_prob_start;
    if (m & VOIP_PP_VAD_PROB_CONTINUE) gConfig.vad_prob_continue = c->vad_prob_continue;
    if (m & VOIP_PP_NOISE_SUPPRESS) gConfig.noise_suppress = c->noise_suppress;
    if (m & VOIP_PP_ECHO_SUPPRESS) gConfig.echo_suppress = c->echo_suppress;
    if (m & VOIP_PP_ECHO_SUPPRESS_ACTIVE) gConfig.echo_suppress_active = c->echo_suppress_active;
    // Bits are only added, so a preprocessor made later receives every field set so far, not just
    // those of the last call.
    gMask |= m;
    gConfig.mask = gMask;
    const char* failure = "preprocessor:ERROR: Cannot create proprocessor, crashing\n";
    if (!gEngine) {
        EnsureEngine(voip_audio_rate, failure);
    } else if (mode == VOIP_PP_RECONFIGURE) {
        // Only this call's fields are passed on; the running instance already has the earlier
        // ones. With a mode that is neither of the two, the record changes but the running
        // instance does not.
        voip_preprocessor_reconfigure(gEngine, c, m);
    } else if (mode == VOIP_PP_RECREATE) {
        // Read before the instance is freed, so that the replacement keeps the same rate.
        int rate = gEngine->rate;
        voip_preprocessor_destroy(gEngine);
        gEngine = nullptr;
        EnsureEngine(rate, failure);
    }
}

int voip_preprocessor_flags_get(void) {
    VoipLockGuard lock(voip_engine_mutex());
    return gConfig.flags;
}

// Only records the flags; the running preprocessor takes them at the next voip_preprocessor_input
// call.
void voip_preprocessor_flags_set(int flags) {
    VoipLockGuard lock(voip_engine_mutex());
    gConfig.flags = flags;
    gMask |= VOIP_PP_FLAGS;
    gConfig.mask = gMask;
    if (gPendingFlags < 1) gPendingFlags = 1;
}

void voip_preprocessor_config_get(voip_preprocessor_config* c) {
    if (!c) return;
    VoipLockGuard lock(voip_engine_mutex());
    *c = gConfig;
}

// The lock covers reading the pointer, not its later use: a recreate, a rate change or a reset
// frees the instance.
voip_preprocessor_state* voip_preprocessor_engine(void) {
    VoipLockGuard lock(voip_engine_mutex());
    return gEngine;
}

int voip_preprocessor_input(const short* mic, const short* played, int count, short* out, int rate) {
    // Held through the whole run, so no setter can free or reconfigure the instance in the middle
    // of a buffer. The custom gain control's volume functions are therefore called with this mutex
    // held.
    VoipLockGuard lock(voip_engine_mutex());
    voip_preprocessor_state* p = EnsureEngine(rate, nullptr);
    if (!p) return -1;
    if (gPendingFlags) {
        // Flags switched from the console reach the running preprocessor here.
        voip_preprocessor_config flagsOnly = gConfig;
        voip_preprocessor_reconfigure(p, &flagsOnly, VOIP_PP_FLAGS);
        gPendingFlags = 0;
    }
    voip_preprocessor(p, mic, played, count, out);
    return 0;
}

void voip_preprocessor_engine_reset(void) {
    VoipLockGuard lock(voip_engine_mutex());
    // Accepts null, so a reset before first use is fine.
    voip_preprocessor_destroy(gEngine);
    gEngine = nullptr;
    gConfig = voip_preprocessor_config_default();
    gMask = gConfig.mask;
    gPendingFlags = 0;
    gClipThreshold = 0;
    gMaxGain = 0;
    gTargetTop = gTargetBottom = gTargetMiddle = 0;
    gVolumeGet = DefaultVolumeGet;
    gVolumeSet = DefaultVolumeSet;
}

void voip_preprocessor_volume_ops_set(voip_pp_volume_get get, voip_pp_volume_set set) {
    VoipLockGuard lock(voip_engine_mutex());
    // Each half falls back on its own, so one function can be replaced without the other.
    gVolumeGet = get ? get : DefaultVolumeGet;
    gVolumeSet = set ? set : DefaultVolumeSet;
}
