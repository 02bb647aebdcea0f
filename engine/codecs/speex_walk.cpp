// Playing time of a Speex payload, found by walking its bit-stream.
//
// A wideband frame is a narrowband frame followed by a high-band layer (a
// 1 bit, a 3-bit sub-mode, the layer's bits), so the layers of one frame are
// met at the start of the next step. Layer and frame sizes below count their
// own header bits; they are libspeex's (wideband sub-mode 0 is a bare 4-bit
// header, sent for silence with DTX).
#include "engine/codecs/codec_speex.h"

#include "engine/client/voip_log.h"

namespace {

const int kWideBits[8] = {4, 36, 112, 192, 352, 0, 0, 0};
const int kNarrowBits[9] = {5, 43, 119, 160, 220, 300, 364, 492, 79};
const int kInbandBits[16] = {1, 1, 4, 4, 4, 4, 4, 4, 8, 8, 16, 16, 32, 32, 64, 64};

class BitReader {
public:
    BitReader(const unsigned char* data, int len) : data_(data), total_(static_cast<long>(len) * 8) {}
    long Left() const { return total_ - pos_; }
    // n bits from pos_ + skip; the caller has checked they lie inside.
    unsigned Peek(int n, int skip = 0) const {
        unsigned v = 0;
        for (int i = 0; i < n; ++i) {
            long p = pos_ + skip + i;
            v = (v << 1) | ((data_[p >> 3] >> (7 - (p & 7))) & 1u);
        }
        return v;
    }
    void Skip(long n) { pos_ += n; }

private:
    const unsigned char* data_;
    long total_;
    long pos_ = 0;
};

}  // namespace

int getSpeexFrameLen(const unsigned char* data, int len) {
    if (!data || len <= 0) return 0;
    BitReader r(data, len);
    int frames = 0;
    while (r.Left() > 4) {
        int layers = 0;
        while (r.Left() >= 5 && r.Peek(1) == 1) {
            if (++layers > 2) {
                voip_log(VOIP_LOG_DEBUG, "IAXENGINE: \tCORRUPT too many wideband streams in a row\n\n");
                voip_log(VOIP_LOG_DEBUG, "IAXENGINE: getSpeexFrameLen: ERROR reading wideband frames\n\n");
                return frames * 20;
            }
            r.Skip(kWideBits[r.Peek(3, 1)]);
        }
        if (r.Left() <= 4) {
            voip_log(VOIP_LOG_DEBUG, "IAXENGINE: getSpeexFrameLen: ERROR not enough bits left after wb\n\n");
            break;
        }
        unsigned mode = r.Peek(5);
        if (mode <= 8) {
            r.Skip(kNarrowBits[mode]);
            ++frames;
        } else if (mode == 13 || mode == 14) {
            if (r.Left() < 9) break;
            unsigned n = r.Peek(4, 5);
            // User data: a 4-bit byte count, 5 more bits, the bytes.
            // In-band request: a 4-bit code and its payload.
            r.Skip(mode == 13 ? 14 + 8 * static_cast<long>(n) : 9 + kInbandBits[n]);
        } else {
            break;  // the terminator, or not Speex
        }
    }
    return frames * 20;
}
