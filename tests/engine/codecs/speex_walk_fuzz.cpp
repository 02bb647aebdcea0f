// The Speex bit-stream walk on arbitrary payloads.
#include "engine/client/voip_log.h"
#include "engine/codecs/codec_speex.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {
void Discard(unsigned, const char*, va_list) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (voip_log_callback_set(Discard), true);
    (void)quiet;
    std::vector<unsigned char> payload(data, data + size);
    const int len = static_cast<int>(payload.size());
    const int ms = getSpeexFrameLen(payload.empty() ? nullptr : payload.data(), len);
    // At most one 20 ms frame per 5 bits.
    if (ms < 0 || ms % 20 != 0 || ms > 20 * (len * 8 / 5 + 1)) abort();
    return 0;
}
