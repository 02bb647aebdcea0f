// End-to-end calls between two engines through the paced virtual sound
// card: speech fed to each microphone must come out of the far speaker, per
// codec, in both directions; a locally played tone must reach the own
// speaker; DTMF digits must arrive at the far end.
#include "tests/engine/client/call_rig.h"

#include "engine/client/voip.h"
#include "engine/codecs/codec_adapter.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using zvcall::CallRig;

struct CodecCase {
    const char* name;
    const char* format;
    int rate;
    // Thresholds, measured on this setup (see the comment at kCases).
    double min_ncc;
    double min_close;    // share of samples equal to one codec round trip (G.711)
    double min_envelope;
};

const int kTolerance = 0;

// Thresholds, from runs of this test on the JACK dummy device (lowest value
// seen in 8 runs, 4 of them with the whole suite running in parallel):
// - u-law and a-law: the far speaker holds exactly one G.711 encode and
//   decode of the speech, every sample equal (1.0000 in every run), so the
//   path neither loses, repeats nor conceals a single 20 ms frame. Required:
//   99.5 % equal samples and correlation 0.999.
// - GSM 06.10 and Speex keep the words, not the waveform. Seen: GSM
//   correlation 0.94-0.95, Speex narrow band 0.66-0.86 (its waveform wanders
//   most), Speex wide band 0.90-0.93; the 10 ms energy envelope 0.96-0.99 for
//   all three. Required: correlation 0.85 (GSM), 0.5 (Speex narrow band), 0.8
//   (wide band) and envelope 0.9. The path as it was before voice frames were stamped by
//   their samples (one frame in eight played, the rest concealed) scored
//   0.28 correlation and 0.36 envelope with u-law.
const CodecCase kCases[] = {
    {"ulaw", "ulaw", 8000, 0.999, 0.995, 0.9},
    {"alaw", "alaw", 8000, 0.999, 0.995, 0.9},
    {"gsm", "gsm", 8000, 0.85, 0.0, 0.9},
    {"speex_nb", "speex", 8000, 0.5, 0.0, 0.9},
    {"speex_wb", "speex", 16000, 0.8, 0.0, 0.9},
};

class CallAudio : public ::testing::TestWithParam<CodecCase> {};

// What one encode and decode of the format makes of the samples (G.711
// only; the other codecs keep state, so they are not compared sample-wise).
std::vector<short> RoundTrip(const std::vector<short>& in, const CodecCase& c) {
    const int format = std::string(c.format) == "ulaw"   ? VOIP_FORMAT_ULAW
                       : std::string(c.format) == "alaw" ? VOIP_FORMAT_ALAW
                                                         : 0;
    if (!format) return in;
    voip_codec_adapter* codec = codec_adapter_create(format);
    std::vector<short> out(in.size());
    std::vector<unsigned char> bytes(in.size());
    int inlen = static_cast<int>(in.size()), outlen = static_cast<int>(bytes.size());
    codec->encode(codec, &inlen, in.data(), &outlen, bytes.data());
    const int encoded = static_cast<int>(bytes.size()) - outlen;
    inlen = encoded;
    outlen = static_cast<int>(out.size());
    codec->decode(codec, &inlen, bytes.data(), &outlen, out.data());
    codec_adapter_destroy(codec);
    return out;
}

// Silence before the speech, so the call is up before it starts.
std::vector<short> Padded(const std::vector<short>& speech, int rate, double lead_s) {
    std::vector<short> out(static_cast<size_t>(lead_s * rate), 0);
    out.insert(out.end(), speech.begin(), speech.end());
    return out;
}

TEST_P(CallAudio, SpeechBothWaysToneAndDtmf) {
    const CodecCase& c = GetParam();
    zvtest::TempDir dir;
    CallRig rig(dir.path());
    const std::vector<short> to_b = zvcall::Speech(dir.path(), "sa", "Seven green boats sail home", c.rate);
    const std::vector<short> to_a = zvcall::Speech(dir.path(), "sb", "Twelve quiet lamps glow", c.rate);
    ASSERT_FALSE(to_b.empty());
    ASSERT_FALSE(to_a.empty());
    const double lead = 1.5;
    CallRig::WriteMic(rig.a, Padded(to_b, c.rate, lead));
    CallRig::WriteMic(rig.b, Padded(to_a, c.rate, lead));
    ASSERT_TRUE(rig.StartAudio()) << rig.audio().error();

    const std::string rate = std::to_string(c.rate);
    ASSERT_TRUE(rig.Call({"--rate", rate, "--format", c.format, "--filters", "0", "--dtmf", "12#",
                          "--hangup-after", "5", "--duration", "20"},
                         {"--rate", rate, "--format", c.format, "--filters", "0", "--dtmf", "7",
                          "--tone", "1000", "--duration", "20"}));
    ASSERT_TRUE(rig.Finish(40)) << rig.Tails();
    EXPECT_EQ(rig.a.proc.exit_code(), 0) << rig.Tails();
    EXPECT_EQ(rig.b.proc.exit_code(), 0) << rig.Tails();

    // DTMF: each received digit is reported (as an unhandled event kind 5).
    const std::string dtmf_text = "TEXT subtype=1 Unknown event: 5 for call 0";
    EXPECT_EQ(zvcall::Lines(rig.b.proc.Out(), dtmf_text).size(), 3u) << rig.Tails();
    EXPECT_EQ(zvcall::Lines(rig.a.proc.Out(), dtmf_text).size(), 1u) << rig.Tails();

    for (int dirn = 0; dirn < 2; ++dirn) {
        const std::vector<short>& ref = dirn == 0 ? to_b : to_a;
        const zvcall::End& far = dirn == 0 ? rig.b : rig.a;
        const std::vector<short> heard = far.Heard();
        ASSERT_GT(heard.size(), ref.size()) << far.name << rig.Tails();
        const zvcall::Match m = zvcall::Align(ref, heard, static_cast<long>((lead + 1.5) * c.rate));
        const double close = zvcall::CloseFraction(RoundTrip(ref, c), heard, m.lag, kTolerance);
        const double env = zvcall::EnvelopeCorrelation(ref, heard, m.lag, c.rate);
        printf("%s to %s: lag=%ld (%.0f ms) ncc=%.4f close=%.4f envelope=%.4f\n",
               dirn == 0 ? "a" : "b", far.name.c_str(), m.lag, 1000.0 * m.lag / c.rate - 1000 * lead,
               m.ncc, close, env);
        EXPECT_GE(m.ncc, c.min_ncc) << far.name;
        EXPECT_GE(close, c.min_close) << far.name;
        EXPECT_GE(env, c.min_envelope) << far.name;
    }

    // The tone b played is mixed into b's own speaker, before a's speech.
    const std::vector<short> heard_b = rig.b.Heard();
    const size_t win = static_cast<size_t>(c.rate / 10);
    double best = 0, other = 0;
    for (size_t at = 0; at + win <= heard_b.size() && at < static_cast<size_t>(lead * c.rate);
         at += win / 2) {
        const double share = zvcall::ToneShare(heard_b, at, win, 1000, c.rate);
        if (share > best) {
            best = share;
            other = zvcall::ToneShare(heard_b, at, win, 1400, c.rate);
        }
    }
    printf("tone share at 1000 Hz %.3f, at 1400 Hz %.3f\n", best, other);
    EXPECT_GT(best, 0.9);
    EXPECT_LT(other, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CallAudio, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CodecCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
