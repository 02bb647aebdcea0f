// The dial string the engine reads, and its split; the application checks
// its own strings with the same split before it dials.
#pragma once

// A dial string "user:secret@host:port/number@context", split.
struct iax_dial_parts {
    char user[80];
    char secret[80];
    char host[256];
    int port;             // 4569 when none is given
    char number[256];
    char context[256];
};

// Splits a dial string; 0, or -1 without one.
int iax_dial_string_parse(const char* dialstr, iax_dial_parts* out);
