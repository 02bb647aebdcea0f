#include "engine/client/voip_log.h"

#include "engine/iax2/iax_output.h"

#include <atomic>
#include <cstdio>

namespace {

std::atomic<int> gMask{63};
std::atomic<voip_log_callback> gCallback{nullptr};

void IaxOutputToLog(const char* line) { voip_log(VOIP_LOG_IAX, "%s", line); }
void IaxErrorToLog(const char* line) { voip_log(VOIP_LOG_IAX, "ERROR: %s", line); }

}  // namespace

void voip_log_mask_set(int mask) { gMask = mask; }
int voip_log_mask_get(void) { return gMask; }

void voip_log_callback_set(voip_log_callback callback) {
    gCallback = callback;
    iax_set_output(callback ? &IaxOutputToLog : nullptr);
    iax_set_error(callback ? &IaxErrorToLog : nullptr);
}

void voip_log(unsigned level, const char* format, ...) {
    if (!(level & static_cast<unsigned>(gMask.load()))) return;
    va_list args;
    va_start(args, format);
    if (voip_log_callback cb = gCallback.load()) {
        cb(level, format, args);
    } else {
        vprintf(format, args);
    }
    va_end(args);
}
