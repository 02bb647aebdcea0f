// The engine's log: a mask of engine levels and one application callback.
#pragma once

#include <cstdarg>

// Engine log levels.
enum {
    VOIP_LOG_CRITICAL = 1,
    VOIP_LOG_ERROR = 2,
    VOIP_LOG_WARNING = 4,
    VOIP_LOG_INFO = 8,
    VOIP_LOG_DEBUG = 32,
    VOIP_LOG_IAX = 256,  // IAX2 frame dumps and parser complaints
};

typedef void (*voip_log_callback)(unsigned level, const char* format, va_list args);

// Default 63: levels 1 to 32.
void voip_log_mask_set(int mask);
int voip_log_mask_get(void);

// Also routes the IAX2 layer's output and error lines into the engine log at
// level 256 ("%s" and "ERROR: %s"); null restores their defaults.
void voip_log_callback_set(voip_log_callback callback);

// Writes the message when level & mask is non-zero: to the callback when one
// is set, else to standard output.
void voip_log(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// voip_log for lines that any datagram from anywhere can cause (stray,
// forged or malformed frames): at most a few dozen a second get through, so
// a flood cannot fill the log or hold the engine thread writing it. The
// number left out is logged with the next line that gets through.
void voip_log_stray(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));
