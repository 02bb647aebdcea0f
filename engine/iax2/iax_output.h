// The IAX2 layer's two text hooks: output lines (frame dumps) and error lines
// (parser complaints). The engine points them at its log.
#pragma once

typedef void (*iax_line_hook)(const char* line);

// A null hook restores the default: output to standard output as it is,
// errors to standard error as "WARNING: %s".
void iax_set_output(iax_line_hook hook);
void iax_set_error(iax_line_hook hook);

// Format one line and hand it to the hook.
void iax_output(const char* format, ...) __attribute__((format(printf, 1, 2)));
void iax_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
