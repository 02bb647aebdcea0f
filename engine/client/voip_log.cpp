/*
 * Drops lines whose level is not in the mask and passes the rest to the application's callback or,
 * without one, to standard output. Mask and callback are atomics, so logging takes no lock; the
 * stray-frame counters share a mutex. Stray lines spend a per-second budget before they join the
 * ordinary path.
 */
#include "engine/client/voip_log.h"

#include "engine/iax2/iax_output.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace {

std::atomic<int> gMask{63};
std::atomic<voip_log_callback> gCallback{nullptr};

// Stray-frame lines: a budget per second.
constexpr int kStrayPerSecond = 50;
std::mutex gStrayMutex;
int64_t gStraySecond = -1;
int gStrayUsed = 0;
int gStrayDropped = 0;

// The default mask 63 lacks bit 256, so these lines appear only once the mask includes it.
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

void voip_log_stray(unsigned level, const char* format, ...) {
    if (!(level & static_cast<unsigned>(gMask.load()))) return;
    int dropped = 0;
    {
        std::lock_guard<std::mutex> g(gStrayMutex);
        const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
        if (second != gStraySecond) {
            gStraySecond = second;
            gStrayUsed = 0;
        }
        if (gStrayUsed >= kStrayPerSecond) {
            gStrayDropped++;
            return;
        }
        gStrayUsed++;
        dropped = gStrayDropped;
        gStrayDropped = 0;
    }
    // Logged after gStrayMutex is released, so a callback that itself logs a stray line does not
    // deadlock. Of 80 lines in one second, 50 pass and 30 are counted, then reported with the
    // first line let through in a later second.
    if (dropped) voip_log(level, "IAXENGINE: %d lines about stray frames left out\n", dropped);
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    voip_log(level, "%s", line);
}
