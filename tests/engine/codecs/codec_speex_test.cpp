// Speex: payloads of several frames, the engine-wide settings and how changes
// reach existing adapters, and the bit-stream walk on real encoder output.
#include "engine/client/voip_log.h"
#include "engine/codecs/codec_adapter.h"
#include "engine/codecs/codec_speex.h"
#include "tests/engine/codecs/signal_util.h"
#include "tests/engine/codecs/AdapterTestUtil.h"
#include "tests/support/TestSupport.h"

#include <speex/speex.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using zvtest::Adapter;


// The Speex settings are process-wide, so the fixture resets them before and after a test. Without
// that, a quality or mode set by one test would change the payload sizes, printed lines and
// generation numbers the next one expects.
class SpeexTest : public ::testing::Test {
protected:
    void SetUp() override { voip_speex_config_reset(); }
    void TearDown() override { voip_speex_config_reset(); }

    // Creating an adapter prints its settings. The text is captured and dropped here; a test that
    // checks it calls codec_adapter_speex_new itself.
    Adapter Make(int rate = 8000) {
        Adapter a;
        zvtest::CaptureStdout([&] { a.reset(codec_adapter_speex_new(rate)); });
        return a;
    }

    // One payload of `frames` frames of speech starting at `offset`.
    std::vector<unsigned char> Encode(voip_codec_adapter* c, int frames, size_t offset = 8000,
                                      std::string* printed = nullptr) {
        // The frame size tells the rate: 320 samples is 20 ms at 16000 Hz, anything else is taken
        // as narrowband.
        std::vector<short> speech = sigutil::LoadSpeech(c->minimum_frame == 320 ? 16000 : 8000);
        unsigned char out[1024];
        // Both counts go in and out, in different units: inlen is samples still to encode, outlen
        // is bytes of room left. The payload size is therefore the buffer size minus the final
        // outlen.
        int inlen = c->minimum_frame * frames, outlen = sizeof out;
        // A pending settings change is applied inside encode and prints what it sets, so the
        // captured text shows whether this call applied one.
        std::string text = zvtest::CaptureStdout([&] {
            EXPECT_EQ(0, c->encode(c, &inlen, speech.data() + offset, &outlen, out));
        });
        if (printed) *printed = text;
        EXPECT_EQ(0, inlen);
        return std::vector<unsigned char>(out, out + (sizeof out - outlen));
    }

    // Returns the number of samples written, with `room` as the capacity given to the decoder.
    // `left` receives the payload bytes the decoder did not consume, and `printed` the settings
    // lines, as in Encode.
    int DecodeSamples(voip_codec_adapter* c, const std::vector<unsigned char>& p, int room,
                      std::string* printed = nullptr, int* left = nullptr) {
        std::vector<short> out(room + 1);
        int inlen = static_cast<int>(p.size()), outlen = room;
        std::string text = zvtest::CaptureStdout([&] { EXPECT_EQ(0, c->decode(c, &inlen, p.data(), &outlen, out.data())); });
        if (printed) *printed = text;
        if (left) *left = inlen;
        return room - outlen;
    }
};

// Builds a change record with the other fields zero. The bits say which fields
// voip_speex_config_set takes over, so the zeros in unnamed fields do not overwrite current
// settings; the caller fills in the named ones.
voip_speex_config Change(int bits) {
    voip_speex_config c{};
    c.changed = bits;
    return c;
}

// ---------------------------------------------------------------------------
// Payloads

TEST_F(SpeexTest, PayloadOfSeveralFramesDecodesInOneCall) {
    // A frame is 160 samples at 8000 Hz and 320 at 16000 Hz, so 3 frames give 480 or 960. In the
    // case with room for 320, two of the three narrowband frames fit.
    struct {
        int rate, frames, room, samples;
    } cases[] = {
        {8000, 3, 1024, 480},
        {8000, 6, 1024, 960},
        {8000, 3, 320, 320},  // as far as the room goes
        {16000, 2, 1024, 640},
        {16000, 3, 1024, 960},
    };
    for (const auto& t : cases) {
        // Encoder and decoder are new for each case, so no codec state carries over from the
        // previous payload.
        Adapter enc = Make(t.rate), dec = Make(t.rate);
        std::vector<unsigned char> p = Encode(enc.get(), t.frames);
        int left = -1;
        EXPECT_EQ(t.samples, DecodeSamples(dec.get(), p, t.room, nullptr, &left))
            << t.rate << " Hz, " << t.frames << " frames into " << t.room;
        // This holds for the short-room case too: the third frame is dropped, not kept for another
        // call, so a caller must offer enough room the first time.
        EXPECT_EQ(0, left) << "every byte counts as consumed";
    }
}

// The first byte, 0xD0, is 1 101 0000 in bits: the wideband flag, then sub-mode 5. libspeex
// reports -2 for it, yet the adapter still returns 0 and writes no samples, so outlen keeps its
// full 1024.
TEST_F(SpeexTest, CorruptFrameEndsThePayloadWithoutFailing) {
    Adapter dec = Make();
    // A wideband layer header with sub-mode 5, which does not exist.
    std::vector<unsigned char> p = {0xD0, 0x00, 0x00, 0x00};
    std::vector<short> out(1024);
    int inlen = static_cast<int>(p.size()), outlen = 1024;
    // The capture works on the descriptor, below stdio's buffer. Flushing before it starts keeps
    // earlier text out, and flushing before Stop gets the decoder's message in.
    fflush(stderr);
    zvtest::FdCapture err(2);
    EXPECT_EQ(0, dec->decode(dec.get(), &inlen, p.data(), &outlen, out.data()));
    fflush(stderr);
    std::string text = err.Stop();
    EXPECT_NE(std::string::npos, text.find("decode_int returned non-zero => -2\n")) << text;
    EXPECT_EQ(1024, outlen);
}

// 159 samples is one short of a narrowband frame. The call succeeds but leaves both counts as they
// were, which is how a caller learns that nothing was taken.
TEST_F(SpeexTest, BlockShorterThanAFrameWritesNothing) {
    Adapter enc = Make();
    std::vector<short> in(159, 100);
    unsigned char out[64];
    int inlen = 159, outlen = sizeof out;
    EXPECT_EQ(0, enc->encode(enc.get(), &inlen, in.data(), &outlen, out));
    EXPECT_EQ(159, inlen);
    EXPECT_EQ(64, outlen);
}

// ---------------------------------------------------------------------------
// Settings

TEST_F(SpeexTest, CreationAppliesTheWholeRecord) {
    // The application's start-up change: decoder enhancement, recreate.
    voip_speex_config c = Change(VOIP_SPEEX_DECODE_ENHANCE);
    // Only this setting is changed, yet the text expected below lists the others too, because a
    // new codec has to be given the complete record.
    c.decode_enhance = 1;
    voip_speex_config_set(&c, VOIP_SPEEX_APPLY_RECREATE);
    Adapter a;
    std::string text = zvtest::CaptureStdout([&] { a.reset(codec_adapter_speex_new(8000)); });
    EXPECT_EQ(
        "initializing speex codec:\n"
        "\t codec type: NARROWBAND\n"
        "\t Bitrate mode been changed, updating related parameters\n"
        "\t bitrate mode = CBR\n"
        "\t CBR bitrate = 25000\n"
        "\t CBR quality = 5\n"
        "\t decode enhance = 1\n"
        "\t complexity = 3\n"
        "\t VAD = 1\n"
        "\t DTX = 0\n",
        text);
    // Made after the change: nothing left to apply at its first encode.
    std::string printed;
    // An empty capture shows that the new adapter already counts as up to date and does not apply
    // the same change twice.
    Encode(a.get(), 1, 8000, &printed);
    EXPECT_EQ("", printed);

    std::string wide = zvtest::CaptureStdout([&] { Adapter w(codec_adapter_speex_new(16000)); });
    EXPECT_NE(std::string::npos, wide.find("\t codec type: WIDEBAND\n"));
}

// The generation starts at 1 after a reset. Setting the same record twice raises it once, and a
// record with other change bits raises it again, even when no apply flag is passed.
TEST_F(SpeexTest, GenerationRisesWhenTheChangedWordChanges) {
    EXPECT_EQ(1, voip_speex_generation_get());
    voip_speex_config q = Change(VOIP_SPEEX_QUALITY);
    q.quality = 6;
    voip_speex_config_set(&q, 0);  // differs from the initial 0xED
    EXPECT_EQ(2, voip_speex_generation_get());
    voip_speex_config_set(&q, 0);
    EXPECT_EQ(2, voip_speex_generation_get());
    voip_speex_config v = Change(VOIP_SPEEX_VAD | VOIP_SPEEX_DTX);
    v.vad = 0;
    v.dtx = 1;
    voip_speex_config_set(&v, 0);
    EXPECT_EQ(3, voip_speex_generation_get());

    // The stored record merges the changes: new bits are added to the initial 0xED and only the
    // named fields are replaced. Both records carried a bitrate of 0, but 25000 survives because
    // neither named it.
    voip_speex_config got;
    voip_speex_config_get(&got);
    EXPECT_EQ(0xED | VOIP_SPEEX_QUALITY | VOIP_SPEEX_VAD | VOIP_SPEEX_DTX, got.changed);
    EXPECT_FLOAT_EQ(6.0f, got.quality);
    EXPECT_EQ(0, got.vad);
    EXPECT_EQ(1, got.dtx);
    EXPECT_EQ(25000, got.bitrate);  // not named by any change
}

// The quality sets the CBR rate (the bitrate set before it does not stick):
// 3 narrowband frames take 84 bytes at quality 5 (11 kbit/s) and 114 at
// quality 8 (15 kbit/s). A change reaches both adapters of a call, whichever
// runs first.
TEST_F(SpeexTest, ReconfigureReachesEveryExistingAdapter) {
    // The sizes follow from the frame bits plus a 5-bit terminator, rounded up to bytes. At
    // quality 5 a frame is 220 bits: 3 * 220 + 5 = 665 bits, or 84 bytes. At quality 8 it is 300
    // bits: 905 bits, or 114 bytes.
    Adapter enc = Make(), dec = Make(), other = Make();
    EXPECT_EQ(84u, Encode(enc.get(), 3).size());
    EXPECT_EQ(84u, Encode(other.get(), 3).size());

    voip_speex_config c = Change(VOIP_SPEEX_QUALITY | VOIP_SPEEX_DECODE_ENHANCE);
    c.quality = 8.7f;  // truncated
    c.decode_enhance = 0;
    voip_speex_config_set(&c, VOIP_SPEEX_APPLY_RECONFIGURE);

    std::string printed;
    // Setting the record does not touch the adapters directly; an adapter applies the change at
    // its own next encode or decode. The printed lines cover the named settings and the bitrate
    // mode, not the whole record.
    std::vector<unsigned char> p = Encode(enc.get(), 3, 8000, &printed);
    EXPECT_EQ(114u, p.size());
    EXPECT_EQ("\t bitrate mode = CBR\n\t CBR quality = 8\n\t decode enhance = 0\n", printed);
    // The decoder prints the same lines although the encoder ran first, so one adapter applying
    // the change does not use it up for the others.
    EXPECT_EQ(480, DecodeSamples(dec.get(), p, 1024, &printed));
    EXPECT_EQ("\t bitrate mode = CBR\n\t CBR quality = 8\n\t decode enhance = 0\n", printed);
    EXPECT_EQ(114u, Encode(other.get(), 3).size());
    // Applied once per adapter.
    Encode(enc.get(), 3, 8000, &printed);
    EXPECT_EQ("", printed);
}

// A recreate also waits for the next encode or decode, then prints the creation text ahead of
// anything else. The rebuild happens behind the same adapter pointer, so holders of that pointer
// can go on using it.
TEST_F(SpeexTest, RecreateRebuildsEveryExistingAdapter) {
    Adapter enc = Make(), dec = Make();
    voip_speex_config c = Change(VOIP_SPEEX_COMPLEXITY);
    c.complexity = 2;
    voip_speex_config_set(&c, VOIP_SPEEX_APPLY_RECREATE);
    std::string printed;
    std::vector<unsigned char> p = Encode(enc.get(), 2, 8000, &printed);
    EXPECT_EQ(0u, printed.find("initializing speex codec:\n")) << printed;
    EXPECT_NE(std::string::npos, printed.find("\t complexity = 2\n"));
    EXPECT_EQ(320, DecodeSamples(dec.get(), p, 1024, &printed));
    EXPECT_EQ(0u, printed.find("initializing speex codec:\n")) << printed;
}

// Two changes are set while the adapter is idle, and the second names only DTX. Applying just the
// latest change would leave the quality at 5 and give 84 bytes; 114 shows that the missed quality
// was applied as well.
TEST_F(SpeexTest, AdapterThatMissedChangesReappliesEverything) {
    Adapter idle = Make();
    voip_speex_config q = Change(VOIP_SPEEX_QUALITY);
    q.quality = 8;
    voip_speex_config_set(&q, VOIP_SPEEX_APPLY_RECONFIGURE);
    voip_speex_config d = Change(VOIP_SPEEX_DTX);
    d.dtx = 1;
    voip_speex_config_set(&d, VOIP_SPEEX_APPLY_RECONFIGURE);
    std::string printed;
    EXPECT_EQ(114u, Encode(idle.get(), 3, 8000, &printed).size()) << "the quality change was lost";
    EXPECT_EQ(0u, printed.find("speex update config: a previous reconfig was missed, reconfiguring all\n"))
        << printed;
    EXPECT_NE(std::string::npos, printed.find("\t DTX = 1\n"));
}

// A mode change also reprints the rate and quality that belong to the new mode. An unknown mode, 7
// here, gives a warning in place of those lines, and the encode still succeeds.
TEST_F(SpeexTest, BitrateModesAndTheirLines) {
    struct {
        int mode;
        const char* lines;
    } cases[] = {
        {VOIP_SPEEX_VBR,
         "\t Bitrate mode been changed, updating related parameters\n\t bitrate mode = VBR\n"
         "\t VBR max bitrate = 25000\n\t VBR quality = 5.00\n"},
        {VOIP_SPEEX_ABR,
         "\t Bitrate mode been changed, updating related parameters\n\t bitrate mode = ABR\n"
         "\t ABR bitrate = 25000\n\t ABR quality = 5\n"},
        {7,
         "\t Bitrate mode been changed, updating related parameters\n"
         "WARNING: \t unknown bitrate mode, codec config will be inconsistent\n"},
    };
    for (const auto& t : cases) {
        // The reset comes before Make so that the adapter starts from the default mode and the
        // previous case's mode does not leak in.
        voip_speex_config_reset();
        Adapter a = Make();
        voip_speex_config m = Change(VOIP_SPEEX_BITRATE_MODE);
        m.bitrate_mode = t.mode;
        voip_speex_config_set(&m, VOIP_SPEEX_APPLY_RECONFIGURE);
        std::string printed;
        Encode(a.get(), 1, 8000, &printed);
        EXPECT_EQ(t.lines, printed) << t.mode;
    }
}

// ---------------------------------------------------------------------------
// Bit-stream walk

struct WalkStream {
    int mode_id;     // SPEEX_MODEID_NB / _WB
    bool vbr_dtx;    // VBR with DTX (wideband sends bare sub-mode 0 layers in silence)
    int quality;
    int frames;      // per packet
};

// Encodes speech followed by as much silence with libspeex itself, `frames`
// frames per packet, terminated as the adapter does; returns the packets.
std::vector<std::vector<unsigned char>> LibspeexPackets(const WalkStream& s) {
    const SpeexMode* mode = speex_lib_get_mode(s.mode_id);
    void* enc = speex_encoder_init(mode);
    int on = 1, q = s.quality, frame = 0;
    // libspeex fills in the frame size, 160 or 320 samples, which all the block arithmetic below
    // depends on.
    speex_encoder_ctl(enc, SPEEX_GET_FRAME_SIZE, &frame);
    if (s.vbr_dtx) {
        speex_encoder_ctl(enc, SPEEX_SET_VBR, &on);
        speex_encoder_ctl(enc, SPEEX_SET_DTX, &on);
        // The control call takes an untyped pointer. VBR quality is read as a float and plain
        // quality as an int, so the value needs its own variable of the right type.
        float vq = static_cast<float>(q);
        speex_encoder_ctl(enc, SPEEX_SET_VBR_QUALITY, &vq);
    } else {
        speex_encoder_ctl(enc, SPEEX_SET_QUALITY, &q);
    }
    std::vector<short> speech = sigutil::LoadSpeech(s.mode_id == SPEEX_MODEID_WB ? 16000 : 8000);
    // Exactly 30 frames of speech and 30 of silence. The total of 60 divides by 1, 2 and 3, so no
    // packet size leaves a tail behind.
    speech.resize(frame * 30);
    speech.insert(speech.end(), frame * 30, 0);
    SpeexBits bits;
    speex_bits_init(&bits);
    std::vector<std::vector<unsigned char>> packets;
    for (size_t pos = 0; pos + frame * s.frames <= speech.size(); pos += frame * s.frames) {
        // Only the bit buffer is cleared between packets. The encoder keeps its state, as it would
        // in a continuous stream.
        speex_bits_reset(&bits);
        for (int i = 0; i < s.frames; ++i) speex_encode_int(enc, speech.data() + pos + i * frame, &bits);
        // Mode 15 in 5 bits is the terminator; it tells a reader to stop before the padding of the
        // last byte.
        speex_bits_pack(&bits, 15, 5);
        char out[2048];
        int n = speex_bits_write(&bits, out, sizeof out);
        packets.emplace_back(out, out + n);
    }
    speex_bits_destroy(&bits);
    speex_encoder_destroy(enc);
    return packets;
}

// getSpeexFrameLen returns milliseconds, 20 per frame at either rate, so the expected value
// depends only on the number of frames in the packet.
TEST(SpeexWalk, FindsEveryFrameOfRealEncoderOutput) {
    int checked = 0;
    for (int modeId : {SPEEX_MODEID_NB, SPEEX_MODEID_WB})
        for (bool vbr : {false, true})
            for (int q = 0; q <= 10; ++q)
                for (int frames = 1; frames <= 3; ++frames) {
                    WalkStream s{modeId, vbr, q, frames};
                    for (const auto& p : LibspeexPackets(s)) {
                        ASSERT_EQ(20 * frames, getSpeexFrameLen(p.data(), static_cast<int>(p.size())))
                            << (modeId ? "wideband" : "narrowband") << (vbr ? " VBR+DTX" : " CBR")
                            << " quality " << q << ", " << frames << " frames, " << p.size() << " bytes";
                        ++checked;
                    }
                }
    // Guards against passing on empty input. One setting gives 60 + 30 + 20 = 110 packets, and 2
    // modes * 2 rate controls * 11 qualities make 4840 in total.
    EXPECT_GT(checked, 3000);
}

TEST(SpeexWalk, AdapterPayloadsAtBothRates) {
    // This test does not use the SpeexTest fixture, so it has to reset the shared settings itself.
    voip_speex_config_reset();
    for (int rate : {8000, 16000}) {
        Adapter a;
        zvtest::CaptureStdout([&] { a.reset(codec_adapter_speex_new(rate)); });
        std::vector<short> speech = sigutil::LoadSpeech(rate);
        for (int frames = 1; frames <= 6; ++frames) {
            unsigned char out[1024];
            int inlen = a->minimum_frame * frames, outlen = sizeof out;
            ASSERT_EQ(0, a->encode(a.get(), &inlen, speech.data() + 4000, &outlen, out));
            EXPECT_EQ(20 * frames, getSpeexFrameLen(out, static_cast<int>(sizeof out) - outlen)) << rate;
        }
    }
}

// Packs bits MSB first into bytes, padding the last byte with ones.
struct BitWriter {
    std::vector<unsigned char> bytes;
    // Bits written so far. Its remainder by 8 is the position in the last byte, and 0 means that a
    // new byte must be started.
    int used = 0;
    // Appends the low n bits of value, highest first. On an empty writer, Put(5, 3) writes 101 and
    // leaves the byte 0xA0.
    void Put(unsigned value, int n) {
        for (int i = n - 1; i >= 0; --i) {
            if (used % 8 == 0) bytes.push_back(0);
            if ((value >> i) & 1) bytes.back() |= static_cast<unsigned char>(0x80 >> (used % 8));
            ++used;
        }
    }
    void Zeros(int n) {
        // Goes bit by bit because a run can be longer than an unsigned value has bits, such as the
        // 100 zeros of the truncated frame.
        for (int i = 0; i < n; ++i) Put(0, 1);
    }
    // The padding must not be zeros: five zero bits read as narrowband mode 0, a silence frame,
    // and could add 20 ms to a stream without a terminator.
    std::vector<unsigned char> Done() {
        while (used % 8) Put(1, 1);
        return bytes;
    }
};

// The log callback is a plain function with no context argument, so the collected text has to live
// in a global. The test clears it before each case.
std::string gLog;
void Collect(unsigned level, const char* format, va_list args) {
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    gLog += std::to_string(level) + ":" + line;
}

TEST(SpeexWalk, HandCraftedStreams) {
    struct Case {
        const char* label;
        std::vector<unsigned char> data;
        int ms;
        const char* log;  // expected part of the engine log, or ""
    };
    // A narrowband header is 5 bits, a 0 for "not wideband" and a 4-bit mode. Mode 1 takes 43 bits
    // in all, which leaves 38 for the body.
    auto nb1 = [](BitWriter& w) { w.Put(1, 5), w.Zeros(43 - 5); };  // a narrowband mode-1 frame
    std::vector<Case> cases;
    {
        BitWriter w;
        // Mode 14 is an in-band request: a 4-bit code, here 5, then a value whose length depends
        // on the code, here 4 bits. It adds no time, so the two frames give 40 ms.
        nb1(w), w.Put(14, 5), w.Put(5, 4), w.Zeros(4), nb1(w), w.Put(15, 5);
        cases.push_back({"in-band request between frames", w.Done(), 40, ""});
    }
    {
        BitWriter w;  // user data: 4-bit count 3, then 5 + 8 * 3 bits
        // The skipped 29 bits are zeros on purpose. A walk that stopped short among them would
        // read silence frames there and return more than 40.
        nb1(w), w.Put(13, 5), w.Put(3, 4), w.Zeros(5 + 24), nb1(w), w.Put(15, 5);
        cases.push_back({"user data between frames", w.Done(), 40, ""});
    }
    {
        BitWriter w;  // wideband silence: narrowband frame + bare sub-mode 0 layer
        // 0x8 is 1 000 in bits: the wideband flag and sub-mode 0. A layer belongs to the
        // narrowband frame before it, so two pairs make 40 ms, not 80.
        w.Put(0, 5), w.Put(0x8, 4), w.Put(0, 5), w.Put(0x8, 4), w.Put(15, 5);
        cases.push_back({"wideband sub-mode 0 layers", w.Done(), 40, ""});
    }
    {
        BitWriter w;
        // 0x9 is the wideband flag with sub-mode 1, a 36-bit layer. Two layers may follow a
        // narrowband frame and the third is an error. The walk keeps the 20 ms counted so far and
        // never reaches the last frame.
        nb1(w), w.Put(0x9, 4), w.Zeros(32), w.Put(0x9, 4), w.Zeros(32), w.Put(0x9, 4), w.Zeros(32), nb1(w);
        cases.push_back({"three wideband layers", w.Done(), 20,
                         "32:IAXENGINE: \tCORRUPT too many wideband streams in a row\n\n"
                         "32:IAXENGINE: getSpeexFrameLen: ERROR reading wideband frames\n\n"});
    }
    {
        BitWriter w;
        // 43 + 36 + 1 = 80 bits, exactly 10 bytes. After the layer one bit remains, too few for
        // another header.
        nb1(w), w.Put(0x9, 4), w.Zeros(32), w.Put(0, 1);
        std::vector<unsigned char> d = w.bytes;  // no padding: 1 bit left
        cases.push_back({"nothing after a layer", d, 20,
                         "32:IAXENGINE: getSpeexFrameLen: ERROR not enough bits left after wb\n\n"});
    }
    {
        BitWriter w;
        // Only 112 bits are present after padding, but the frame is counted from its header, so
        // the result is 20 and not 0.
        w.Put(7, 5), w.Zeros(100);  // a 492-bit frame cut short
        cases.push_back({"truncated frame", w.Done(), 20, ""});
    }
    // 0x78 is 01111 000 in bits, the terminator with no frame before it. This case and the three
    // after it hold no frame, so their length is 0.
    cases.push_back({"mode 15 first", {0x78}, 0, ""});
    cases.push_back({"reserved mode", {0x58, 0x00}, 0, ""});  // mode 11
    cases.push_back({"user data cut short", {0x68}, 0, ""});  // mode 13 with 3 bits after it
    cases.push_back({"empty", {}, 0, ""});

    // The mask has to let level 32 through, since the expected messages are logged at that level.
    voip_log_mask_set(63);
    voip_log_callback_set(Collect);
    for (const auto& c : cases) {
        gLog.clear();
        EXPECT_EQ(c.ms, getSpeexFrameLen(c.data.data(), static_cast<int>(c.data.size()))) << c.label;
        // An empty expected text is found in any log, so those cases check only the length.
        EXPECT_NE(std::string::npos, gLog.find(c.log)) << c.label << ": " << gLog;
    }
    // Unhooks the collector so that later tests do not log into gLog.
    voip_log_callback_set(nullptr);
    EXPECT_EQ(0, getSpeexFrameLen(nullptr, 10));
}

// The frame and layer sizes the walk skips are libspeex's own, header bits
// included: each frame of every narrowband mode and each wideband layer
// sub-mode, sized as libspeex reports it, is followed by a frame the walk
// must still find. The bare 4-bit wideband sub-mode 0 layer (silence with
// DTX) is one of them: read as 0 bits, its header would be taken for
// further layers.
TEST(SpeexWalk, FrameSizesAreTheLibrarysOwn) {
    for (int mode = 0; mode <= 8; ++mode) {
        // The query uses one variable both ways: the sub-mode number goes in and its size in bits
        // comes out.
        int bits = mode;
        ASSERT_EQ(0, speex_mode_query(&speex_nb_mode, SPEEX_SUBMODE_BITS_PER_FRAME, &bits));
        ASSERT_GT(bits, 0) << mode;
        BitWriter w;
        w.Put(static_cast<unsigned>(mode), 5), w.Zeros(bits - 5);
        // A known mode-1 frame acts as a marker. If the walk skipped too few or too many bits of
        // the frame under test, it would not land on this header and the sum would not be 40.
        w.Put(1, 5), w.Zeros(43 - 5), w.Put(15, 5);
        std::vector<unsigned char> p = w.Done();
        EXPECT_EQ(40, getSpeexFrameLen(p.data(), static_cast<int>(p.size())))
            << "narrowband mode " << mode << ", " << bits << " bits";
    }
    for (int sub = 0; sub <= 4; ++sub) {
        int bits = sub;
        ASSERT_EQ(0, speex_mode_query(&speex_wb_mode, SPEEX_SUBMODE_BITS_PER_FRAME, &bits));
        // The size includes the 4-bit layer header, so anything smaller would make the count of
        // filler bits below negative.
        ASSERT_GE(bits, 4) << sub;
        BitWriter w;
        for (int frame = 0; frame < 2; ++frame) {
            w.Put(0, 5);  // narrowband silence frame, then its high-band layer
            w.Put(0x8 | static_cast<unsigned>(sub), 4), w.Zeros(bits - 4);
        }
        w.Put(15, 5);
        std::vector<unsigned char> p = w.Done();
        EXPECT_EQ(40, getSpeexFrameLen(p.data(), static_cast<int>(p.size())))
            << "wideband sub-mode " << sub << ", " << bits << " bits";
    }
}

// The walk's reading of in-band requests and user data is libspeex's own:
// the decoder skips them the same way and decodes both frames.
TEST(SpeexWalk, DecoderAgreesOnInbandAndUserData) {
    voip_speex_config_reset();
    Adapter dec;
    zvtest::CaptureStdout([&] { dec.reset(codec_adapter_speex_new(8000)); });
    for (int m : {13, 14}) {
        BitWriter w;
        w.Put(1, 5), w.Zeros(38);
        // User data with count 2 is followed by 5 + 16 bits. In-band code 9 carries an 8-bit
        // value, where code 5 in the hand-crafted streams carries 4.
        if (m == 13)
            w.Put(13, 5), w.Put(2, 4), w.Zeros(5 + 16);
        else
            w.Put(14, 5), w.Put(9, 4), w.Zeros(8);
        w.Put(1, 5), w.Zeros(38), w.Put(15, 5);
        std::vector<unsigned char> p = w.Done();
        EXPECT_EQ(40, getSpeexFrameLen(p.data(), static_cast<int>(p.size()))) << m;
        short out[1024];
        int inlen = static_cast<int>(p.size()), outlen = 1024;
        ASSERT_EQ(0, dec->decode(dec.get(), &inlen, p.data(), &outlen, out));
        // Two narrowband frames of 160 samples, matching the 40 ms the walk found in the same
        // bytes.
        EXPECT_EQ(320, 1024 - outlen) << m;
    }
}

}  // namespace
