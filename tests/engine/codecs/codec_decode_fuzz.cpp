// Every decoder on arbitrary payloads, the way the receive path calls them:
// repeatedly into a buffer of limited room until the payload is consumed.
// The first byte picks the room; an empty rest asks for concealment.
#include "engine/codecs/codec_adapter.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Decoders {
#if defined(ZV_HAVE_ILBC)
    voip_codec_adapter* all[6];
#else
    voip_codec_adapter* all[5];
#endif
    Decoders()
        : all{codec_adapter_gsm_new(), codec_adapter_ulaw_new(), codec_adapter_alaw_new(),
              codec_adapter_speex_new(8000), codec_adapter_speex_new(16000),
#if defined(ZV_HAVE_ILBC)
              codec_adapter_ilbc_new(),
#endif
          } {
        for (voip_codec_adapter* c : all)
            if (!c) abort();
    }
    ~Decoders() {
        for (voip_codec_adapter* c : all) codec_adapter_destroy(c);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int room = 1 + (data[0] * 1024) / 256;  // 1..1021 samples
    const int len = static_cast<int>(size - 1);
    // Exact-size copies, so that any read or write past them is caught.
    std::vector<unsigned char> payload(data + 1, data + size);
    // The Speex adapters print their settings when made.
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    Decoders fresh;  // no state carried from one input to the next
    for (voip_codec_adapter* c : fresh.all) {
        int left = len;
        for (int round = 0; round < 64; ++round) {
            std::vector<short> out(room);
            int inlen = left, outlen = room;
            const unsigned char* in = left ? payload.data() + (len - left) : nullptr;
            int r = c->decode(c, &inlen, in, &outlen, out.data());
            if (outlen < 0 || outlen > room || inlen < 0 || inlen > left) abort();
            if (r != 0 || inlen == left || inlen == 0) break;
            left = inlen;
        }
    }
    return 0;
}
