// The first byte of a UTF-8 character (RFC 3629): how many continuation bytes
// follow it and the range the first of them must lie in, which rules out
// overlong forms, surrogates and values above U+10FFFF.
#pragma once

// False for a byte that starts no character (a continuation byte, C0, C1,
// F5-FF). ASCII starts one with nothing to follow.
inline bool Utf8Lead(unsigned char c, int* follow, int* lo, int* hi) {
    *lo = 0x80;
    *hi = 0xBF;
    if (c < 0x80) {
        *follow = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
        *follow = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        *follow = 2;
        if (c == 0xE0) *lo = 0xA0;
        if (c == 0xED) *hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        *follow = 3;
        if (c == 0xF0) *lo = 0x90;
        if (c == 0xF4) *hi = 0x8F;
    } else {
        return false;
    }
    return true;
}
