// The sample-moving core of the PortAudio driver, driven block by block as
// the device callback and the processing thread would: far-end playback and
// underrun, ring room and alignment, sound mixing, input framing and the
// output level.
#include "engine/audio/audio_portaudio_core.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace {

using Samples = std::vector<short>;

Samples Ramp(int n, int start = 1) {
    Samples s(n);
    for (int i = 0; i < n; ++i) s[i] = static_cast<short>((start + i) % 30000);
    return s;
}

// The rings are checked sample for sample: the microphone passes unchanged.
int PassThrough(const short* mic, const short*, int count, short* out, int) {
    std::memcpy(out, mic, static_cast<size_t>(count) * sizeof(short));
    return 0;
}

struct Core : ::testing::Test {
    void SetUp() override { voip_audio_input_processor_set(PassThrough); }
    void TearDown() override { voip_audio_input_processor_set(nullptr); }
    std::unique_ptr<VoipAudioCore> core;
    int n = 0;  // frames per block
    void Make(int rate, bool stereo_in = false, bool stereo_out = false, bool ring = false) {
        core.reset(new VoipAudioCore(rate));
        core->SetLayout(stereo_in, stereo_out, ring);
        core->ResetRings();
        n = core->frame_samples();
    }
    // One duplex block; returns what the device would play.
    Samples Block(const Samples& mic, int out_ch = 1, int in_ch = 1) {
        Samples in(static_cast<size_t>(n) * in_ch);
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < in_ch; ++c) in[i * in_ch + c] = c == 0 ? mic[i] : short(-7);
        Samples out(static_cast<size_t>(n) * out_ch, 12345);
        core->Callback(in.data(), in_ch, out.data(), out_ch, n);
        return out;
    }
    Samples Silence() { return Samples(n, 0); }
    Samples Read(int m) {
        Samples buf(m);
        int count = m;
        EXPECT_EQ(core->Input(buf.data(), &count), 0);
        buf.resize(count);
        return buf;
    }
};

TEST_F(Core, EmptySpeakerRingPlaysSilenceAndNotesUnderrun) {
    for (bool stereo : {false, true}) {
        Make(8000, false, stereo);
        zvtest::FdCapture err(2);
        const Samples out = Block(Silence(), stereo ? 2 : 1);
        const std::string text = err.Stop();
        EXPECT_EQ(out, Samples(out.size(), 0));
        EXPECT_EQ(text, stereo ? "*U(m)*\n" : "*U*\n");
    }
}

TEST_F(Core, StereoOutputCarriesTheSameSampleOnBothChannels) {
    Make(8000, true, true);
    const Samples far = Ramp(n);
    core->Output(far.data(), n);
    zvtest::FdCapture err(2);
    const Samples out = Block(Ramp(n, 500), 2, 2);
    EXPECT_EQ(err.Stop(), "");
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(out[2 * i], far[i]);
        EXPECT_EQ(out[2 * i + 1], far[i]);
    }
    // The first input channel is the microphone; the played signal is aligned with it.
    EXPECT_EQ(Read(n), Ramp(n, 500));
    // Input consumed both aligned rings together.
    EXPECT_EQ(voip_ring_readable(&core->out_synced_ring), 0u);
    EXPECT_EQ(voip_ring_readable(&core->in_ring), 0u);
}

// While nobody reads the input both aligned rings fill up; from then on each
// block pushes out the oldest one of each, so they hold the newest audio and
// stay in step.
TEST_F(Core, FullRingsKeepTheNewestBlocksAligned) {
    Make(8000);
    const int blocks = 40;  // 40 blocks of 640 bytes: far more than 16384
    for (int b = 0; b < blocks; ++b) {
        Samples far(n, static_cast<short>(1000 + b));
        core->Output(far.data(), n);
        zvtest::FdCapture err(2);
        Block(Samples(n, static_cast<short>(b)));
        err.Stop();
    }
    const size_t a = voip_ring_readable(&core->in_ring);
    const size_t s = voip_ring_readable(&core->out_synced_ring);
    EXPECT_EQ(a, s);
    EXPECT_GE(a, VoipAudioCore::kInRingSize - 2 * static_cast<size_t>(n));
    short mic0 = 0, played0 = 0;
    voip_ring_read(&core->in_ring, &mic0, 2);
    voip_ring_read(&core->out_synced_ring, &played0, 2);
    const int held_blocks = static_cast<int>(a / (2 * n));
    EXPECT_EQ(mic0, blocks - held_blocks);
    EXPECT_EQ(played0, 1000 + mic0);
}

// The alignment rule: of a difference d beyond one block, d - n is dropped
// from the ring that is ahead, halved when below one block, and made even.
TEST_F(Core, AlignmentDropsFromTheRingThatIsAhead) {
    struct Case {
        int ahead_bytes;    // extra bytes put in first
        bool mic_ahead;
        size_t dropped;     // expected drop for n = 640 bytes
        const char* line;
    };
    const char* kIn = "dropping input: input advances faster than sync (write chunk is 640)\n";
    const char* kSync = "dropping input: sync advances faster than input (write chunk is 640)\n";
    const Case cases[] = {
        {3 * 640, true, 2 * 640, kIn},     // d = 3n: 2n
        {960, true, 160, kIn},             // d = 1.5n: n/4
        {970, true, 164, kIn},             // (970-640)/2 = 165, made even
        {640, true, 0, ""},                // d = n: left alone
        {3 * 640, false, 2 * 640, kSync},  // the same the other way round
        {960, false, 160, kSync},
    };
    for (const Case& c : cases) {
        Make(8000);
        std::vector<char> pad(c.ahead_bytes, 0);
        voip_ring_write(c.mic_ahead ? &core->in_ring : &core->out_synced_ring, pad.data(),
                        pad.size());
        Samples far(n, 1);
        core->Output(far.data(), n);
        zvtest::FdCapture out(1);
        Block(Silence());
        const std::string text = out.Stop();
        const size_t lead = c.mic_ahead ? voip_ring_readable(&core->in_ring)
                                        : voip_ring_readable(&core->out_synced_ring);
        const size_t lag = c.mic_ahead ? voip_ring_readable(&core->out_synced_ring)
                                       : voip_ring_readable(&core->in_ring);
        EXPECT_EQ(lag, 640u) << c.ahead_bytes;
        EXPECT_EQ(lead, c.ahead_bytes + 640 - c.dropped) << c.ahead_bytes;
        EXPECT_EQ(text, c.line) << c.ahead_bytes;
    }
}

// With separate input and output streams each callback brings one direction.
TEST_F(Core, SeparateStreamsFeedOneRingEach) {
    Make(8000);
    Samples mic = Ramp(n);
    core->Callback(mic.data(), 1, nullptr, 0, n);
    EXPECT_EQ(voip_ring_readable(&core->in_ring), 2u * n);
    EXPECT_EQ(voip_ring_readable(&core->out_synced_ring), 0u);
    Samples out(n);
    zvtest::FdCapture err(2);
    core->Callback(nullptr, 0, out.data(), 1, n);
    err.Stop();
    EXPECT_EQ(voip_ring_readable(&core->out_synced_ring), 2u * n);
    EXPECT_EQ(Read(n), mic);
}

struct Sound {
    Samples data;
    voip_sound_record rec;
    Sound(Samples d, int repeat) : data(std::move(d)) {
        std::memset(&rec, 0, sizeof rec);
        rec.samples = data.data();
        rec.length = static_cast<int>(data.size());
        rec.repeat = repeat;
        rec.free_samples = 1;  // the driver's copy must never free our samples
        rec.position = 77;     // and starts from 0 anyway
    }
};

// Plays blocks of silence and collects the main output.
Samples PlayBlocks(Core& t, int blocks, int channels = 1) {
    Samples all;
    zvtest::FdCapture err(2);
    for (int b = 0; b < blocks; ++b) {
        Samples out = t.Block(t.Silence(), channels);
        all.insert(all.end(), out.begin(), out.end());
    }
    err.Stop();
    return all;
}

TEST_F(Core, SoundRepeatCountsAndStop) {
    Make(8000);
    Sound beep(Samples(100, 1000), 2);  // heard three times
    EXPECT_EQ(core->PlaySound(&beep.rec, VOIP_SOUND_CHANNEL_MAIN), 1);
    Samples out = PlayBlocks(*this, 3);
    EXPECT_EQ(std::count(out.begin(), out.end(), 1000), 300);
    EXPECT_EQ(std::accumulate(out.begin() + 300, out.end(), 0), 0);
    EXPECT_EQ(core->SoundCount(), 0);

    Sound loop(Samples(50, 5), -1);  // until stopped
    const int id = core->PlaySound(&loop.rec, VOIP_SOUND_CHANNEL_MAIN);
    EXPECT_EQ(id, 2);
    out = PlayBlocks(*this, 10);
    EXPECT_EQ(std::count(out.begin(), out.end(), 5), 10 * n);
    EXPECT_EQ(core->StopSound(id), 0);
    EXPECT_EQ(core->SoundCount(), 0);
    EXPECT_EQ(beep.data, Samples(100, 1000));  // the caller's samples are untouched
}

TEST_F(Core, StoppingAnUnknownIdStopsEverySound) {
    Make(8000);
    Sound a(Samples(10, 1), -1), b(Samples(10, 2), -1);
    const int ia = core->PlaySound(&a.rec, 0);
    core->PlaySound(&b.rec, 1);
    EXPECT_EQ(core->StopSound(ia), 0);
    EXPECT_EQ(core->SoundCount(), 1);
    EXPECT_EQ(core->StopSound(ia), 1);
    EXPECT_EQ(core->SoundCount(), 0);
    EXPECT_EQ(core->StopSound(0), 1);
}

TEST_F(Core, SumsAreClampedAndStereoGetsBothChannels) {
    Make(8000, false, true);
    Sound hi(Samples(n, 30000), 0), hi2(Samples(n, 30000), 0);
    core->PlaySound(&hi.rec, 0);
    core->PlaySound(&hi2.rec, 0);
    Samples out = PlayBlocks(*this, 1, 2);
    EXPECT_EQ(out, Samples(2 * n, 32766));

    Sound lo(Samples(n, -30000), 0), lo2(Samples(n, -30000), 0), mid(Samples(n, 100), 0);
    core->PlaySound(&lo.rec, 0);
    core->PlaySound(&lo2.rec, 0);
    out = PlayBlocks(*this, 1, 2);
    EXPECT_EQ(out, Samples(2 * n, -32766));
    core->PlaySound(&mid.rec, 0);
    out = PlayBlocks(*this, 1, 2);
    EXPECT_EQ(out, Samples(2 * n, 100));
}

TEST_F(Core, RingSoundsGoToTheMainOutputOnlyWithoutARingStream) {
    Make(8000, false, false, /*ring=*/false);
    Sound ring(Samples(n, 700), 0);
    core->PlaySound(&ring.rec, VOIP_SOUND_CHANNEL_RING);
    EXPECT_EQ(PlayBlocks(*this, 1), Samples(n, 700));

    Make(8000, false, true, /*ring=*/true);
    Sound ring2(Samples(n, 700), 0), main(Samples(n, 9), 0);
    core->PlaySound(&ring2.rec, VOIP_SOUND_CHANNEL_RING);
    core->PlaySound(&main.rec, VOIP_SOUND_CHANNEL_MAIN);
    EXPECT_EQ(PlayBlocks(*this, 1, 2), Samples(2 * n, 9));
    Samples ringout(2 * n, 4321);  // the ring stream clears its block first
    core->RingCallback(ringout.data(), 2, n);
    EXPECT_EQ(ringout, Samples(2 * n, 700));
}

// A sound that ends inside a block does not stop the one after it in the
// list from being mixed into that block; an empty record ends at once.
TEST_F(Core, EndingOrEmptySoundsDoNotDisturbOthers) {
    Make(8000);
    Sound keep(Samples(n, 3), 0), endsEarly(Samples(10, 40), 0);
    core->PlaySound(&keep.rec, 0);
    core->PlaySound(&endsEarly.rec, 0);  // newest: first in the list
    Sound empty(Samples(), -1);
    core->PlaySound(&empty.rec, 0);
    Samples out = PlayBlocks(*this, 1);
    for (int i = 0; i < n; ++i) ASSERT_EQ(out[i], i < 10 ? 43 : 3) << i;
    EXPECT_EQ(core->SoundCount(), 1);  // keep: its end is noticed at the next block
}

TEST_F(Core, InputDeliversWholeFramesOnly) {
    Make(8000);
    const Samples mic = Ramp(n + n / 2);
    std::vector<char> zeros(mic.size() * 2, 0);
    voip_ring_write(&core->in_ring, mic.data(), mic.size() * 2);
    voip_ring_write(&core->out_synced_ring, zeros.data(), zeros.size());
    EXPECT_EQ(Read(n), Samples(mic.begin(), mic.begin() + n));  // 1.5 frames: one now
    EXPECT_EQ(Read(n), Samples());
    EXPECT_EQ(voip_ring_readable(&core->in_ring), static_cast<size_t>(n));  // half stays
    EXPECT_EQ(Read(0), Samples());

    zvtest::FdCapture err(2);
    EXPECT_EQ(Read(8193), Samples());  // more than the microphone ring holds
    EXPECT_NE(err.Stop().find("pa_input: ERROR: Asked to read more bytes than the audio input "
                              "ring buffer size, returning no input\n"),
              std::string::npos);
}

// At 16000 Hz the processing thread reads 320-sample frames. When it comes
// late, many 640-sample blocks wait; every captured sample must still reach
// it, in order, however full the microphone ring got.
TEST_F(Core, LateReaderAt16kLosesNoCapturedSpeech) {
    for (int late_blocks : {2, 3, 6, 40}) {
        Make(16000);
        Samples sent;
        zvtest::FdCapture err(2);
        for (int b = 0; b < late_blocks; ++b) {
            Samples mic = Ramp(n, 1 + b * n);
            Block(mic);
            sent.insert(sent.end(), mic.begin(), mic.end());
        }
        err.Stop();
        // 40 blocks overflow the 16384-byte microphone ring: only what it
        // still holds can be delivered, and that must arrive whole.
        const size_t held = voip_ring_readable(&core->in_ring) / 2;
        Samples got;
        for (int guard = 0; guard < 1000; ++guard) {
            Samples f = Read(320);
            if (f.empty()) break;
            got.insert(got.end(), f.begin(), f.end());
        }
        ASSERT_EQ(got.size(), held) << late_blocks;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.end() - held)) << late_blocks;
    }
}

TEST_F(Core, OutputLevelFollowsTheSpeakerRing) {
    Make(8000);
    Samples far(160, 1);  // 20 ms
    core->Output(far.data(), 160);
    EXPECT_EQ(voip_audio_out_level_ms.load(), 20);
    for (int i = 0; i < 5; ++i) core->Output(far.data(), 160);
    EXPECT_EQ(voip_audio_out_level_ms.load(), 120);
    Block(Silence());  // the device takes 40 ms
    EXPECT_EQ(voip_audio_out_level_ms.load(), 80);

    // Beyond 500 ms all waiting audio is dropped at once, not trimmed.
    Samples big(4100, 1);  // 512 ms
    zvtest::FdCapture out(1);
    core->Output(big.data(), static_cast<int>(big.size()));
    EXPECT_EQ(out.Stop(), "pa_output: audio out buffer overflow, resetting");
    EXPECT_EQ(voip_audio_out_level_ms.load(), 0);
    EXPECT_EQ(voip_ring_readable(&core->speaker_ring), 0u);

    Make(16000);
    Samples wide(320, 1);
    core->Output(wide.data(), 320);
    EXPECT_EQ(voip_audio_out_level_ms.load(), 20);
    core->ResetRings();
    EXPECT_EQ(voip_audio_out_level_ms.load(), 0);
}

// Without a processor of its own the input runs the engine's preprocessor
// (made at the first input); one that cannot be made ends the process.
TEST_F(Core, InputRunsTheEnginePreprocessor) {
    voip_audio_input_processor_set(nullptr);
    Make(8000);
    Samples mic = Ramp(n);
    zvtest::FdCapture out(1), err(2);
    Block(mic);
    EXPECT_EQ(Read(n).size(), static_cast<size_t>(n));
    err.Stop();
    EXPECT_NE(out.Stop().find("preprocessor: reconfiguring preprocessor:"), std::string::npos);
}

int Fails(const short*, const short*, int, short*, int) { return -1; }

TEST_F(Core, NoPreprocessorEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            voip_audio_input_processor_set(Fails);
            Make(8000);
            Block(Ramp(n));
            Read(n);
        },
        "pa_input: ERROR: cannot create voip_preprocessor, crashing");
}

// The device thread, the processing thread and the application thread use
// one core at once, as they do in the driver: the microphone still arrives
// in order (drops allowed, never reordering or torn samples).
TEST_F(Core, DeviceProcessingAndApplicationThreadsShareTheCore) {
    Make(8000);
    std::atomic<bool> stop{false};
    std::atomic<size_t> received{0};
    // The device runs until the reader has had its share, however the
    // threads are scheduled (a slow sanitizer run once let it finish first).
    std::thread device([&] {
        Samples in(n), out(2 * n);
        int next = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int b = 0; b < 3000 || (received < 20000 && std::chrono::steady_clock::now() < until);
             ++b) {
            for (int i = 0; i < n; ++i) in[i] = static_cast<short>(next++ % 32000);
            core->Callback(in.data(), 1, out.data(), 2, n);
        }
        stop = true;
    });
    std::thread app([&] {
        Samples tone(100, 50);
        voip_sound_record rec{};
        rec.samples = tone.data();
        rec.length = 100;
        rec.repeat = 3;
        while (!stop) {
            const int id = core->PlaySound(&rec, 0);
            core->PlaySound(&rec, 1);
            core->StopSound(id);
            if (core->SoundCount() > 20) core->StopSound(0);
        }
    });
    zvtest::FdCapture err(2), out(1);
    Samples got, far(160, 7);
    while (!stop) {
        core->Output(far.data(), 160);
        Samples f = Read(320);
        got.insert(got.end(), f.begin(), f.end());
        received = got.size();
    }
    device.join();
    app.join();
    err.Stop();
    out.Stop();
    ASSERT_GT(got.size(), 1000u);
    size_t bad = 0;
    for (size_t i = 1; i < got.size(); ++i)
        if ((got[i] - got[i - 1] + 32000) % 32000 == 0) ++bad;
    EXPECT_EQ(bad, 0u);
    // Within a delivered frame the samples are consecutive.
    for (size_t f = 0; f + 320 <= got.size(); f += 320)
        for (size_t i = f + 1; i < f + 320; ++i)
            ASSERT_EQ((got[i] - got[i - 1] + 32000) % 32000, 1) << i;
}

// Blocks longer than the scratch buffers are handled in pieces.
TEST_F(Core, OversizedBlocksAreSplit) {
    Make(8000, true, true);
    const int frames = VoipAudioCore::kMaxBlockFrames + 8;
    Samples far = Ramp(frames);
    core->Output(far.data(), frames);
    Samples in(2 * frames, 1), out(2 * frames);
    zvtest::FdCapture err(2), o(1);
    core->Callback(in.data(), 2, out.data(), 2, frames);
    err.Stop();
    o.Stop();
    for (int i = 0; i < frames; ++i) ASSERT_EQ(out[2 * i + 1], far[i]) << i;
}

}  // namespace
