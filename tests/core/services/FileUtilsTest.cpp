/*
 * Exercises folder removal, millisecond time, system proxy detection and plug-in list editing
 * against real files, links, environment variables and Qt's application proxy. The removal and
 * proxy tests share a fixture that points the one process-wide logger at a file in a temporary
 * folder, so each test can read back what the code under test logged. The plug-in tests start from
 * a fixed XML text on disk, delete by label and parse the file again to see which entries remain.
 * Checks that need an undeletable file set the immutable flag with chattr and skip the rest of the
 * test where that is refused.
 */
#include "core/app/MyException.h"
#include "core/services/FileUtils.h"
#include "core/services/Logger.h"
#include "core/services/PluginXmlFile.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDomDocument>
#include <QFile>
#include <QNetworkProxy>
#include <QStringList>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

using zvtest::FileExists;
using zvtest::ReadFile;
using zvtest::TempDir;
using zvtest::WriteFile;

namespace {

// Uses lstat, so a link counts as existing even when its target is gone. With stat, a leftover
// dangling link would look deleted and the removal checks would pass wrongly.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Splits log text at CR LF only, so a bare line feed inside a logged name stays within its line.
// The stamp is 22 characters: two brackets, a 10-character date, a space, an 8-character time and
// the space after it. Empty lines are dropped, and a last line without a line end is still
// returned.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t e = text.find("\r\n", pos);
        if (e == std::string::npos) e = text.size();
        std::string line = text.substr(pos, e - pos);
        // drop the "[dd-MM-yyyy hh:mm:ss] " stamp
        if (line.size() > 22 && line[0] == '[') line = line.substr(22);
        if (!line.empty()) out.push_back(line);
        pos = e + 2;
    }
    return out;
}

// The log lies beside the work folder, not in it, so removing things under work cannot take the
// log along. Level 255 on the file deletion channel lets the removal messages through to it.
class LoggedTest : public ::testing::Test {
protected:
    void SetUp() override {
        logPath = tmp.file("log.txt");
        Logger::Instance().Open(logPath.c_str(), 1000000);
        Logger::Instance().SetLevel(LogChannelFileDeletion, 255);
        work = tmp.file("work");
        mkdir(work.c_str(), 0755);
    }
    // The logger outlives the fixture, so it is moved off log.txt before the test's members are
    // destroyed.
    void TearDown() override { Logger::Instance().Open(tmp.file("closing.log").c_str(), 1000000); }
    std::vector<std::string> LogLines() { return Lines(ReadFile(logPath)); }

    TempDir tmp;
    std::string logPath, work;
};

// ------------------------------------------------------------ RemoveNonemptyDir

using RemoveDirTest = LoggedTest;

// A folder's own files go first, then each subfolder with its content, then the folder itself.
// Three files and two folders give the five log lines expected here.
TEST_F(RemoveDirTest, RemovesTheTreeDeepestFolderFirst) {
    const std::string d = work + "/victim";
    mkdir(d.c_str(), 0755);
    WriteFile(d + "/file.txt", "a");
    WriteFile(d + "/.hidden", "b");
    mkdir((d + "/sub").c_str(), 0755);
    WriteFile(d + "/sub/inner.txt", "c");

    RemoveNonemptyDir(QString::fromStdString(d));
    EXPECT_FALSE(Exists(d));
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 5u) << ReadFile(logPath);
    const std::string del = "RemoveNonemptyDir: About to delete file '";
    // The order in which a folder lists its files is not fixed, so the two top-level lines are
    // sorted before comparing. The other three can come in one order only and are checked by
    // position.
    std::vector<std::string> first(lines.begin(), lines.begin() + 2);
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{del + d + "/.hidden'", del + d + "/file.txt'"}));
    EXPECT_EQ(lines[2], del + d + "/sub/inner.txt'");
    EXPECT_EQ(lines[3], "RemoveNonemptyDir: About to delete emptied dir '" + d + "/sub'");
    EXPECT_EQ(lines[4], "RemoveNonemptyDir: About to delete emptied dir '" + d + "'");
}

// Puts every kind of entry that must be unlinked rather than opened or entered into the victim:
// links to a folder at two depths, a link to a file, a dangling link and a pipe. The files outside
// must keep their content throughout.
TEST_F(RemoveDirTest, LinksAreRemovedAndNeverFollowed) {
    const std::string outside = tmp.file("outside");
    mkdir(outside.c_str(), 0755);
    WriteFile(outside + "/keep.txt", "precious");
    mkdir((outside + "/deeper").c_str(), 0755);
    WriteFile(outside + "/deeper/keep2.txt", "precious");

    const std::string d = work + "/victim";
    mkdir(d.c_str(), 0755);
    mkdir((d + "/sub").c_str(), 0755);
    ASSERT_EQ(symlink(outside.c_str(), (d + "/dirlink").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (d + "/sub/dirlink2").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (d + "/filelink").c_str()), 0);
    ASSERT_EQ(symlink((tmp.file("nowhere")).c_str(), (d + "/broken").c_str()), 0);
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0600), 0);

    RemoveNonemptyDir(QString::fromStdString(d));
    EXPECT_FALSE(Exists(d));
    EXPECT_EQ(ReadFile(outside + "/keep.txt"), "precious");
    EXPECT_EQ(ReadFile(outside + "/deeper/keep2.txt"), "precious");
    const std::string log = ReadFile(logPath);
    EXPECT_NE(log.find("About to delete file '" + d + "/dirlink'"), std::string::npos) << log;
    // Both outside files have "keep" in their names, so its absence from the log shows that the
    // walk never reached them and that links are logged under their own path, not their target's.
    EXPECT_EQ(log.find("keep"), std::string::npos) << log;

    // A path that is itself a link: the link goes, the folder it names stays.
    ASSERT_EQ(symlink(outside.c_str(), (work + "/toplink").c_str()), 0);
    // A trailing slash makes the system resolve the link to the folder behind it, so each spelling
    // has to be tried separately.
    for (const char* spelling : {"/toplink", "/toplink/", "/toplink//"}) {
        // The first round finds the link made above. Later rounds find it removed by the round
        // before, and the right side of the || makes it again.
        ASSERT_TRUE(Exists(work + "/toplink") || symlink(outside.c_str(), (work + "/toplink").c_str()) == 0);
        RemoveNonemptyDir(QString::fromStdString(work + spelling));
        EXPECT_FALSE(Exists(work + "/toplink")) << spelling;
        EXPECT_EQ(ReadFile(outside + "/keep.txt"), "precious") << spelling;
    }
}

// A regular file given as the folder gets the same error as a missing path, and must survive with
// its content. The empty log shows that the error comes before any deletion is announced.
TEST_F(RemoveDirTest, FolderThatIsNotThereIsAnErrorAndDeletesNothing) {
    WriteFile(work + "/plain", "x");
    const std::string paths[] = {work + "/missing", work + "/plain/below" /* ENOTDIR */, work + "/plain", ""};
    for (const std::string& p : paths) {
        try {
            RemoveNonemptyDir(QString::fromStdString(p));
            // Records the failure without leaving the loop, so the remaining paths are still
            // tried.
            ADD_FAILURE() << p;
        } catch (const MyException& e) {
            EXPECT_EQ(std::string(e.what()),
                      "RemoveNonemptyDir: Directory '" + p + "' does not exist or is not readable");
        }
    }
    EXPECT_EQ(ReadFile(work + "/plain"), "x");
    EXPECT_TRUE(LogLines().empty());
}

// The file at the top goes before any subfolder is entered, so it is already lost when a/stuck
// fails. Nothing is checked about b/other, because whether b comes before a depends on the listing
// order.
TEST_F(RemoveDirTest, FirstFailureStopsTheRemoval) {
    // As root only an immutable file refuses to go; skip where chattr cannot set it.
    const std::string d = work + "/victim";
    mkdir(d.c_str(), 0755);
    mkdir((d + "/a").c_str(), 0755);
    WriteFile(d + "/a/stuck", "x");
    mkdir((d + "/b").c_str(), 0755);
    WriteFile(d + "/b/other", "y");
    WriteFile(d + "/top", "z");
    zvtest::ProcessResult r = zvtest::RunProcess({"/usr/bin/chattr", "+i", d + "/a/stuck"}, {}, 10);
    if (r.exitCode != 0) GTEST_SKIP() << "chattr +i not available here: " << r.err;
    try {
        RemoveNonemptyDir(QString::fromStdString(d));
        ADD_FAILURE() << "removed an immutable file";
    } catch (const MyException& e) {
        EXPECT_EQ(std::string(e.what()), "RemoveNonemptyDir: Error deleting file '" + d + "/a/stuck'");
    }
    // The flag has to be cleared again, or the temporary folder could not be deleted afterwards.
    zvtest::RunProcess({"/usr/bin/chattr", "-i", d + "/a/stuck"}, {}, 10);
    EXPECT_FALSE(Exists(d + "/top"));  // removed before the failure, stays removed
    EXPECT_TRUE(Exists(d + "/a/stuck"));
    EXPECT_TRUE(Exists(d));
}

// Names read from the folder are outside text: in the log lines and in the
// error text they cannot break or reorder a line, and nothing else changes.
TEST_F(RemoveDirTest, NamesReachTheLogAndTheErrorThroughTheFilter) {
    const std::string d = work + "/victim";
    mkdir(d.c_str(), 0755);
    // The line feed followed by a made-up stamp would look like a separate log entry if it were
    // written as it stands.
    WriteFile(d + "/a\n[01-01-2030 00:00:00] forged", "x");
    // The three bytes are U+202E, which reverses the display order of the text after it. The
    // folder name below holds a soft hyphen, U+00AD, and the file in it an escape character.
    WriteFile(d + "/b\xE2\x80\xAEtxt.exe", "x");
    mkdir((d + "/soft\xC2\xADhyphen").c_str(), 0755);
    WriteFile(d + "/soft\xC2\xADhyphen/esc\x1B[31m", "x");

    RemoveNonemptyDir(QString::fromStdString(d));
    EXPECT_FALSE(Exists(d));
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 5u) << ReadFile(logPath);
    std::sort(lines.begin(), lines.begin() + 2);
    const std::string del = "RemoveNonemptyDir: About to delete file '" + d;
    EXPECT_EQ(lines[0], del + "/a?[01-01-2030 00:00:00] forged'");
    EXPECT_EQ(lines[1], del + "/b?txt.exe'");
    EXPECT_EQ(lines[2], del + "/soft?hyphen/esc?[31m'");
    EXPECT_EQ(lines[3], "RemoveNonemptyDir: About to delete emptied dir '" + d + "/soft?hyphen'");

    // A name that refuses to go (immutable, which even root cannot delete).
    mkdir(d.c_str(), 0755);
    const std::string stuck = d + "/stuck\r\xE2\x81\xA6";
    WriteFile(stuck, "x");
    zvtest::ProcessResult r = zvtest::RunProcess({"/usr/bin/chattr", "+i", stuck}, {}, 10);
    if (r.exitCode != 0) GTEST_SKIP() << "chattr +i not available here: " << r.err;
    try {
        RemoveNonemptyDir(QString::fromStdString(d));
        ADD_FAILURE() << "removed an immutable file";
    } catch (const MyException& e) {
        EXPECT_EQ(std::string(e.what()), "RemoveNonemptyDir: Error deleting file '" + d + "/stuck?\?'");
    }
    zvtest::RunProcess({"/usr/bin/chattr", "-i", stuck}, {}, 10);
}

// The quiet emptying, for a thread beside one that may hold the log's lock:
// the same walk, nothing logged, every entry tried past a failure.
TEST_F(RemoveDirTest, QuietEmptyingLogsNothingKeepsOnlyTheNamedFileAndGoesOnPastAFailure) {
    const std::string outside = tmp.file("outside");
    mkdir(outside.c_str(), 0755);
    WriteFile(outside + "/keep.txt", "precious");
    const std::string d = work + "/profile";
    mkdir(d.c_str(), 0755);
    WriteFile(d + "/Zorvelin.log", "kept");
    mkdir((d + "/a").c_str(), 0755);
    // The name to keep counts only directly in the given folder, so this file of the same name one
    // level down must go.
    WriteFile(d + "/a/Zorvelin.log", "not at the top: goes");
    ASSERT_EQ(symlink(outside.c_str(), (d + "/a/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (d + "/b-link").c_str()), 0);
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0600), 0);
    // True means that everything but the kept file is gone. The folder itself stays, unlike with
    // RemoveNonemptyDir.
    ASSERT_TRUE(EmptyFolderQuietly(QString::fromStdString(d), "Zorvelin.log"));
    EXPECT_EQ(ReadFile(d + "/Zorvelin.log"), "kept");
    for (const char* gone : {"/a", "/b-link", "/fifo"}) EXPECT_FALSE(Exists(d + gone)) << gone;
    EXPECT_EQ(ReadFile(outside + "/keep.txt"), "precious");

    // The profile itself a link: left alone, and so is what it names.
    ASSERT_EQ(symlink(outside.c_str(), (work + "/linked").c_str()), 0);
    EXPECT_FALSE(EmptyFolderQuietly(QString::fromStdString(work + "/linked")));
    EXPECT_EQ(ReadFile(outside + "/keep.txt"), "precious");
    EXPECT_TRUE(LogLines().empty()) << ReadFile(logPath);

    // One entry that refuses to go (immutable, which even root cannot delete).
    for (const char* sub : {"/a", "/b", "/c"}) {
        mkdir((d + sub).c_str(), 0755);
        WriteFile(d + sub + "/f", "x");
    }
    zvtest::ProcessResult r = zvtest::RunProcess({"/usr/bin/chattr", "+i", d + "/b/f"}, {}, 10);
    if (r.exitCode != 0) GTEST_SKIP() << "chattr +i not available here: " << r.err;
    // The result is held so that the immutable flag is cleared before anything is checked.
    const bool all = EmptyFolderQuietly(QString::fromStdString(d), "Zorvelin.log");
    zvtest::RunProcess({"/usr/bin/chattr", "-i", d + "/b/f"}, {}, 10);
    EXPECT_FALSE(all);
    EXPECT_TRUE(Exists(d + "/b/f"));
    EXPECT_FALSE(Exists(d + "/a"));
    EXPECT_FALSE(Exists(d + "/c"));
    EXPECT_TRUE(LogLines().empty()) << ReadFile(logPath);
}

// ------------------------------------------------------------ time

TEST(CurrentTime, MicrosecondsAreCutToWholeMilliseconds) {
    // The fraction is cut, not rounded: 5 s and 1999 µs give 5000 + 1 = 5001, where rounding would
    // give 5002. The last row checks that a present-day value is still exact in a double.
    const struct { long sec; long usec; double ms; } cases[] = {
        {5, 0, 5000.0}, {5, 999, 5000.0}, {5, 1000, 5001.0}, {5, 1999, 5001.0},
        {5, 999999, 5999.0}, {1700000000, 123456, 1700000000123.0},
    };
    for (const auto& c : cases) {
        struct timeval tv;
        tv.tv_sec = c.sec;
        tv.tv_usec = c.usec;
        EXPECT_EQ(TimevalToMs(tv), c.ms) << c.sec << "." << c.usec;
    }
    // Two readings of Qt's clock bracket the call, so the result is checked without knowing the
    // time. The last check shows that no fraction of a millisecond is left.
    const double before = static_cast<double>(QDateTime::currentMSecsSinceEpoch());
    double now = 0;
    GetCurrentTimeMs(now);
    const double after = static_cast<double>(QDateTime::currentMSecsSinceEpoch());
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    EXPECT_EQ(now, static_cast<double>(static_cast<long long>(now)));
}

// ------------------------------------------------------------ system proxy

using ProxyTest = LoggedTest;

TEST_F(ProxyTest, SystemProxyFromTheEnvironment) {
    // A null pointer means that the variable is not set. In the last row no_proxy names the very
    // host the detection asks about, so the configured HTTP proxy must not be used.
    const struct {
        const char* httpProxy;
        const char* allProxy;
        const char* noProxy;
        QNetworkProxy::ProxyType type;
        int port;
        bool warning;
    } cases[] = {
        // Qt answers "nothing configured" with a NoProxy entry
        {nullptr, nullptr, nullptr, QNetworkProxy::NoProxy, 0, false},
        {"http://127.0.0.1:3128", nullptr, nullptr, QNetworkProxy::HttpProxy, 3128, false},
        {nullptr, "socks5://127.0.0.1:1081", nullptr, QNetworkProxy::Socks5Proxy, 1081, true},
        {"http://127.0.0.1:3128", nullptr, kProxyProbeHost, QNetworkProxy::NoProxy, 0, false},
    };
    for (const auto& c : cases) {
        // All three are cleared first, so that no row inherits a value from the row before or from
        // the environment the test was started in.
        unsetenv("http_proxy");
        unsetenv("all_proxy");
        unsetenv("no_proxy");
        if (c.httpProxy) setenv("http_proxy", c.httpProxy, 1);
        if (c.allProxy) setenv("all_proxy", c.allProxy, 1);
        if (c.noProxy) setenv("no_proxy", c.noProxy, 1);
        // A made-up proxy is in place before each call, so a detection that leaves the setting
        // untouched fails, also in the rows that expect no proxy.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "stale.test", 1));
        // The log grows over all the rows, so only the part written after this offset belongs to
        // the current one.
        const size_t before = ReadFile(logPath).size();
        DoSystemProxyAutodetect();
        const QNetworkProxy p = QNetworkProxy::applicationProxy();
        EXPECT_EQ(p.type(), c.type) << (c.httpProxy ? c.httpProxy : "") << (c.allProxy ? c.allProxy : "");
        EXPECT_EQ(p.port(), c.port);
        EXPECT_EQ(p.hostName().isEmpty(), c.type == QNetworkProxy::NoProxy);
        const std::string log = ReadFile(logPath).substr(before);
        if (c.warning) {
            // The 1 in the message is the numeric value of QNetworkProxy::Socks5Proxy.
            EXPECT_NE(log.find("DoSystemProxyAutodetect: Autodetected system proxy is not a 'CONNECT'-type "
                               "proxy (instead, the proxy type is 1). Will try to use it anyway"),
                      std::string::npos)
                << log;
        } else {
            EXPECT_TRUE(log.empty()) << log;
        }
    }
    unsetenv("http_proxy");
    unsetenv("all_proxy");
    unsetenv("no_proxy");
}

// ------------------------------------------------------------ plug-in list

const char kPlugins[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plugins>\n"
    " <plugin id=\"1\"><label>Alpha</label><url>a.html</url></plugin>\n"
    " <plugin id=\"2\"><label>Beta</label><url>b.html</url></plugin>\n"
    " <group name=\"g\"><plugin id=\"3\"><label>Gamma</label></plugin></group>\n"
    " <plugin id=\"4\"><label>Alpha</label><url>second.html</url></plugin>\n"
    " <label>Root label</label>\n"
    "</plugins>\n";

// The entries' ids in document order, read back from the file.
std::vector<std::string> EntryIds(const std::string& path) {
    QDomDocument doc;
    QFile f(QString::fromStdString(path));
    // The marker matches no expected list, so a missing or damaged file shows up as a failed
    // comparison and not as an empty result.
    if (!f.open(QIODevice::ReadOnly) || !doc.setContent(&f)) return {"unparsable"};
    std::vector<std::string> ids;
    // Finds entries at any depth, so the one nested in the group is listed too.
    QDomNodeList list = doc.elementsByTagName(QStringLiteral("plugin"));
    for (int i = 0; i < list.size(); ++i) ids.push_back(list.at(i).toElement().attribute(QStringLiteral("id")).toStdString());
    return ids;
}

class PluginXmlTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = tmp.file("plugins.xml");
        WriteFile(path, kPlugins);
    }
    // Loads the file afresh for each deletion, so the effect has to reach the disk to be seen by
    // the caller. The null check is an EXPECT because an ASSERT cannot be used in a function that
    // returns a value.
    bool Delete(const char* label) {
        PluginXmlFile file(QString::fromStdString(path));
        EXPECT_FALSE(file.IsNull());
        return file.DeleteByLabel(file.Document()->documentElement(), QString::fromUtf8(label));
    }
    TempDir tmp;
    std::string path;
};

TEST_F(PluginXmlTest, DeletesExactlyTheFirstEntryWithTheLabel) {
    const struct { const char* label; std::vector<std::string> ids; } cases[] = {
        {"Beta", {"1", "3", "4"}},
        {"Gamma", {"1", "2", "4"}},   // nested: the entry goes, its group stays
        {"Alpha", {"2", "3", "4"}},   // the first of two
    };
    for (const auto& c : cases) {
        // The deletion before has rewritten the file, so each case starts again from all four
        // entries.
        WriteFile(path, kPlugins);
        EXPECT_TRUE(Delete(c.label)) << c.label;
        EXPECT_EQ(EntryIds(path), c.ids) << c.label;
        const std::string text = ReadFile(path);
        EXPECT_NE(text.find("<group"), std::string::npos);
        EXPECT_NE(text.find("Root label"), std::string::npos);
    }
}

// "Root label" is a label directly under the root and not inside an entry, so it must not match.
// The last two show that case and a trailing space count. The file must stay identical to the
// byte.
TEST_F(PluginXmlTest, LabelsThatNameNoEntryChangeNothing) {
    for (const char* label : {"Nope", "Root label", "alpha", "Alpha "}) {
        EXPECT_FALSE(Delete(label)) << label;
        EXPECT_EQ(ReadFile(path), kPlugins) << label;
    }
}

// Covers three ways to fail: the file is not there, it opens but its elements are never closed,
// and the path is a folder.
TEST_F(PluginXmlTest, UnreadableFilesGiveANullDocument) {
    EXPECT_TRUE(PluginXmlFile(QString::fromStdString(tmp.file("missing.xml"))).IsNull());
    WriteFile(tmp.file("bad.xml"), "<plugins><plugin>");
    EXPECT_TRUE(PluginXmlFile(QString::fromStdString(tmp.file("bad.xml"))).IsNull());
    mkdir(tmp.file("dir.xml").c_str(), 0755);
    EXPECT_TRUE(PluginXmlFile(QString::fromStdString(tmp.file("dir.xml"))).IsNull());
}

// When the file cannot be written, the document in memory must still hold the entry, so that it
// agrees with what was last stored.
TEST_F(PluginXmlTest, FailedWriteIsReportedAndKeepsTheEntry) {
    PluginXmlFile file(QString::fromStdString(path));
    ASSERT_FALSE(file.IsNull());
    // The file turns into a folder after loading: writing it back fails (EISDIR).
    unlink(path.c_str());
    mkdir(path.c_str(), 0755);
    EXPECT_FALSE(file.DeleteByLabel(file.Document()->documentElement(), QStringLiteral("Beta")));
    EXPECT_TRUE(file.WriteFailed());
    const QString text = file.Document()->toString();
    EXPECT_TRUE(text.contains(QStringLiteral("<label>Beta</label>"))) << text.toStdString();
    // Position matters as well as presence: an entry put back at the end of the list would come
    // after Gamma and fail the second comparison.
    EXPECT_LT(text.indexOf(QStringLiteral("Alpha")), text.indexOf(QStringLiteral("Beta")));
    EXPECT_LT(text.indexOf(QStringLiteral("Beta")), text.indexOf(QStringLiteral("Gamma")));
}

}  // namespace
