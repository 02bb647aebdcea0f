// The filter for outside text in log lines, on its own: no Qt, no logger.
#include "engine/text/LogSafeText.h"

#include <gtest/gtest.h>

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
        {"next to the ranges", "\x7E\xC2\xA0\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xF4\x8F\xBF\xBF",
         "\x7E\xC2\xA0\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xF4\x8F\xBF\xBF",
         "\x7E\xC2\xA0\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xF4\x8F\xBF\xBF"},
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
