// End-to-end calls between two engines through the paced virtual sound
// card: speech fed to each microphone must come out of the far speaker, per
// codec, in both directions; a locally played tone must reach the own
// speaker; DTMF digits must arrive at the far end.
#include "tests/engine/client/call_rig.h"

#include "engine/client/voip.h"
#include "engine/codecs/codec_adapter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using zvcall::CallRig;

struct CodecCase {
    const char* name;
    const char* format;
    int rate;
    double min_found;  // share of speech segments found again
    double min_exact;  // share of segments equal to one G.711 round trip
};

// The checks, per direction, after a first alignment of the whole speech:
// - every codec: the share of 200 ms speech segments found again (waveform
//   correlation 0.5 or more within 200 ms of the first alignment; the jitter
//   buffer may drop or stretch a frame as it adapts, which shifts what
//   follows);
// - u-law and a-law: the share of those segments that hold, sample for
//   sample, exactly one G.711 encode and decode of the speech.
// Seen in 8 quiet runs: every segment found and exact (global correlation
// 0.9999, every sample equal); GSM global correlation 0.94-0.95, Speex
// narrow band 0.66-0.86, wide band 0.90-0.93, every segment found. Under a
// full parallel test run with a build beside it one u-law run lost a few
// frames mid-speech (global correlation 0.62, 58 % of samples equal), and
// even on an idle machine about one direction in four has one segment the
// jitter buffer stretched or cut by a frame (exact 0.86-0.89; twice, 0.71).
// Such a segment is still found; a wrong or broken G.711 path leaves none
// exact. So: 80 % found, half exact. Speex's waveform wanders most (wide band once had
// one segment of eight below 0.5): 70 % found. The path before voice frames
// were stamped by their samples (one frame in eight played, the rest
// concealed) scored 0.28 correlation with u-law, and 2 of 9 segments found.
// iLBC (30 ms frames), in 13 runs (some beside a fuzzer): every segment
// found both ways, global correlation 0.82-0.83 and 0.87-0.88, the weakest
// segment 0.60-0.61 (the last word, as with Speex narrow band); in 9 of the
// same runs Speex wide band missed one segment in 10 directions of 18,
// narrow band one of nine once. So iLBC as GSM: 80 % found.
const CodecCase kCases[] = {
    {"ulaw", "ulaw", 8000, 0.8, 0.5},
    {"alaw", "alaw", 8000, 0.8, 0.5},
    {"gsm", "gsm", 8000, 0.8, 0.0},
    {"speex_nb", "speex", 8000, 0.7, 0.0},
    {"speex_wb", "speex", 16000, 0.7, 0.0},
    {"ilbc", "ilbc", 8000, 0.8, 0.0},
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

// The send path hands the encoder whole frames from the call's first on:
// reads sized before the encoder existed once gave iLBC and wide band Speex
// two short frames, refused with an error line, at the start of every call.
void ExpectNoCodecErrors(const CallRig& rig) {
    for (const zvcall::End* e : {&rig.a, &rig.b}) {
        const std::string err = e->proc.Err();
        for (const char* what : {"ERROR encoding", "encode error", "decode error"})
            EXPECT_EQ(zvcall::Count(err, what), 0u) << e->name << ": " << what << "\n" << err;
    }
}

TEST_P(CallAudio, SpeechBothWaysToneAndDtmf) {
    const CodecCase& c = GetParam();
#if !defined(ZV_HAVE_ILBC)
    if (std::string(c.format) == "ilbc") GTEST_SKIP() << "built without libilbc: no iLBC call";
#endif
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
    ExpectNoCodecErrors(rig);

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
        const double close = zvcall::CloseFraction(RoundTrip(ref, c), heard, m.lag, 0);
        double mean = 0;
        const long search = c.rate / 5;
        const double found = zvcall::SegmentsMatched(ref, heard, m.lag, c.rate, search, 0.5, &mean);
        const double exact = zvcall::SegmentsExact(RoundTrip(ref, c), heard, m.lag, c.rate, search);
        printf("%s to %s: lag=%ld ncc=%.4f equal=%.4f segments found=%.2f (mean %.3f) exact=%.2f\n",
               dirn == 0 ? "a" : "b", far.name.c_str(), m.lag, m.ncc, close, found, mean, exact);
        EXPECT_GE(found, c.min_found) << far.name;
        if (c.min_exact > 0) {
            EXPECT_GE(exact, c.min_exact) << far.name;
        }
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

// One end allows and prefers iLBC (GSM allowed too), the other speaks GSM
// only: whichever of them dials, the call gets GSM, both ends' STATE lines
// say so, and speech passes both ways. Two short calls on one sound card;
// seen in 11 runs: every segment found in all 44 directions (mean
// 0.90-0.96), so 80 % as for GSM above.
TEST(CallAudioMixed, IlbcEndAndGsmOnlyEndAgreeOnGsm) {
#if !defined(ZV_HAVE_ILBC)
    GTEST_SKIP() << "built without libilbc: no end allows iLBC";
#endif
    const int rate = 8000;
    zvtest::TempDir dir;
    CallRig rig(dir.path());
    const std::vector<short> to_b = zvcall::Speech(dir.path(), "sa", "Seven green boats sail home", rate);
    const std::vector<short> to_a = zvcall::Speech(dir.path(), "sb", "Twelve quiet lamps glow", rate);
    ASSERT_FALSE(to_b.empty());
    ASSERT_FALSE(to_a.empty());
    const double lead = 0.8;
    CallRig::WriteMic(rig.a, Padded(to_b, rate, lead));
    CallRig::WriteMic(rig.b, Padded(to_a, rate, lead));
    ASSERT_TRUE(rig.StartAudio()) << rig.audio().error();

    const std::vector<std::string> ilbc = {"--format", "ilbc", "--allow", "gsm,ilbc"}, gsm = {"--format", "gsm"};
    struct Case {
        const char* name;
        const std::vector<std::string>& a;  // a dials
        const std::vector<std::string>& b;
    } cases[] = {{"the iLBC end dials", ilbc, gsm}, {"the GSM-only end dials", gsm, ilbc}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args_a = {"--filters", "0", "--hangup-after", "3", "--duration", "15"};
        std::vector<std::string> args_b = {"--filters", "0", "--duration", "15"};
        args_a.insert(args_a.end(), c.a.begin(), c.a.end());
        args_b.insert(args_b.end(), c.b.begin(), c.b.end());
        ASSERT_TRUE(rig.Call(args_a, args_b));
        ASSERT_TRUE(rig.Finish(30)) << rig.Tails();
        EXPECT_EQ(rig.a.proc.exit_code(), 0) << rig.Tails();
        EXPECT_EQ(rig.b.proc.exit_code(), 0) << rig.Tails();
        ExpectNoCodecErrors(rig);
        for (const zvcall::End* e : {&rig.a, &rig.b}) {
            const std::string out = e->proc.Out();
            bool complete = false;
            for (const std::string& l : zvcall::Lines(out, "STATE ")) {
                const long format = zvcall::Field(l, "format");
                if (format != 0) {
                    EXPECT_EQ(format, VOIP_FORMAT_GSM) << e->name << ": " << l;
                }
                if (strtol(l.c_str() + l.find("state=") + 6, nullptr, 16) & STATE_COMPLETE) complete = true;
            }
            EXPECT_TRUE(complete) << e->name << rig.Tails();
        }
        for (int dirn = 0; dirn < 2; ++dirn) {
            const std::vector<short>& ref = dirn == 0 ? to_b : to_a;
            const zvcall::End& far = dirn == 0 ? rig.b : rig.a;
            const std::vector<short> heard = far.Heard();
            ASSERT_GT(heard.size(), ref.size()) << far.name << rig.Tails();
            const zvcall::Match m = zvcall::Align(ref, heard, static_cast<long>((lead + 1.5) * rate));
            double mean = 0;
            const double found = zvcall::SegmentsMatched(ref, heard, m.lag, rate, rate / 5, 0.5, &mean);
            printf("%s, %s to %s: ncc=%.4f segments found=%.2f (mean %.3f)\n", c.name, dirn == 0 ? "a" : "b",
                   far.name.c_str(), m.ncc, found, mean);
            EXPECT_GE(found, 0.8) << far.name;
        }
    }
}

}  // namespace
