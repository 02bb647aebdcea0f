// The filter for outside text in log lines, on its own: no Qt, no logger.
#include "engine/text/LogSafeText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The filter for outside text: what must go, what must stay, and invalid
// UTF-8 replaced byte by byte without ever cutting a valid character apart.
TEST(LogSafeText, ReplacesWhatBendsALineAndKeepsUtf8Text) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;        // as a name or id in a line
        std::string outBreaks;  // with the line breaks shown (traffic)
    };
    const Case cases[] = {
        {"ASCII", "alice@example.test/a b", "alice@example.test/a b", "alice@example.test/a b"},
        {"UTF-8 of 2, 3 and 4 bytes", "Zo\xC3\xAB \xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80",
         "Zo\xC3\xAB \xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80", "Zo\xC3\xAB \xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80"},
        {"next to the ranges", "\x7E\xC2\xA0\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xB0\xF4\x8F\xBF\xBF",
         "\x7E\xC2\xA0\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xB0\xF4\x8F\xBF\xBF",
         "\x7E\xC2\xA0\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xB0\xF4\x8F\xBF\xBF"},
        {"C0 and DEL", "a\x01\x1B[1m\x7F" "b", "a?\?[1m?b", "a?\?[1m?b"},
        {"line breaks and tab", "a\r\nb\tc", "a??b?c", "a\\r\\nb\\tc"},
        {"C1 first and last", "\xC2\x80x\xC2\x9F", "?x?", "?x?"},
        {"separators", "\xE2\x80\xA8\xE2\x80\xA9", "??", "??"},
        {"bidirectional controls", "\xE2\x80\xAA\xE2\x80\xAE\xE2\x81\xA6\xE2\x81\xA9", "????", "????"},
        // Invisible format characters, each range at its ends: Arabic letter
        // mark, zero-width space to RLM, word joiner to invisible plus, BOM,
        // interlinear annotation, tags.
        {"Arabic letter mark", "a\xD8\x9C" "b", "a?b", "a?b"},
        {"zero-width and directional marks", "a\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8D\xE2\x80\x8E\xE2\x80\x8F" "b",
         "a?????b", "a?????b"},
        {"word joiner to invisible plus", "a\xE2\x81\xA0\xE2\x81\xA2\xE2\x81\xA4" "b", "a???b", "a???b"},
        {"byte order mark", "\xEF\xBB\xBF" "x\xEF\xBB\xBF", "?x?", "?x?"},
        {"interlinear annotation", "\xEF\xBF\xB9t\xEF\xBF\xBAr\xEF\xBF\xBB", "?t?r?", "?t?r?"},
        {"tag characters", "\xF0\x9F\x8F\xB4\xF3\xA0\x80\x80\xF3\xA0\x80\x81\xF3\xA0\x81\xA7\xF3\xA0\x81\xBF",
         "\xF0\x9F\x8F\xB4????", "\xF0\x9F\x8F\xB4????"},
        {"next to the format ranges",
         "\xD8\x9B\xD8\x9D\xE2\x80\x8A\xE2\x80\x90\xE2\x81\x9F\xE2\x81\xA5\xEF\xBB\xBE\xEF\xBC\x80\xEF\xBF\xB8"
         "\xEF\xBF\xBC\xF3\xA0\x82\x80\xF3\x9F\xBF\xBF",
         "\xD8\x9B\xD8\x9D\xE2\x80\x8A\xE2\x80\x90\xE2\x81\x9F\xE2\x81\xA5\xEF\xBB\xBE\xEF\xBC\x80\xEF\xBF\xB8"
         "\xEF\xBF\xBC\xF3\xA0\x82\x80\xF3\x9F\xBF\xBF",
         "\xD8\x9B\xD8\x9D\xE2\x80\x8A\xE2\x80\x90\xE2\x81\x9F\xE2\x81\xA5\xEF\xBB\xBE\xEF\xBC\x80\xEF\xBF\xB8"
         "\xEF\xBF\xBC\xF3\xA0\x82\x80\xF3\x9F\xBF\xBF"},
        {"raw C1 byte and stray continuation", "a\x9B" "b\x85\xBF", "a?b??", "a?b??"},
        {"character cut short at the end", "x\xE4\xBD", "x??", "x??"},
        {"character cut short by ASCII", "\xF0\x9F\x98" "a", "???a", "???a"},
        {"overlong forms", "\xC0\xAF\xC1\xBF\xE0\x80\xAF\xF0\x80\x80\xAF", "???????????", "???????????"},
        {"surrogate and beyond U+10FFFF", "\xED\xA0\x80\xF4\x90\x80\x80\xF5\x80", "?????????", "?????????"},
        {"bytes never used", "\xFE\xFF", "??", "??"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LogSafeText(c.in.c_str()), c.out);
        EXPECT_EQ(LogSafeText(c.in.data(), static_cast<long>(c.in.size()), true), c.outBreaks);
    }
    // A length counts: a NUL inside is a control, and a cut stops the text.
    EXPECT_EQ(LogSafeText("a\0b", 3), "a?b");
    EXPECT_EQ(LogSafeText("Zo\xC3\xAB", 3), "Zo?");
    EXPECT_EQ(LogSafeText(nullptr), "");
    EXPECT_EQ(LogSafeText(""), "");
}

// Text in pieces: a character cut between two pieces comes out whole with the
// second; what the next piece does not continue, and what is still held at
// the end, shows as '?' once per byte; nothing is held but a real start.
TEST(LogSafeTextPieces, KeepsACharacterCutBetweenPiecesWhole) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> shown;  // per piece
        std::string atEnd;               // Finish()
    };
    const Case cases[] = {
        {"2-byte character", {"Zo\xC3", "\xAB!"}, {"Zo", "\xC3\xAB!"}, ""},
        {"4-byte character over three pieces", {"a\xF0\x9F", "\x98", "\x80z"}, {"a", "", "\xF0\x9F\x98\x80z"}, ""},
        {"3 bytes held, the most", {"\xE4\xBD\xA0\xF0\x9F\x98", "\x80"}, {"\xE4\xBD\xA0", "\xF0\x9F\x98\x80"}, ""},
        {"not continued", {"x\xE4\xBD", "y\xBD"}, {"x", "??y?"}, ""},
        {"held at the end", {"x\xF0\x9F\x98"}, {"x"}, "???"},
        {"a control cut between pieces", {"a\xE2\x80", "\xAE" "b\r", "\n"}, {"a", "?b\\r", "\\n"}, ""},
        {"invalid starts are not held", {"a\xC0", "\xE0\x80", "\xED\xA0", "\xF4\x90", "\xFF"},
         {"a?", "??", "??", "??", "?"}, ""},
        {"whole characters are not held", {"\xC3\xAB", "\xE4\xBD\xA0", "\xF0\x9F\x98\x80"},
         {"\xC3\xAB", "\xE4\xBD\xA0", "\xF0\x9F\x98\x80"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogSafeTextPieces pieces(true);
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_EQ(pieces.Next(c.pieces[i].data(), static_cast<long>(c.pieces[i].size())), c.shown[i]) << i;
        }
        EXPECT_EQ(pieces.Holding(), !c.atEnd.empty());
        EXPECT_EQ(pieces.Finish(), c.atEnd);
        EXPECT_FALSE(pieces.Holding());
        EXPECT_EQ(pieces.Next("\xAB", 1), "?");  // nothing left from before
    }
}

namespace {

std::string Utf8Of(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

}  // namespace

// Every range of controls, format characters, separators and fillers, each
// character of it alone and inside a word, with the visible characters just
// outside it kept (0: the place beside it is unassigned or itself replaced).
TEST(LogSafeText, ReplacesEachRangeOfInvisibleCharactersWhole) {
    struct Range {
        const char* name;
        uint32_t first, last;
        uint32_t before, after;
    };
    const Range ranges[] = {
        {"C0 controls", 0x00, 0x1F, 0, 0x20},
        {"DEL and C1 controls", 0x7F, 0x9F, 0x7E, 0xA0},
        {"soft hyphen", 0xAD, 0xAD, 0xAC, 0xAE},
        {"Arabic number signs", 0x600, 0x605, 0, 0x606},
        {"Arabic letter mark", 0x61C, 0x61C, 0x61B, 0x61D},
        {"Arabic end of ayah", 0x6DD, 0x6DD, 0x6DC, 0x6DE},
        {"Syriac abbreviation mark", 0x70F, 0x70F, 0, 0x710},
        {"Arabic pound and piastre marks above", 0x890, 0x891, 0, 0},
        {"Arabic disputed end of ayah", 0x8E2, 0x8E2, 0x8E1, 0x8E3},
        {"Hangul choseong and jungseong fillers", 0x115F, 0x1160, 0x115E, 0x1161},
        {"Mongolian vowel separator", 0x180E, 0x180E, 0x180D, 0x180F},
        {"zero-width space to right-to-left mark", 0x200B, 0x200F, 0x200A, 0x2010},
        {"separators, embeddings and overrides", 0x2028, 0x202E, 0x2027, 0x202F},
        {"word joiner to invisible plus", 0x2060, 0x2064, 0x205F, 0},
        {"isolates to nominal digit shapes", 0x2066, 0x206F, 0, 0x2070},
        {"Hangul filler", 0x3164, 0x3164, 0x3163, 0x3165},
        {"byte order mark", 0xFEFF, 0xFEFF, 0xFEFC, 0xFF01},
        {"halfwidth Hangul filler", 0xFFA0, 0xFFA0, 0xFF9F, 0xFFA1},
        {"interlinear annotation", 0xFFF9, 0xFFFB, 0, 0xFFFC},
        {"Kaithi number sign", 0x110BD, 0x110BD, 0x110BC, 0x110BE},
        {"Kaithi number sign above", 0x110CD, 0x110CD, 0, 0},
        {"Egyptian hieroglyph format controls", 0x13430, 0x1343F, 0x1342E, 0},
        {"shorthand format controls", 0x1BCA0, 0x1BCA3, 0x1BC9F, 0},
        {"musical beams, ties, slurs and phrases", 0x1D173, 0x1D17A, 0x1D172, 0x1D17B},
        {"tags", 0xE0000, 0xE007F, 0, 0xE0100},
    };
    for (const Range& r : ranges) {
        SCOPED_TRACE(r.name);
        for (uint32_t cp = r.first; cp <= r.last; ++cp) {
            const std::string one = Utf8Of(cp);
            EXPECT_EQ(LogSafeText(one.data(), static_cast<long>(one.size())), "?") << std::hex << cp;
            const std::string word = "a" + one + "b";
            EXPECT_EQ(LogSafeText(word.data(), static_cast<long>(word.size())), "a?b") << std::hex << cp;
        }
        for (uint32_t cp : {r.before, r.after}) {
            if (cp == 0) continue;
            const std::string kept = "a" + Utf8Of(cp) + "b";
            EXPECT_EQ(LogSafeText(kept.c_str()), kept) << std::hex << cp;
        }
    }
}

// Against the Unicode data of this machine (python3's unicodedata): every
// control (Cc), format character (Cf) and separator (Zl, Zp), and the Hangul
// fillers, are replaced; every other assigned character passes unchanged; an
// unassigned place is replaced only inside the two blocks taken whole (tags,
// Egyptian format controls).
TEST(LogSafeText, AgreesWithTheUnicodeCategoriesOnEveryCodePoint) {
    // One letter per code point: r replaced, n unassigned, k kept, s surrogate.
    const char* script =
        "import sys, unicodedata as u\n"
        "fill = {0x115F, 0x1160, 0x3164, 0xFFA0}\n"
        "def k(c):\n"
        "    g = u.category(chr(c))\n"
        "    if g in (\"Cc\", \"Cf\", \"Zl\", \"Zp\") or c in fill: return \"r\"\n"
        "    return {\"Cn\": \"n\", \"Cs\": \"s\"}.get(g, \"k\")\n"
        "sys.stdout.write(u.unidata_version + \" \" + \"\".join(k(c) for c in range(0x110000)))\n";
    std::string command = "python3 -c '";
    command += script;
    command += "'";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ASSERT_EQ(pclose(p), 0);
    const size_t space = out.find(' ');
    ASSERT_NE(space, std::string::npos);
    const std::string kinds = out.substr(space + 1);
    ASSERT_EQ(kinds.size(), 0x110000u);
    std::printf("Unicode data %s\n", out.substr(0, space).c_str());

    std::vector<uint32_t> passed, replaced;
    for (uint32_t cp = 0; cp < 0x110000; ++cp) {
        const char kind = kinds[cp];
        if (kind == 's') continue;
        const std::string in = Utf8Of(cp);
        const std::string shown = LogSafeText(in.data(), static_cast<long>(in.size()));
        const bool isReplaced = shown == "?" && in != "?";
        if (!isReplaced) {
            ASSERT_EQ(shown, in) << std::hex << cp;  // never changed otherwise
        }
        const bool wholeBlock = (cp >= 0xE0000 && cp <= 0xE007F) || (cp >= 0x13430 && cp <= 0x1343F);
        if (kind == 'r' && !isReplaced) passed.push_back(cp);
        if (isReplaced && (kind == 'k' || (kind == 'n' && !wholeBlock))) replaced.push_back(cp);
    }
    auto Hex = [](const std::vector<uint32_t>& v) {
        std::string s;
        char b[16];
        for (size_t i = 0; i < v.size() && i < 20; ++i) {
            std::snprintf(b, sizeof b, " U+%04X", static_cast<unsigned>(v[i]));
            s += b;
        }
        return s;
    };
    EXPECT_TRUE(passed.empty()) << passed.size() << " invisible characters pass:" << Hex(passed);
    EXPECT_TRUE(replaced.empty()) << replaced.size() << " other characters replaced:" << Hex(replaced);
}
