/*
 * Moves samples between the sound device and the engine through four rings, whose sizes and levels
 * are in bytes while the calls count samples or frames. On the device thread, far-end audio leaves
 * the speaker ring, local sounds are added, and the block as played is stored beside the
 * microphone block in a second pair of rings. The input operation takes equal amounts from that
 * pair, runs the preprocessor over them and serves requests from the processed ring. The output
 * operation fills the speaker ring and empties it when it gets too long. One recursive lock covers
 * the device side, the sound list and the paired reads.
 */
#include "engine/audio/audio_portaudio_core.h"

#include "engine/audio/audio_hooks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::atomic<int> voip_audio_out_level_ms{0};

namespace {

// The sum arrives as an int, so adding two shorts cannot wrap before the limit is applied: 30000 +
// 5000 = 35000 comes out as 32766.
inline short ClampSum(int v) {
    if (v > 32767) return 32766;
    if (v < -32767) return -32766;
    return static_cast<short>(v);
}

// The samples go only when the record says it owns them. Copies made by PlaySound have that flag
// cleared, so for them just the record is released.
void FreeSound(voip_sound_record* s) {
    if (s->free_samples) std::free(s->samples);
    std::free(s);
}

}  // namespace

VoipAudioCore::VoipAudioCore(int rate) : rate_(rate) {
    if (voip_ring_init(&in_ring, kInRingSize) != 0 ||
        voip_ring_init(&speaker_ring, kSpeakerRingSize) != 0 ||
        voip_ring_init(&out_synced_ring, kOutSyncedRingSize) != 0 ||
        voip_ring_init(&processed_in_ring, kProcessedInRingSize) != 0) {
        fprintf(stderr, "audio_portaudio: out of memory for the sample rings\n");
        std::abort();
    }
}

VoipAudioCore::~VoipAudioCore() {
    StopSound(0);  // ids start at 1: this removes every sound
    voip_ring_free(&in_ring);
    voip_ring_free(&speaker_ring);
    voip_ring_free(&out_synced_ring);
    voip_ring_free(&processed_in_ring);
}

void VoipAudioCore::SetLayout(bool stereo_in, bool stereo_out, bool ring_stream) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    stereo_in_ = stereo_in;
    stereo_out_ = stereo_out;
    ring_stream_ = ring_stream;
}

// The microphone and synced rings must be emptied together: they are paired by position, and
// flushing one alone would shift the two signals against each other. Playing sounds keep their
// positions.
void VoipAudioCore::ResetRings() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    voip_ring_flush(&in_ring);
    voip_ring_flush(&speaker_ring);
    voip_ring_flush(&out_synced_ring);
    voip_ring_flush(&processed_in_ring);
    voip_audio_out_level_ms = 0;
}

// One millisecond of mono 16-bit audio is rate / 1000 * 2 = rate / 500 bytes. At 16000 Hz that is
// 32, so 3200 waiting bytes give 100 ms. A rate below 500 would make the divisor 0. Callers hold
// the lock.
void VoipAudioCore::UpdateOutputLevel() {
    voip_audio_out_level_ms =
        static_cast<int>(voip_ring_readable(&speaker_ring) / static_cast<size_t>(rate_ / 500));
}

void VoipAudioCore::Callback(const short* in, int in_channels, short* out, int out_channels,
                             unsigned long frames) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // PortAudio gives the block size asked for; split anything larger so the
    // fixed scratch buffers always suffice.
    while (frames > 0) {
        // A block of 5000 frames becomes pieces of 2048, 2048 and 904. An absent direction keeps
        // its null pointer throughout, which is how CallbackPiece knows to skip it.
        const int piece = static_cast<int>(std::min<unsigned long>(frames, kMaxBlockFrames));
        CallbackPiece(in, in_channels, out, out_channels, piece);
        if (in) in += static_cast<size_t>(piece) * in_channels;
        if (out) out += static_cast<size_t>(piece) * out_channels;
        frames -= piece;
    }
}

void VoipAudioCore::CallbackPiece(const short* in, int in_channels, short* out,
                                  int out_channels, int frames) {
    // Bytes of one mono block: 160 frames are 320. Every ring here holds a single channel,
    // whatever the channel count of the device.
    const size_t n = static_cast<size_t>(frames) * 2;

    // 1. Far-end audio, the output level, the played-block hook and the sounds.
    const short* played = nullptr;
    if (out) {
        // A mono device block is filled straight from the ring; with more channels the audio
        // passes through the scratch buffer and is then copied to each channel.
        short* mono = out_channels == 1 ? out : mono_out_;
        const size_t got = voip_ring_read(&speaker_ring, mono, n);
        // On a short read the rest of the block is cleared, or the device would play whatever the
        // buffer held before. The count is in bytes, hence the char pointer.
        if (got < n) {
            std::memset(reinterpret_cast<char*>(mono) + got, 0, n - got);
            fputs(out_channels == 1 ? "*U*\n" : "*U(m)*\n", stderr);
        }
        if (out_channels != 1) {
            for (int i = 0; i < frames; ++i)
                for (int c = 0; c < out_channels; ++c) out[i * out_channels + c] = mono[i];
        }
        UpdateOutputLevel();
        // The hook gets far-end audio alone, because the local sounds are mixed in after it. The
        // synced ring below gets the block with the sounds, as the device plays it.
        voip_audio_hook_offer(VOIP_AUDIO_HOOK_PLAYED, mono, frames, rate_);
        MixSounds(VOIP_SOUND_CHANNEL_MAIN, out, out_channels, frames);
        // With a separate ring stream, RingCallback plays these sounds. Mixing them here as well
        // would advance their shared position twice as fast.
        if (!ring_stream_) MixSounds(VOIP_SOUND_CHANNEL_RING, out, out_channels, frames);
        if (out_channels == 1) {
            played = out;
        } else {
            // Every channel started from the same sample and had the same sounds added, so channel
            // 0 stands for all of them. This overwrites the far-end audio in the scratch buffer,
            // which is no longer needed.
            for (int i = 0; i < frames; ++i) mono_out_[i] = out[i * out_channels];
            played = mono_out_;
        }
    }

    // 2. Microphone, first channel only.
    const short* mic = nullptr;
    if (in) {
        if (in_channels == 1) {
            mic = in;
        } else {
            for (int i = 0; i < frames; ++i) mono_in_[i] = in[i * in_channels];
            mic = mono_in_;
        }
    }

    // 3. Room: drop one block from both aligned rings so they keep the newest audio.
    if ((out && voip_ring_writable(&out_synced_ring) < n) ||
        (in && voip_ring_writable(&in_ring) < n)) {
        // Both levels are taken before anything is dropped, so either warning shows the state that
        // led to it. Equal drops leave the difference between the rings unchanged. A ring with
        // less than a block is left as it is.
        const long synced = static_cast<long>(voip_ring_readable(&out_synced_ring));
        const long inr = static_cast<long>(voip_ring_readable(&in_ring));
        if (voip_ring_readable(&in_ring) < n) {
            fprintf(stderr,
                    "pa_callback: WARNING: audio-in ring buffer underrun while discarding excess "
                    "synced data: writeBufSize = %ld , outSyncedRing= %ld, inRing= %ld,\n",
                    static_cast<long>(n), synced, inr);
        } else {
            voip_ring_discard(&in_ring, n);
        }
        if (voip_ring_readable(&out_synced_ring) < n) {
            fprintf(stderr,
                    "pa_callback: WARNING: synced-audio-out ring buffer underrun while discarding "
                    "excess synced data: writeBufSize = %ld , outSyncedRing= %ld, inRing= %ld\n",
                    static_cast<long>(n), synced, inr);
        } else {
            voip_ring_discard(&out_synced_ring, n);
        }
    }

    // 4. Append.
    if (mic) voip_ring_write(&in_ring, mic, n);
    if (played) voip_ring_write(&out_synced_ring, played, n);

    // 5. Alignment: keep the two rings within one block of each other.
    const long a = static_cast<long>(voip_ring_readable(&in_ring));
    const long b = static_cast<long>(voip_ring_readable(&out_synced_ring));
    const long nl = static_cast<long>(n);
    voip_ring* ahead = nullptr;
    long s = 0;
    if (a - b > nl) {
        ahead = &in_ring;
        s = a - b - nl;
    } else if (b - a > nl) {
        ahead = &out_synced_ring;
        s = b - a - nl;
    }
    if (ahead) {
        // An excess of a block or more goes at once, a smaller one by halves so that each cut is
        // short. With n = 640 and a lead of 1280, s is 640 and all of it is dropped; with a lead
        // of 1000, s is 360 and 180 bytes go.
        if (s < nl) s >>= 1;
        // Halving can give an odd number, and dropping half a sample would swap the bytes of all
        // that follow.
        s &= ~1L;
        if (s > 0) {
            voip_ring_discard(ahead, static_cast<size_t>(s));
            printf(ahead == &in_ring
                       ? "dropping input: input advances faster than sync (write chunk is %d)\n"
                       : "dropping input: sync advances faster than input (write chunk is %d)\n",
                   static_cast<int>(n));
        }
    }
}

// MixSounds adds to what the block holds, so the block must be silent first. No splitting is
// needed, as no scratch buffer is used.
void VoipAudioCore::RingCallback(short* out, int channels, unsigned long frames) {
    std::memset(out, 0, frames * static_cast<size_t>(channels) * sizeof(short));
    std::lock_guard<std::recursive_mutex> g(lock_);
    MixSounds(VOIP_SOUND_CHANNEL_RING, out, channels, static_cast<int>(frames));
}

// Adds each sound of the channel to the block and unlinks those that have ended. The walk holds
// the address of the link, so the first record is removed like any other. Callers hold the lock.
void VoipAudioCore::MixSounds(int channel, short* block, int channels, int frames) {
    voip_sound_record** link = &sounds_;
    while (*link) {
        voip_sound_record* s = *link;
        if (s->channel != channel) {
            link = &s->next;
            continue;
        }
        bool finished = false;
        int frame = 0;
        while (frame < frames) {
            if (s->position >= s->length) {
                // A record without samples cannot advance: it ends here
                // whatever its repeat count says.
                if (s->repeat == 0 || s->length <= 0 || !s->samples) {
                    finished = true;
                    break;
                }
                s->position = 0;
                if (s->repeat > 0) --s->repeat;
            }
            // The longest run that stays inside both block and sound. A 100-sample looping sound
            // in a 160-frame block gives runs of 100 and 60.
            const int k = std::min(frames - frame, s->length - s->position);
            for (int i = 0; i < k; ++i) {
                const int v = s->samples[s->position + i];
                short* f = block + static_cast<size_t>(frame + i) * channels;
                for (int c = 0; c < channels; ++c) f[c] = ClampSum(f[c] + v);
            }
            s->position += k;
            frame += k;
        }
        // A sound that ends exactly at the block's end is removed at its next block.
        if (finished) {
            *link = s->next;  // the next sound is mixed into this block too
            FreeSound(s);
        } else {
            link = &s->next;
        }
    }
}

int VoipAudioCore::Input(short* buffer, int* count) {
    const int m = *count;
    *count = 0;
    if (m <= 0) return 0;
    // Such a request could not be met from one full microphone ring; the limit is 8192 samples.
    if (static_cast<size_t>(m) * 2 > kInRingSize) {
        fputs("pa_input: ERROR: Asked to read more bytes than the audio input ring buffer size, "
              "returning no input\n",
              stderr);
        return 0;
    }
    const size_t frame_bytes = static_cast<size_t>(frame_samples()) * 2;
    size_t c;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        // Taking the same number of bytes from both rings keeps each microphone sample beside the
        // played sample it is paired with.
        c = std::min(voip_ring_readable(&in_ring), voip_ring_readable(&out_synced_ring));
        // Take no more than the processed ring can hold: what stays in the
        // microphone ring is read on the next request instead of being lost.
        c = std::min(c, voip_ring_writable(&processed_in_ring));
        // Only whole 40 ms frames are processed. At 16000 Hz a frame is 1280 bytes, so of 3000
        // available bytes 2560 are taken and 440 wait in both rings.
        c -= c % frame_bytes;
        if (c > 0) {
            voip_ring_read(&in_ring, in_mic_, c);
            voip_ring_read(&out_synced_ring, in_played_, c);
        }
    }
    // The lock taken above is released by now, so preprocessing does not hold up the device
    // callback. The scratch buffers belong to the processing thread.
    if (c > 0) {
        const int samples = static_cast<int>(c / 2);
        voip_audio_hook_offer(VOIP_AUDIO_HOOK_MIC, in_mic_, samples, rate_);
        voip_audio_hook_offer(VOIP_AUDIO_HOOK_SYNCED, in_played_, samples, rate_);
        if (voip_audio_input_process(in_mic_, in_played_, samples, in_processed_, rate_) != 0) {
            fputs("pa_input: ERROR: cannot create voip_preprocessor, crashing", stderr);
            std::abort();
        }
        voip_ring_write(&processed_in_ring, in_processed_, c);
        voip_audio_hook_offer(VOIP_AUDIO_HOOK_MIC_AFTER, in_processed_, samples, rate_);
    }
    const size_t want = static_cast<size_t>(m) * 2;
    // Checked even when nothing new was processed, as earlier leftovers may be enough. With 2560
    // bytes ready, a request for 960 samples leaves 640 bytes; one for 1600 samples gets nothing
    // and all 2560 stay.
    if (voip_ring_readable(&processed_in_ring) < want) return 0;
    voip_ring_read(&processed_in_ring, buffer, want);
    *count = m;
    return 0;
}

void VoipAudioCore::Output(const short* samples, int count) {
    if (count <= 0) return;
    std::lock_guard<std::recursive_mutex> g(lock_);
    voip_ring_write(&speaker_ring, samples, static_cast<size_t>(count) * 2);
    UpdateOutputLevel();
    // Past the limit the whole backlog is dropped, the new samples included, so the delay falls to
    // zero at once. At 16000 Hz this happens from 16032 bytes on.
    if (voip_audio_out_level_ms > kMaxOutputLevelMs) {
        printf("pa_output: audio out buffer overflow, resetting");
        voip_ring_flush(&speaker_ring);
        voip_audio_out_level_ms = 0;
    }
}

// Copies the record but not the samples, which must stay valid until the sound has ended or been
// stopped. Returns -1 when memory runs out.
int VoipAudioCore::PlaySound(const voip_sound_record* sound, int channel) {
    auto* copy = static_cast<voip_sound_record*>(std::malloc(sizeof(voip_sound_record)));
    if (!copy) return -1;
    *copy = *sound;
    copy->free_samples = 0;
    copy->position = 0;
    // Taken after the allocation, so the device callback does not wait for it.
    std::lock_guard<std::recursive_mutex> g(lock_);
    copy->channel = channel;
    copy->id = next_id_++;
    copy->next = sounds_;
    sounds_ = copy;
    return copy->id;
}

int VoipAudioCore::StopSound(int id) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (voip_sound_record** link = &sounds_; *link; link = &(*link)->next) {
        if ((*link)->id == id) {
            voip_sound_record* s = *link;
            *link = s->next;
            FreeSound(s);
            return 0;
        }
    }
    // Reached only when no sound has the id.
    while (sounds_) {
        voip_sound_record* s = sounds_;
        sounds_ = s->next;
        FreeSound(s);
    }
    return 1;
}

// A sound that ended exactly with a block is still counted until its next block removes it.
int VoipAudioCore::SoundCount() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    int n = 0;
    for (voip_sound_record* s = sounds_; s; s = s->next) ++n;
    return n;
}
