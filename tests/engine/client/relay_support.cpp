/*
 * Turns the relay's log lines back into audio and measures how much of a sentence it holds.
 * SentAudio picks one direction's voice lines through the two JSON readers, decodes their hex
 * payloads and lays them on a timeline; SpokenShare aligns a sentence with such samples, and
 * PlaceUntilSpoken repeats a call while the share it returns is too low.
 */
#include "tests/engine/client/relay_support.h"

#include "engine/codecs/codec_adapter.h"
#include "tests/engine/client/call_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace zvcall {

double JsonNumber(const std::string& line, const std::string& key) {
    // The match needs exactly one space after the colon; the 4 skipped below are two quotes, colon
    // and space.
    const size_t at = line.find("\"" + key + "\": ");
    return at == std::string::npos ? -1 : atof(line.c_str() + at + key.size() + 4);
}

std::string JsonString(const std::string& line, const std::string& key) {
    const size_t at = line.find("\"" + key + "\": \"");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 5;
    return line.substr(from, line.find('"', from) - from);
}

std::vector<short> SentAudio(const std::string& relay_log, int format, const std::string& dir) {
    voip_codec_adapter* codec = codec_adapter_create(format);
    if (!codec) return {};
    std::vector<short> out;
    long position = 0, last = -1;
    for (const std::string& l : Lines(relay_log, "{")) {
        if (JsonString(l, "dir") != dir || JsonString(l, "fate") != "pass") continue;
        const std::string type = JsonString(l, "type"), hex = JsonString(l, "payload");
        if ((type != "MINI" && type != "VOICE") || hex.empty()) continue;
        const long ts = static_cast<long>(JsonNumber(l, "ts")) & 0xFFFF;
        // Only the low 16 bits count, so the step survives a wrap: from 65530 to 14 is 20 ms.
        // Skipped lines leave their time in the next step.
        if (last >= 0) position += (ts - last) & 0xFFFF;
        last = ts;
        std::vector<unsigned char> bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        short pcm[1024];
        int inlen = static_cast<int>(bytes.size()), outlen = 1024;
        codec->decode(codec, &inlen, bytes.data(), &outlen, pcm);
        // 8 samples per ms, so 20 ms starts at 160; decode leaves the unused room in outlen. Gaps
        // stay zero.
        const size_t at = static_cast<size_t>(position) * 8, n = static_cast<size_t>(1024 - outlen);
        if (out.size() < at + n) out.resize(at + n, 0);
        std::copy(pcm, pcm + n, out.begin() + static_cast<long>(at));
    }
    codec_adapter_destroy(codec);
    return out;
}

double SpokenShare(const std::vector<short>& sentence, const std::vector<short>& sent, int rate) {
    const Match m = Align(sentence, sent, 6L * rate);
    return SegmentsMatched(sentence, sent, m.lag, rate, rate / 5, 0.5, nullptr);
}

double PlaceUntilSpoken(const std::function<double()>& call, double min_spoken, int calls) {
    double spoken = 0;
    for (int placed = 0; placed < calls; ++placed) {
        spoken = call();
        if (spoken >= min_spoken) break;
    }
    // Non-fatal, so the caller still gets the share.
    EXPECT_GE(spoken, min_spoken) << "a sender's device gave it too little of its sentence in " << calls << " calls";
    return spoken;
}

}  // namespace zvcall
