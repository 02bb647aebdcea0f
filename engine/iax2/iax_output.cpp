/*
 * Formats text into a bounded line and hands it to one of two hooks, held in atomics so they can
 * be swapped while other threads print.
 */
#include "engine/iax2/iax_output.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

void DefaultOutput(const char* line) { fputs(line, stdout); }
void DefaultError(const char* line) { fprintf(stderr, "WARNING: %s", line); }

std::atomic<iax_line_hook> gOutput{&DefaultOutput};
std::atomic<iax_line_hook> gError{&DefaultError};

void Emit(std::atomic<iax_line_hook>& hook, const char* format, va_list args) {
    // Longer text is cut to 1023 characters, losing any final newline; the buffer dies on return,
    // so a hook must copy what it keeps.
    char line[1024];
    vsnprintf(line, sizeof line, format, args);
    hook.load()(line);
}

}  // namespace

// A line in progress on another thread may still reach the old hook afterwards.
void iax_set_output(iax_line_hook hook) { gOutput = hook ? hook : &DefaultOutput; }
void iax_set_error(iax_line_hook hook) { gError = hook ? hook : &DefaultError; }

void iax_output(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Emit(gOutput, format, args);
    va_end(args);
}

void iax_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Emit(gError, format, args);
    va_end(args);
}
