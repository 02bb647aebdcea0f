#include "core/app/MyException.h"
#include "core/app/SoftphoneApp.h"
#include "core/services/Logger.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QtGlobal>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

using zvtest::FdCapture;
using zvtest::ReadFile;
using zvtest::TempDir;
using zvtest::WriteFile;

namespace {

const LogCode kAppInfo = MakeLogCode(LogLevelInfo, LogChannelApp);
const LogCode kAppInfoNoStamp = MakeLogCode(LogLevelInfo, LogChannelApp, LogFlagNoTimestamp);

std::vector<std::string> SplitCrLf(const std::string& s) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t e = s.find("\r\n", pos);
        if (e == std::string::npos) {
            lines.push_back(s.substr(pos));
            break;
        }
        lines.push_back(s.substr(pos, e - pos));
        pos = e + 2;
    }
    return lines;
}

void EngineLog(unsigned level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    SoftphoneApp::OnVoipLogMessage(level, format, args);
    va_end(args);
}

}  // namespace

// Each test runs in a process of its own, so it sees the constructor's thresholds.
TEST(LoggerThresholds, ConstructorOpensOnlyChannelsZeroAndOne) {
    Logger& log = Logger::Instance();
    EXPECT_EQ(log.Threshold(0), 255);
    EXPECT_EQ(log.Threshold(1), 255);
    for (int ch = 2; ch < 256; ++ch) EXPECT_EQ(log.Threshold(static_cast<unsigned char>(ch)), 0) << ch;
    EXPECT_TRUE(log.Passes(MakeLogCode(254, 0)));
    EXPECT_FALSE(log.Passes(MakeLogCode(255, 0)));
    EXPECT_FALSE(log.Passes(MakeLogCode(0, 2)));
}

TEST(LoggerThresholds, SetLevelTable) {
    Logger& log = Logger::Instance();
    struct Case {
        unsigned char level;
        unsigned char passesUpTo;  // highest level let through
    } cases[] = {{128, 128}, {0, 0}, {254, 254}, {255, 254}};
    for (const auto& c : cases) {
        log.SetLevel(3, c.level);
        EXPECT_TRUE(log.Passes(MakeLogCode(c.passesUpTo, 3))) << int(c.level);
        if (c.passesUpTo < 255) {
            EXPECT_FALSE(log.Passes(MakeLogCode(c.passesUpTo + 1u, 3))) << int(c.level);
        }
    }
    log.SetLevels(0, 255, 10);  // a range ending at 255 must end there
    for (int ch = 0; ch < 256; ++ch) ASSERT_EQ(log.Threshold(static_cast<unsigned char>(ch)), 11);
    log.SetLevels(2, 15, 255);
    EXPECT_EQ(log.Threshold(1), 11);
    EXPECT_EQ(log.Threshold(2), 255);
    EXPECT_EQ(log.Threshold(15), 255);
    EXPECT_EQ(log.Threshold(16), 11);
}

TEST(LoggerFile, LineFormatUtf8InFileLatin1OnStdout) {
    TempDir dir;
    std::string path = dir.file("Zorvelin.log");
    Logger& log = Logger::Instance();
    log.Open(path.c_str(), 200000);
    FdCapture out;
    log.Log(kAppInfo, "hello %s %d", "w\xC3\xB6rld", 42);  // UTF-8 argument
    std::string echoed = out.Stop();

    std::string file = ReadFile(path);
    std::regex line(R"(^\[\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\] hello w\xC3\xB6rld 42\r\n$)");
    EXPECT_TRUE(std::regex_match(file, line)) << file;
    EXPECT_EQ(echoed, "hello w\xF6rld 42\r\n");

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LoggerFile, FlagsAndEngineMessages) {
    TempDir dir;
    std::string path = dir.file("Zorvelin.log");
    Logger& log = Logger::Instance();
    log.Open(path.c_str(), 200000);
    log.SetLevel(LogChannelEngine, 0xDC);  // lets 0x80 and 0xDC through, not 0xDE

    FdCapture out;
    log.Log(MakeLogCode(LogLevelInfo, 0, LogFlagNoBackEnd), "stdout only");
    log.Log(kAppInfoNoStamp, "no stamp");
    log.Log(MakeLogCode(LogLevelInfo, 0, LogFlagNoTimestamp | LogFlagNoNewline), "no newline|");
    EngineLog(256, "frame dump %d\n", 1);
    EngineLog(64, "debug above 32 %d\n", 2);  // 0xDE: dropped
    EngineLog(8, "IAXENGINE: info %s", "three");
    std::string echoed = out.Stop();

    std::string file = ReadFile(path);
    // Engine messages never get an added line end.
    std::string engineTail = "frame dump 1\n";
    EXPECT_EQ(file.find("stdout only"), std::string::npos);
    EXPECT_EQ(file.substr(0, 10), "no stamp\r\n");
    EXPECT_EQ(file.substr(10, 11), "no newline|");
    std::regex rest(R"(^\[[^\]]+\] frame dump 1\n\[[^\]]+\] IAXENGINE: info three$)");
    EXPECT_TRUE(std::regex_match(file.substr(21), rest)) << file;
    EXPECT_EQ(echoed, "stdout only\r\nno stamp\r\nno newline|frame dump 1\nIAXENGINE: info three");
}

TEST(LoggerFile, BeforeOpenNothingIsKept) {
    FdCapture out;
    Logger::Instance().Log(kAppInfo, "early");
    EXPECT_EQ(out.Stop(), "FileLogger::LogString: No log file open, cannot log\nearly\r\n");
}

TEST(LoggerFile, ReopenAppendsAndOpenFailureRaises) {
    TempDir dir;
    std::string path = dir.file("Zorvelin.log");
    WriteFile(path, "old line\r\n");
    Logger& log = Logger::Instance();
    log.Open(path.c_str(), 0);
    log.Log(kAppInfoNoStamp, "new line");
    EXPECT_EQ(ReadFile(path), "old line\r\nnew line\r\n");

    std::string bad = dir.file("Zorvelin.log/inside.log");  // ENOTDIR, also as root
    try {
        log.Open(bad.c_str(), 0);
        FAIL() << "no exception";
    } catch (const MyException& e) {
        EXPECT_EQ(std::string(e.what()), "FileLogger::Open: Cannot open file " + bad + " for writing");
    }
}

// Whatever stands at the log's name that is not a file of its own (a link to
// another file, a dangling link, another file's second name, a pipe) is
// replaced by a new file: the other file keeps its content through writing,
// cutting and emptying, and the open does not wait on a pipe.
TEST(LoggerFile, OpenWritesNoOtherFileThroughTheLogsName) {
    struct Case {
        const char* what;
        std::function<void(const std::string& log, const std::string& other)> make;
        bool otherIsFile;
    };
    const std::vector<Case> cases = {
        {"link", [](const std::string& log, const std::string& other) { ASSERT_EQ(symlink(other.c_str(), log.c_str()), 0); }, true},
        {"dangling link", [](const std::string& log, const std::string& other) { ASSERT_EQ(symlink(other.c_str(), log.c_str()), 0); }, false},
        {"second name", [](const std::string& log, const std::string& other) { ASSERT_EQ(link(other.c_str(), log.c_str()), 0); }, true},
        {"pipe", [](const std::string& log, const std::string&) { ASSERT_EQ(mkfifo(log.c_str(), 0600), 0); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.file("Zorvelin.log"), other = dir.file("other.txt");
        const std::string kept = "someone else's lines\n";
        if (c.otherIsFile) WriteFile(other, kept);
        c.make(path, other);
        Logger& log = Logger::Instance();
        EXPECT_TRUE(log.Open(path.c_str(), 2000));
        FdCapture quiet;
        for (int i = 0; i < 100; ++i) log.Log(kAppInfoNoStamp, "line %d of the log", i);
        quiet.Stop();
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & 0777) == 0600) << st.st_mode;
        const std::string text = ReadFile(path);
        EXPECT_LT(text.size(), 2100u);  // cut to its newer half, in place
        EXPECT_NE(text.find("line 99 of the log"), std::string::npos) << text;
        log.Clear();
        EXPECT_EQ(ReadFile(path), "");
        if (c.otherIsFile) EXPECT_EQ(ReadFile(other), kept);
        else EXPECT_NE(access(other.c_str(), F_OK), 0);
    }
    // A file of its own is kept and appended to, and not reported as replaced.
    TempDir dir;
    const std::string path = dir.file("Zorvelin.log");
    WriteFile(path, "old\r\n");
    EXPECT_FALSE(Logger::Instance().Open(path.c_str(), 0));
    Logger::Instance().Log(kAppInfoNoStamp, "new");
    EXPECT_EQ(ReadFile(path), "old\r\nnew\r\n");
}

TEST(LoggerFile, ClearEmptiesAndWritesFromStart) {
    TempDir dir;
    std::string path = dir.file("Zorvelin.log");
    Logger& log = Logger::Instance();
    log.Open(path.c_str(), 200000);
    for (int i = 0; i < 10; ++i) log.Log(kAppInfoNoStamp, "line %d", i);
    log.Clear();
    EXPECT_EQ(ReadFile(path), "");
    log.Log(kAppInfoNoStamp, "after");
    EXPECT_EQ(ReadFile(path), "after\r\n");
}

TEST(LoggerFile, WriteFailureRaisesToTheCallerButNotThroughTheEngineHook) {
    Logger& log = Logger::Instance();
    log.Open("/dev/full", 0);
    FdCapture out;
    EXPECT_THROW(
        {
            try {
                log.Log(kAppInfo, "lost");
            } catch (const MyException& e) {
                EXPECT_STREQ(e.what(), "FileLogger:LogString: Error writing to log file");
                throw;
            }
        },
        MyException);
    log.SetLevel(LogChannelEngine, 255);
    EXPECT_NO_THROW(EngineLog(8, "engine line\n"));
    out.Stop();
}

// Rotation on a real file: whenever the file shrinks, it must be exactly the
// previous content from the first line feed at or after (size - max/2), plus
// the line just written; it never grows past the limit by more than two lines.
TEST(LoggerRotation, CutsToNewerHalfAtLineBoundary) {
    for (int maxSize : {20000, 200000}) {
        TempDir dir;
        std::string path = dir.file("Zorvelin.log");
        Logger& log = Logger::Instance();
        log.Open(path.c_str(), maxSize);
        std::string prev;
        int rotations = 0;
        size_t longest = 0;
        std::string failure;
        // One capture of the log's copy on standard output for all the lines
        // (one per line costs a thread each); what went wrong is reported
        // after it, where the test's output is seen.
        FdCapture quiet;
        for (int i = 0; i < 3 * maxSize / 40 && failure.empty(); ++i) {
            // Varying lengths, so cut points land anywhere inside lines.
            std::string body = "entry " + std::to_string(i) + " " + std::string(static_cast<size_t>(i * 7 % 90), 'a' + i % 26);
            std::string written = body + "\r\n";
            longest = std::max(longest, written.size());
            log.Log(kAppInfoNoStamp, "%s", body.c_str());
            struct stat st;
            if (stat(path.c_str(), &st) != 0) {
                failure = "the log file is gone";
                break;
            }
            size_t size = static_cast<size_t>(st.st_size);
            if (size == prev.size() + written.size()) {
                prev += written;
                continue;
            }
            ++rotations;
            std::string now = ReadFile(path);
            size_t cut = prev.size() - static_cast<size_t>(maxSize / 2);
            size_t lf = prev.find('\n', cut);
            if (lf == std::string::npos) failure = "no line end after the cut";
            else if (now != prev.substr(lf) + written) failure = "rotation " + std::to_string(rotations) + " kept another part";
            else if (now[0] != '\n') failure = "the kept part does not start at a line end";
            else if (now.size() > static_cast<size_t>(maxSize) + 2 * longest) failure = "the log is over its size";
            prev = now;
        }
        quiet.Stop();
        ASSERT_EQ(failure, "") << maxSize;
        EXPECT_GE(rotations, 2) << maxSize;
        // Every kept line is whole.
        for (const auto& l : SplitCrLf(prev.substr(1))) {
            ASSERT_TRUE(std::regex_match(l, std::regex(R"(entry \d+ [a-z]*)"))) << l;
        }
    }
}

TEST(LoggerRotation, NoLimitNeverCuts) {
    for (int maxSize : {0, -1}) {
        TempDir dir;
        std::string path = dir.file("Zorvelin.log");
        Logger& log = Logger::Instance();
        log.Open(path.c_str(), maxSize);
        std::string body(300, 'z');
        FdCapture quiet;
        for (int i = 0; i < 1100; ++i) log.Log(kAppInfoNoStamp, "%s", body.c_str());
        quiet.Stop();
        EXPECT_EQ(ReadFile(path).size(), 1100u * 302u);
    }
}

// A newer half without any line feed (engine messages carry no added line
// end) is cut at a character boundary instead of failing on every second
// write from then on.
TEST(LoggerRotation, NewerHalfWithoutLineFeedStillRotates) {
    TempDir dir;
    std::string path = dir.file("Zorvelin.log");
    std::string fill;
    while (fill.size() < 150000) fill += "\xC3\xA9";  // two-byte characters, no line feed
    WriteFile(path, fill);
    Logger& log = Logger::Instance();
    log.Open(path.c_str(), 100000);
    const LogCode raw = MakeLogCode(LogLevelInfo, 0, LogFlagNoTimestamp | LogFlagNoNewline);
    FdCapture quiet;
    log.Log(raw, "y");  // first write: no size check; the cut then falls inside a character
    EXPECT_NO_THROW(log.Log(raw, "x2"));  // second write: checks and cuts
    quiet.Stop();
    std::string before = fill + "y";
    size_t start = before.size() - 50000;
    EXPECT_EQ(static_cast<unsigned char>(before[start]) & 0xC0, 0x80);
    while ((static_cast<unsigned char>(before[start]) & 0xC0) == 0x80) ++start;
    EXPECT_EQ(ReadFile(path), before.substr(start) + "x2");
}

// Several threads write while another clears: every line in the file is whole,
// and each thread's lines keep their order.
TEST(LoggerConcurrency, ConcurrentWritersAndClearNeverTearLines) {
    for (int withClear : {0, 1}) {
        TempDir dir;
        std::string path = dir.file("Zorvelin.log");
        Logger& log = Logger::Instance();
        log.Open(path.c_str(), withClear ? 200000 : 0);
        const int kThreads = 8, kLines = 3000;
        std::atomic<bool> done{false};
        FdCapture quiet;
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i) {
                    log.Log(kAppInfo, "thread %d line %d %s", t, i, "payload-payload-payload");
                }
            });
        }
        std::thread clearer([&] {
            while (withClear && !done) {
                log.Clear();
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
        for (auto& w : writers) w.join();
        done = true;
        clearer.join();
        log.Log(kAppInfo, "thread 0 line %d %s", kLines, "payload-payload-payload");  // after the last clear
        quiet.Stop();

        std::string file = ReadFile(path);
        ASSERT_TRUE(file.size() >= 2 && file.compare(file.size() - 2, 2, "\r\n") == 0) << withClear << " size " << file.size();
        std::regex line(R"(\[\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\] thread (\d) line (\d+) payload-payload-payload)");
        std::vector<int> last(kThreads, -1);
        size_t count = 0;
        for (const auto& l : SplitCrLf(file)) {
            std::string s = l;
            if (withClear && count == 0 && !s.empty() && s[0] == '\n') s = s.substr(1);  // cut boundary
            std::smatch m;
            ASSERT_TRUE(std::regex_match(s, m, line)) << "torn line: " << l;
            int t = std::stoi(m[1]), i = std::stoi(m[2]);
            ASSERT_GT(i, last[t]);
            last[t] = i;
            ++count;
        }
        if (!withClear) {
            EXPECT_EQ(count, size_t(kThreads * kLines + 1));
        }
    }
}

TEST(LoggerQt, QtMessagesAreRoutedWithTheirPrefixes) {
    TempDir dir;
    std::string path = dir.file("Zorvelin.log");
    Logger& log = Logger::Instance();
    log.Open(path.c_str(), 200000);
    log.InstallQtMessageHandler();
    FdCapture quiet;
    qDebug("d %d", 1);
    qWarning("w %s", "two");
    qCritical("c");
    qInfo("i");
    quiet.Stop();
    std::vector<std::string> lines = SplitCrLf(ReadFile(path));
    ASSERT_EQ(lines.size(), 4u);
    const char* expected[] = {"[QT DEBUG]: d 1", "[QT WARNING]: w two", "[QT CRITICAL]: c", "[QT LOG]: i"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(lines[i].substr(22), expected[i]);
}

// Qt's and the web view's messages carry page addresses and script text: they
// go through the filter like every other outside text, one line each.
TEST(LoggerQt, QtMessagesGoThroughTheFilter) {
    TempDir dir;
    std::string path = dir.file("Zorvelin.log");
    Logger& log = Logger::Instance();
    log.Open(path.c_str(), 200000);
    log.InstallQtMessageHandler();
    FdCapture quiet;
    qWarning("%s", "http://page.test/\r\n[01-01-2030 00:00:00] forged");
    qCritical("%s", "script \xE2\x80\xAEtxt.exe\xC2\xAD\xE1\x85\x9F end");
    qInfo("%s", "\x1B[2J\xF3\xA0\x80\x81z\xEF\xBB\xBF");
    const std::string echoed = quiet.Stop();
    EXPECT_EQ(echoed.find('\x1B'), std::string::npos) << echoed;
    std::vector<std::string> lines = SplitCrLf(ReadFile(path));
    ASSERT_EQ(lines.size(), 3u) << ReadFile(path);
    EXPECT_EQ(lines[0].substr(22), "[QT WARNING]: http://page.test/??[01-01-2030 00:00:00] forged");
    EXPECT_EQ(lines[1].substr(22), "[QT CRITICAL]: script ?txt.exe?? end");
    EXPECT_EQ(lines[2].substr(22), "[QT LOG]: ?[2J?z?");
}
