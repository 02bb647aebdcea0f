#include "engine/audio/voip_audio_path.h"

#include "engine/audio/voip_audio_driver.h"
#include "engine/audio/voip_voice_pacer.h"
#include "engine/client/voip_events.h"
#include "engine/client/voip_internal.h"
#include "engine/codecs/codec_adapter.h"
#include "engine/iax2/iax_signal.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

const int kBufferSamples = 1024;
const int kEncodedBytes = 1024;
const long long kLevelEventGapUs = 100000;
const long long kSilentAfterUs = 1000000;

long long MonotonicUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

voip_level_clock gClock = &MonotonicUs;

struct LevelMeter {
    double input = 0;
    double output = 0;
    long long lastInput = -1;
    long long lastOutput = -1;
    long long lastEvent = -1;
} gLevels;

// Captured audio of the selected call waiting for its turn on the network.
// A device block holds two to four frames; beyond this much (a stall, or a
// device clock faster than ours) the oldest is dropped.
const int kMaxBacklogMs = 120;
VoicePacer gPacer;
long gPacedFrames = 0;        // over the process, for the call bench
long long gPacedWaitUs = 0;
voip_call_handle gPacedCall = VOIP_NO_CALL;

int gIdleNoCall = 0;
bool gStartFailureReported = false;
int gIdleNoAudio = 0;

void Follow(double& level, const short* samples, int count) {
    int peak = 0;
    for (int i = 0; i < count; ++i) peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
    level += (peak / 32767.0 - level) / 5;
}

double ToDb(double level, long long last, long long now) {
    if (last < 0 || now - last > kSilentAfterUs) return -99.9;
    return 20 * std::log10(level + 1e-99);
}

void CheckLevels() {
    long long now = gClock();
    if (gLevels.lastEvent >= 0 && now - gLevels.lastEvent < kLevelEventGapUs) return;
    gLevels.lastEvent = now;
    voip_post_levels(static_cast<float>(ToDb(gLevels.input, gLevels.lastInput, now)),
                     static_cast<float>(ToDb(gLevels.output, gLevels.lastOutput, now)));
}

// The adapter of the call's format, replacing one of another format.
voip_codec_adapter* Adapter(voip_codec_adapter*& slot, int format) {
    if (slot && slot->format != format) {
        codec_adapter_destroy(slot);
        slot = nullptr;
    }
    if (!slot) {
        slot = codec_adapter_create(format);
        if (!slot) fprintf(stderr, "ERROR: Codec could not be created: %d\n", format);
    }
    return slot;
}

void IdlePass(int& counter) {
    gStartFailureReported = false;
    gPacer.Reset();
    gPacedCall = VOIP_NO_CALL;
    if (counter++ % 50 == 0) voip_post_levels(-99.0f, -99.0f);
    if (voip_driver && voip_driver->stop) voip_driver->stop(voip_driver);
}

}  // namespace

int voip_voice_pacing = 1;

void voip_voice_pacing_stats(long* frames, long long* waited_us) {
    *frames = gPacedFrames;
    *waited_us = gPacedWaitUs;
}

double voip_level_input(void) { return gLevels.input; }
double voip_level_output(void) { return gLevels.output; }
void voip_level_clock_set(voip_level_clock clock) { gClock = clock ? clock : &MonotonicUs; }
void voip_level_reset(void) {
    gLevels = LevelMeter();
    gIdleNoCall = gIdleNoAudio = 0;
    gStartFailureReported = false;
    gPacer.Reset();
    gPacedCall = VOIP_NO_CALL;
}

int voip_voice_send(voip_call_appearance* call, const short* samples, int format, int count) {
    gLevels.lastInput = gClock();
    Follow(gLevels.input, samples, count);
    CheckLevels();

    if (call->encoder && call->encoder->format != format) {
        codec_adapter_destroy(call->encoder);
        call->encoder = nullptr;
    }
    if (format == 0) return 0;  // the first blocks of a call whose format is not known yet
    voip_codec_adapter* enc = Adapter(call->encoder, format);
    if (!enc) return 0;

    unsigned char encoded[kEncodedBytes];
    int inlen = count;
    int outlen = kEncodedBytes;
    if (enc->encode(enc, &inlen, samples, &outlen, encoded) != 0) {
        fprintf(stderr, "ERROR: encode error: %d\n", format);
        return 0;
    }
    const int consumed = count - inlen;
    if (consumed <= 0) {
        fprintf(stderr, "ERROR encoding (no samples output (samples=%d)\n", count);
        return -1;
    }
    // The far end has hung up; its HANGUP may still wait in the jitter
    // buffer behind the last voice, but nothing more is sent on the call.
    if (call->session && call->session->far_ended) return 0;
    if (!call->session ||
        iax_send_voice_frame(call->session, format, encoded, kEncodedBytes - outlen, consumed) < 0) {
        printf("Failed to send voice!");
        return -1;
    }
    return 0;
}

int decode_audio(voip_call_appearance* call, short* out, const unsigned char* payload,
                 int length, int format, int* free_samples) {
    gLevels.lastOutput = gClock();
    if (format == 0) {
        fprintf(stderr, "decode_audio: Format is zero (should't happen)!\n");
        return -1;
    }
    voip_codec_adapter* dec = Adapter(call->decoder, format);
    if (!dec) return -1;
    int inlen = length;
    int outlen = *free_samples;
    if (dec->decode(dec, &inlen, payload, &outlen, out) != 0) {
        fprintf(stderr, "ERROR: decode error: %d\n", format);
        return -1;
    }
    const int produced = *free_samples - outlen;
    Follow(gLevels.output, out, produced);
    CheckLevels();
    *free_samples = outlen;
    return length - inlen;
}

void voip_play_received_voice(voip_call_appearance* call, const unsigned char* payload,
                              int length) {
    short buffer[kBufferSamples];
    int room = kBufferSamples;
    int offset = 0;
    do {
        const int before = room;
        const int used = decode_audio(call, buffer + (kBufferSamples - room),
                                      payload ? payload + offset : nullptr, length - offset,
                                      call->format, &room);
        if (used < 0) {
            voip_post_status("Error decoding received packet. Dropping");
            break;
        }
        const int produced = before - room;
        if (produced > 0 && voip_driver && voip_driver->output) {
            voip_driver->output(voip_driver, buffer + (kBufferSamples - before), produced);
        }
        if (used == 0) break;  // what is left holds no further frame that fits
        offset += used;
    } while (offset < length);
}

void voip_audio_service(void) {
    voip_call_appearance* call = voip_call_lookup(voip_selected_handle.load());
    voip_audio_driver_ops* d = voip_driver;
    if (!call) {
        IdlePass(gIdleNoCall);
        return;
    }
    if (call->state & STATE_COMPLETE) {
        // Reported once per failing streak: a missing device would otherwise
        // post an error a hundred times a second.
        if (d && d->start && d->start(d) != 0) {
            if (!gStartFailureReported) voip_post_error_text("Can't start audio");
            gStartFailureReported = true;
        } else {
            gStartFailureReported = false;
        }
        const voip_call_handle handle = voip_selected_handle.load();
        if (handle != gPacedCall) {
            gPacer.Reset();
            gPacedCall = handle;
        }
        // The encoder is made before the first read: its frame (240 samples
        // for iLBC, 320 for wide band Speex) sizes the reads and the pacer
        // from the call's first frame on, or the first frames would be read
        // short of it, and refused by it.
        voip_codec_adapter* enc = call->format ? Adapter(call->encoder, call->format) : nullptr;
        const int frame = enc ? std::max(enc->minimum_frame, 1) : 1;
        // Everything captured is taken from the driver (its rings stay
        // short), but at most one frame leaves per pass, on the frames' own
        // pace.
        short buffer[kBufferSamples];
        for (;;) {
            int toRead = std::max(voip_input_chunk, frame);
            toRead = (toRead + frame - 1) / frame * frame;
            if (toRead > kBufferSamples) {
                fprintf(stderr, "internal error: toRead > sizeof(buf)\n");
                abort();
            }
            if (!d || !d->input) break;
            int got = toRead;
            if (d->input(d, buffer, &got) != 0) {
                voip_post_error_text("ERROR reading audio\n");
                break;
            }
            if (got <= 0) break;
            if (!voip_voice_pacing) {
                voip_voice_send(call, buffer, call->format, got);
                continue;
            }
            gPacer.Configure(toRead, voip_audio_rate, kMaxBacklogMs);
            gPacer.Push(buffer, got, gClock());
        }
        if (voip_voice_pacing && gPacer.frame() > 0) {
            const long long waited = gPacer.waited_us();
            if (const short* f = gPacer.Next(gClock())) {
                gPacedFrames++;
                gPacedWaitUs += gPacer.waited_us() - waited;
                voip_voice_send(call, f, call->format, gPacer.frame());
            }
        }
        return;
    }
    if (call->state & STATE_OUTGOING) {
        if (d && d->start) d->start(d);
        return;
    }
    IdlePass(gIdleNoAudio);
}
