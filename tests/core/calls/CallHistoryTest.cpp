/*
 * Runs call histories through adding, saving and reloading, and compares both the entries in
 * memory and the exact bytes on disk. Entries are kept newest first and are written in that order
 * as UTF-16LE lines of number, name and date, separated by '|'. A history reads its file when it
 * is constructed or given a path with the load flag set, or on an explicit Load. Its destructor
 * saves pending changes, so several tests use an inner block to force that write before they look
 * at the file.
 */
#include "core/calls/SoftphoneCallHistory.h"

#include "tests/support/TestSupport.h"

#include <QDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

using zvtest::ReadFile;
using zvtest::TempDir;
using zvtest::WriteFile;

namespace {

// A local time in March 2026, so tests only vary the day and the time. At(5, 14, 7, 9) appears in
// the file as 05-03-2026 14:07:09.
QDateTime At(int day, int hour, int minute, int second) {
    return QDateTime(QDate(2026, 3, day), QTime(hour, minute, second));
}

CallHistoryEntry E(const char* number, const QString& name, const QDateTime& date) {
    return CallHistoryEntry{QString::fromUtf8(number), name, date};
}

// A text as the file's UTF-16LE bytes.
std::string Utf16(const QString& text) {
    // The bytes are built by hand, low byte first, so the expected file content does not depend on
    // the code under test. U+0416 becomes 16 04, and a character outside the basic plane takes two
    // units, or four bytes.
    std::string out;
    for (QChar c : text) {
        out.push_back(static_cast<char>(c.unicode() & 0xFF));
        out.push_back(static_cast<char>(c.unicode() >> 8));
    }
    return out;
}

std::string Utf16(const char* utf8) { return Utf16(QString::fromUtf8(utf8)); }

// The numbers in list order, newest first, which lets one comparison check both content and order.
std::vector<std::string> Numbers(const SoftphoneCallHistory& h) {
    std::vector<std::string> out;
    for (const auto& e : h.Entries()) out.push_back(e.number.toStdString());
    return out;
}

// Only the permission bits are kept. A file that cannot be examined gives -1, which matches no
// real mode.
int Mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

}  // namespace

TEST(CallHistory, RepeatsFoldOnlyIntoTheNewestEntry) {
    SoftphoneCallHistory h;
    h.Add(E("100", "Ann", At(1, 10, 0, 0)));
    h.Add(E("100", "Ann", At(1, 10, 5, 0)));  // same party again: one entry, later time
    ASSERT_EQ(h.Entries().size(), 1u);
    EXPECT_EQ(h.Entries()[0].date, At(1, 10, 5, 0));

    h.Add(E("100", "ann", At(1, 11, 0, 0)));  // names compare case-sensitively
    h.Add(E("200", "Bob", At(1, 12, 0, 0)));
    h.Add(E("100", "ann", At(1, 13, 0, 0)));  // not the newest: a new entry
    // The last "ann" equals the third entry in number and name, but "200" lies between them, so it
    // stays separate. Folding looks at the front entry and no further.
    EXPECT_EQ(Numbers(h), (std::vector<std::string>{"100", "200", "100", "100"}));
    EXPECT_EQ(h.Entries()[0].date, At(1, 13, 0, 0));
    EXPECT_EQ(h.Entries()[3].name, "Ann");
}

TEST(CallHistory, TheEleventhDistinctCallDropsTheOldest) {
    SoftphoneCallHistory h;
    for (int i = 0; i < 11; ++i)
        h.Add(CallHistoryEntry{QString::number(i), QString(), At(2, 8, i, 0)});
    ASSERT_EQ(h.Entries().size(), 10u);
    // Calls 0 to 10 were added, so 0 has dropped out and 10 stands in front.
    EXPECT_EQ(h.Entries().front().number, "10");
    EXPECT_EQ(h.Entries().back().number, "1");

    SoftphoneCallHistory none(QString(), 0, false);  // a limit of 0 still keeps the newest
    none.Add(E("1", "", At(1, 0, 0, 0)));
    none.Add(E("2", "", At(1, 0, 0, 1)));
    EXPECT_EQ(Numbers(none), (std::vector<std::string>{"2"}));
}

TEST(CallHistory, SurvivesARestartWithOrderDatesAndNonAsciiNames) {
    TempDir dir;
    const QString path = SoftphoneCallHistory::PathIn(QString::fromStdString(dir.path()),
                                                      SoftphoneCallHistory::kOutgoingFileName);
    // The names cover Latin, Cyrillic, Chinese, a character that needs two UTF-16 units, and an
    // empty name.
    const QString names[] = {QString::fromUtf8("Jos\u00e9"), QString::fromUtf8("\u0416\u0435\u043d\u044f"),
                             QString::fromUtf8("\u5f20\u4f1f"), QString::fromUtf8("Smile \U0001F600"),
                             QString()};
    std::vector<CallHistoryEntry> expected;
    {
        // With the load flag set, a file that does not exist yet gives an empty list.
        SoftphoneCallHistory h(path, 10, true);
        EXPECT_TRUE(h.Entries().empty());
        for (int i = 0; i < 12; ++i) {
            // Day, hour, minute and second all change with i, so swapped date parts would show: i
            // = 11 gives 14 March, 11:22:48.
            CallHistoryEntry e{QString::number(5550000 + i), names[i % 5], At(3 + i, i, 2 * i, 59 - i)};
            h.Add(e);
            EXPECT_TRUE(h.Save());
        }
        expected = h.Entries();
        h.Add(E("999", "Last", At(20, 23, 59, 59)));  // saved by the destructor
        // Mirrors what Add does to a full list of ten: the new entry goes in front and the oldest
        // falls off the end.
        expected.insert(expected.begin(), E("999", "Last", At(20, 23, 59, 59)));
        expected.pop_back();
    }
    // A call history is private, so only its owner may read or write the file.
    EXPECT_EQ(Mode(path.toStdString()), 0600);
    EXPECT_EQ(QDir(QString::fromStdString(dir.path())).entryList(QDir::Files | QDir::Hidden),
              QStringList{SoftphoneCallHistory::kOutgoingFileName});  // no temporary left

    SoftphoneCallHistory again(path, 10, true);
    ASSERT_EQ(again.Entries().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(again.Entries()[i].number, expected[i].number) << i;
        EXPECT_EQ(again.Entries()[i].name, expected[i].name) << i;
        EXPECT_EQ(again.Entries()[i].date, expected[i].date) << i;
    }
}

TEST(CallHistory, FileBytes) {
    TempDir dir;
    const std::string path = dir.file("h.lst");
    SoftphoneCallHistory h(QString::fromStdString(path), 10, false);

    EXPECT_TRUE(h.Save());  // an empty list is an empty file
    EXPECT_EQ(ReadFile(path), "");

    h.Add(E("2", "B\u00e9", At(5, 14, 7, 9)));
    h.Add(E("1", "", At(5, 9, 0, 0)));
    ASSERT_TRUE(h.Save());
    // The empty name still leaves its two separators, so every line has the same three fields.
    EXPECT_EQ(ReadFile(path), Utf16("1||05-03-2026 09:00:00\n2|B\u00e9|05-03-2026 14:07:09\n"));
    // The length is given because the text contains nulls, at which a plain literal would end.
    EXPECT_EQ(ReadFile(path).substr(0, 4), std::string("1\0|\0", 4));  // no byte order mark

    // Eight more entries join the two above and fill the list to its limit of ten.
    for (int i = 3; i <= 10; ++i) h.Add(CallHistoryEntry{QString::number(i), "n", At(6, 0, 0, i)});
    ASSERT_TRUE(h.Save());
    // The load flag replaces the list with what the file holds, so the following steps start from
    // saved data.
    h.SetFile(QString::fromStdString(path), true);
    ASSERT_EQ(h.Entries().size(), 10u);
    std::vector<CallHistoryEntry> nine(h.Entries().begin(), h.Entries().end() - 1);
    h.Clear();
    // Add puts each entry in front, so feeding them from oldest to newest restores the original
    // order.
    for (auto it = nine.rbegin(); it != nine.rend(); ++it) h.Add(*it);
    ASSERT_TRUE(h.Save());  // 10 lines, then 9: exactly 9 remain
    EXPECT_EQ(ReadFile(path), std::string(SoftphoneCallHistory::Serialize(nine).toStdString()));
    EXPECT_EQ(QString::fromUtf16(reinterpret_cast<const char16_t*>(ReadFile(path).data()),
                                 static_cast<int>(ReadFile(path).size() / 2))
                  .count(QLatin1Char('\n')),
              9);
}

TEST(CallHistory, ReadsLineFeedAndCarriageReturnLineFeedFiles) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> numbers;
    };
    // Dates are written day first, so this one is 1 February, as the check below expects.
    const std::string good1 = "1|Ann|01-02-2026 03:04:05";
    const std::string good2 = "2||28-02-2026 23:59:59";
    // Each rejected line breaks one rule: a surplus '|', missing leading zeros, day 32, hour 24,
    // or a trailing space. With a lone CR both records form one line with four separators, so
    // neither is read.
    const std::vector<Case> cases = {
        {"LF", Utf16((good1 + "\n" + good2 + "\n").c_str()), {"1", "2"}},
        {"CRLF", Utf16((good1 + "\r\n" + good2 + "\r\n").c_str()), {"1", "2"}},
        {"no final line end", Utf16((good1 + "\r\n" + good2).c_str()), {"1", "2"}},
        {"odd last byte", Utf16((good1 + "\n" + good2).c_str()) + "\x41", {"1", "2"}},
        {"bad lines skipped",
         Utf16(("x|y\n" + good1 + "\n" + "3|a|b|01-02-2026 03:04:05\n" +  // a name with '|'
                "4|n|1-2-2026 3:04:05\n" + "5|n|32-01-2026 00:00:00\n" + "6|n|01-01-2026 24:00:00\n" +
                "7|n|01-01-2026 00:00:00 \n" + "\n" + good2 + "\n")
                   .c_str()),
         {"1", "2"}},
        {"adjacent repeats fold", Utf16((good1 + "\n" + good1 + "\n" + good2 + "\n").c_str()), {"1", "2"}},
        {"a lone CR is part of the line", Utf16((good1 + "\r" + good2 + "\n").c_str()), {}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        WriteFile(dir.file("h.lst"), c.bytes);
        SoftphoneCallHistory h(QString::fromStdString(dir.file("h.lst")), 10, false);
        // Load reports whether the file could be read, not whether it gave any entries: the lone
        // CR case succeeds with an empty list.
        EXPECT_TRUE(h.Load()) << c.what;
        EXPECT_EQ(Numbers(h), c.numbers) << c.what;
        if (!h.Entries().empty()) {
            EXPECT_EQ(h.Entries()[0].date, QDateTime(QDate(2026, 2, 1), QTime(3, 4, 5))) << c.what;
            EXPECT_EQ(h.Entries()[0].name, "Ann") << c.what;
        }
    }
}

TEST(CallHistory, ALongFileKeepsItsFirstLines) {
    TempDir dir;
    std::string text;
    // Seconds below ten need a leading zero, or the line would be skipped as a bad date.
    for (int i = 0; i < 12; ++i) text += std::to_string(i) + "|n|01-01-2026 00:00:" + (i < 10 ? "0" : "") + std::to_string(i) + "\n";
    WriteFile(dir.file("h.lst"), Utf16(text.c_str()));
    SoftphoneCallHistory h(QString::fromStdString(dir.file("h.lst")), 10, true);
    // The first line is the newest call, so the limit cuts off the last two lines, 10 and 11.
    EXPECT_EQ(Numbers(h), (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
}

TEST(CallHistory, ALineBreakInANameForgesNoEntry) {
    TempDir dir;
    const QString path = QString::fromStdString(dir.file("h.lst"));
    {
        SoftphoneCallHistory h(path, 10, false);
        // The line breaks are replaced when the list is written, so the name stays on one line.
        // Its own two '|' then give that line too many fields.
        h.Add(E("1", QString::fromUtf8("Eve\n666|Forged|01-01-2030 00:00:00\r"), At(1, 0, 0, 0)));
        h.Add(E("2\r\n3", "x", At(1, 0, 0, 1)));
    }
    SoftphoneCallHistory h(path, 10, true);
    ASSERT_EQ(h.Entries().size(), 1u);  // the first name keeps its '|': skipped, as any such name
    // CR and LF each become one space, hence two between the digits.
    EXPECT_EQ(h.Entries()[0].number, "2  3");
}

TEST(CallHistory, MissingEmptyOversizedAndUnusableFiles) {
    TempDir dir;
    WriteFile(dir.file("empty.lst"), "");
    WriteFile(dir.file("big.lst"), std::string(SoftphoneCallHistory::kMaxFileBytes + 2, 'a'));
    WriteFile(dir.file("plain"), "x");
    // The last two are a directory and a path that treats a plain file as a directory; neither can
    // be opened as a history.
    const std::string cases[] = {dir.file("missing.lst"), dir.file("empty.lst"), dir.file("big.lst"),
                                 dir.path(), dir.file("plain/h.lst")};
    for (const std::string& p : cases) {
        SoftphoneCallHistory h(QString(), 10, false);
        // The entry is there to show that a failed load through SetFile empties the list and does
        // not keep the old calls.
        h.Add(E("1", "a", At(1, 0, 0, 0)));
        h.SetFile(QString::fromStdString(p), true);
        EXPECT_TRUE(h.Entries().empty()) << p;
        EXPECT_FALSE(h.Load()) << p;
    }
    SoftphoneCallHistory h(QString(), 10, false);
    h.Add(E("1", "a", At(1, 0, 0, 0)));
    EXPECT_FALSE(h.Save());  // no file
    for (const std::string& p : {dir.path(), dir.file("plain/h.lst"), dir.file("nodir/h.lst")}) {
        h.SetFile(QString::fromStdString(p), false);
        EXPECT_FALSE(h.Save()) << p;
    }
    h.SetFile(QString(), false);  // detached: the destructor writes nothing
    EXPECT_EQ(ReadFile(dir.file("plain")), "x");
    // Saving does not create a missing directory.
    EXPECT_FALSE(zvtest::FileExists(dir.file("nodir")));
}

TEST(CallHistory, ADetachedListLeavesNoFileBehind) {
    TempDir dir;
    const QString path = QString::fromStdString(dir.file("h.lst"));
    {
        SoftphoneCallHistory h(path, 10, false);
        h.Add(E("1", "a", At(1, 0, 0, 0)));
        ASSERT_TRUE(h.Save());
        QFile::remove(path);  // private data deleted
        h.Clear();
        // Without this the destructor would still have a path to write to, and the deleted file
        // could come back.
        h.SetFile(QString(), false);
    }
    EXPECT_FALSE(zvtest::FileExists(path.toStdString()));
}
