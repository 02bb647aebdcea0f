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

// Controls, line breaks, bidirectional controls, and the invisible format
// characters that hide or join text (zero-width marks, word joiner and
// invisible operators, BOM, interlinear annotation, tags).
inline bool BreaksALine(uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) ||
           cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
           (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) ||
           (cp >= 0xE0000 && cp <= 0xE007F);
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

// Text from outside (a server, a peer, a certificate) made fit for one log
// line and a terminal: valid UTF-8 stays as it is, while C0 controls, DEL,
// C1 controls (U+0080-U+009F), the line and paragraph separators (U+2028,
// U+2029), the bidirectional marks, embeddings, overrides and isolates (U+061C,
// U+200E, U+200F, U+202A-U+202E, U+2066-U+2069), the other invisible format
// characters (U+200B-U+200D, U+2060-U+2064, U+FEFF, U+FFF9-U+FFFB, the tags
// U+E0000-U+E007F) and each byte that is not part of valid UTF-8 become '?'.
// With showBreaks, tab, line feed and carriage return are written as \t, \n
// and \r instead, for raw traffic that should read as it was sent. A negative
// length means the text ends at its NUL byte; a null text gives "".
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
        if (!logsafe::BreaksALine(cp)) {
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
