// The one filter for text from outside in log and terminal lines. Free of Qt
// and at the bottom of the tree, so the voice engine's frame dumps, the XMPP
// library and the application's log all use this one copy.
#pragma once

#include "engine/text/Utf8.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace logsafe {

// The length of the valid UTF-8 character at p (RFC 3629: no overlong forms,
// no surrogates, nothing above U+10FFFF) and its code point; 0 when p starts none.
inline size_t Utf8Char(const unsigned char* p, size_t left, uint32_t* cp) {
    const unsigned char c = p[0];
    int follow = 0, lo = 0, hi = 0;
    if (!Utf8Lead(c, &follow, &lo, &hi)) return 0;
    if (follow == 0) {
        *cp = c;
        return 1;
    }
    const size_t n = static_cast<size_t>(follow) + 1;
    *cp = c & (0x7F >> n);
    if (left < n || p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        *cp = (*cp << 6) | (p[i] & 0x3F);
    }
    return n;
}

struct CodeRange {
    uint32_t first, last;
};

// Beyond the controls: every format character (Unicode 15.0's category Cf),
// the line and paragraph separators and the Hangul fillers, all of which
// break a line or show nothing and so can hide or reorder text. Sorted. The
// tag block and the Egyptian format controls are taken whole, unassigned
// places included, so characters added there later are replaced too.
constexpr CodeRange kInvisible[] = {
    {0x00AD, 0x00AD},    // soft hyphen
    {0x0600, 0x0605},    // Arabic number signs
    {0x061C, 0x061C},    // Arabic letter mark
    {0x06DD, 0x06DD},    // Arabic end of ayah
    {0x070F, 0x070F},    // Syriac abbreviation mark
    {0x0890, 0x0891},    // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},    // Arabic disputed end of ayah
    {0x115F, 0x1160},    // Hangul choseong and jungseong fillers
    {0x180E, 0x180E},    // Mongolian vowel separator
    {0x200B, 0x200F},    // zero-width space, joiners, directional marks
    {0x2028, 0x202E},    // line and paragraph separators, embeddings, overrides
    {0x2060, 0x2064},    // word joiner, invisible operators
    {0x2066, 0x206F},    // isolates, deprecated shaping and digit controls
    {0x3164, 0x3164},    // Hangul filler
    {0xFEFF, 0xFEFF},    // byte order mark
    {0xFFA0, 0xFFA0},    // halfwidth Hangul filler
    {0xFFF9, 0xFFFB},    // interlinear annotation
    {0x110BD, 0x110BD},  // Kaithi number sign
    {0x110CD, 0x110CD},  // Kaithi number sign above
    {0x13430, 0x1343F},  // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D173, 0x1D17A},  // musical symbol beam, tie, slur and phrase controls
    {0xE0000, 0xE007F},  // tags
};

// Whether the filter replaces the character: C0 controls, DEL, C1 controls
// and the invisible characters above.
inline bool Replaced(uint32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    for (const CodeRange& r : kInvisible) {
        if (cp < r.first) return false;
        if (cp <= r.last) return true;
    }
    return false;
}

// The length of the start of a UTF-8 character that ends the text unfinished
// (a lead byte and the continuation bytes it may still take); 0 when the text
// ends on a whole character or on bytes that start none.
inline size_t UnfinishedTail(const unsigned char* p, size_t n) {
    for (size_t k = 1; k <= 3 && k <= n; ++k) {
        const unsigned char c = p[n - k];
        int follow = 0, lo = 0, hi = 0;
        if (Utf8Lead(c, &follow, &lo, &hi)) {
            if (static_cast<size_t>(follow) < k) return 0;
            for (size_t i = 1; i < k; ++i) {
                const unsigned char b = p[n - k + i];
                if (i == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return 0;
            }
            return k;
        }
        if ((c & 0xC0) != 0x80) return 0;
    }
    return 0;
}

}  // namespace logsafe

// Text from outside (a server, a peer, a page, a file name) made fit for one
// log line and a terminal: valid UTF-8 stays as it is, while every control
// (C0, DEL, C1: category Cc), every format character (category Cf: the
// bidirectional marks, embeddings, overrides and isolates, zero-width
// characters, soft hyphen, BOM, tags and the rest), the line and paragraph
// separators (U+2028, U+2029), the Hangul fillers (U+115F, U+1160, U+3164,
// U+FFA0) and each byte that is not part of valid UTF-8 become '?', one per
// character or byte, so the text never grows. With showBreaks, tab, line feed
// and carriage return are written as \t, \n and \r instead, for raw traffic
// that should read as it was sent. A negative length means the text ends at
// its NUL byte; a null text gives "".
inline std::string LogSafeText(const char* text, long length = -1, bool showBreaks = false);

inline std::string LogSafeText(const char* text, long length, bool showBreaks) {
    std::string out;
    if (!text) return out;
    const size_t size = length < 0 ? strlen(text) : static_cast<size_t>(length);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    out.reserve(size);
    for (size_t i = 0; i < size;) {
        uint32_t cp = 0;
        const size_t n = logsafe::Utf8Char(p + i, size - i, &cp);
        if (n == 0) {
            out += '?';
            ++i;
            continue;
        }
        if (!logsafe::Replaced(cp)) {
            out.append(text + i, n);
        } else if (showBreaks && (cp == '\t' || cp == '\n' || cp == '\r')) {
            out += '\\';
            out += cp == '\t' ? 't' : cp == '\n' ? 'n' : 'r';
        } else {
            out += '?';
        }
        i += n;
    }
    return out;
}

// LogSafeText for text that comes in pieces (the reads of a stream): a UTF-8
// character cut at the end of one piece is held back (at most 3 bytes) and
// shown whole with the next; held bytes that the next piece does not continue
// show as '?', and so do those still held when the stream ends (Finish).
class LogSafeTextPieces {
public:
    explicit LogSafeTextPieces(bool showBreaks = false) : showBreaks_(showBreaks) {}

    std::string Next(const char* text, long length) {
        std::string piece(hold_, held_);
        if (text) piece.append(text, length < 0 ? strlen(text) : static_cast<size_t>(length));
        held_ = logsafe::UnfinishedTail(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
        memcpy(hold_, piece.data() + piece.size() - held_, held_);
        return LogSafeText(piece.data(), static_cast<long>(piece.size() - held_), showBreaks_);
    }

    std::string Finish() {
        std::string out(held_, '?');
        held_ = 0;
        return out;
    }

    bool Holding() const { return held_ > 0; }

private:
    bool showBreaks_;
    char hold_[3] = {};
    size_t held_ = 0;
};
