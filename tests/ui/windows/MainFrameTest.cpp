// The main frame in the real program: where it opens and how large, what its
// page folder must give, and the update program the main page starts.
#include "tests/ui/windows/MainPageFixture.h"

#include "core/app/MyException.h"
#include "core/app/SettingsKeys.h"
#include "core/services/Logger.h"
#include "core/webif/HTTPServer.h"
#include "ui/windows/MainWindow.h"
#include "ui/windows/MyFrame.h"

#include <QGuiApplication>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace apptest;

namespace {

class MainFrameTest : public MainPageTest {
protected:
    MyFrame* Frame() { return static_cast<MyFrame*>(app_->MainWindowSeam()); }
    void WindowConf(const std::string& text) { zvtest::WriteFile(prog_ + "/htmlUI/mainWindow/window.conf", text); }
    static QRect Area() { return QGuiApplication::primaryScreen()->availableGeometry(); }
};

// Each case starts its own program: one application object per process.
struct GeometryRow {
    const char* what;
    bool account;
    QVariant w, h, x, y;
    QSize size;
    // The frame, border included (the offscreen platform draws one of 2
    // pixels), in the available area.
    std::function<QRect(const QRect& area, QSize outer)> expected;
};
// The page set's window.conf: minimum 300 x 480, default 340 x 600. A frame
// taller than the area keeps its title bar in it.
const GeometryRow kGeometryRows[] = {
    {"FirstStartTakesTheDefaultSizeAtTheTopRightCorner", false, {}, {}, {}, {}, {340, 600},
     [](const QRect& a, QSize o) { return QRect(QPoint(a.right() - o.width() + 1, a.top()), o); }},
    {"ASavedSizeBelowTheMinimumIsRaised", true, 100, 200, 10, 20, {300, 480},
     [](const QRect& a, QSize o) { return QRect(QPoint(std::max(10, a.left()), std::max(20, a.top())), o); }},
    {"APositionLeftOfAndAboveEveryScreenComesToItsEdges", true, 320, 500, -5000, -5000, {320, 500},
     [](const QRect& a, QSize o) { return QRect(a.topLeft(), o); }},
    {"APositionRightOfAndBelowEveryScreenComesToItsEdges", true, 320, 500, 99999, 99999, {320, 500},
     [](const QRect& a, QSize o) { return QRect(QPoint(a.right() - o.width() + 1, a.bottom() - o.height() + 1), o); }},
    {"AnAccountWithoutASavedSizeTakesTheDefault", true, {}, {}, {}, {}, {340, 600},
     [](const QRect& a, QSize o) { return QRect(QPoint(a.right() - o.width() + 1, a.top()), o); }},
};

class MainFrameGeometry : public MainFrameTest, public ::testing::WithParamInterface<GeometryRow> {};

TEST_P(MainFrameGeometry, OpensWithTheSavedOrDefaultGeometryHeldToTheScreenAndTheMinimum) {
    const GeometryRow& row = GetParam();
    if (row.account) Set("/Accounts/Default/Username", "alice");
    if (row.w.isValid()) Set("/GUIState/WindowWidth", row.w);
    if (row.h.isValid()) Set("/GUIState/WindowHeight", row.h);
    if (row.x.isValid()) Set("/GUIState/WindowPosX", row.x);
    if (row.y.isValid()) Set("/GUIState/WindowPosY", row.y);
    ASSERT_TRUE(StartApp());
    ASSERT_TRUE(Main()->IsPageLoaded());
    EXPECT_EQ(app_->HasUserAccount(), row.account);
    EXPECT_TRUE(Frame()->isVisible());
    EXPECT_EQ(Frame()->size(), row.size);
    const QRect outer = Frame()->frameGeometry();
    EXPECT_EQ(outer, row.expected(Area(), outer.size()));
    EXPECT_EQ(QRect(Frame()->pos(), outer.size()), outer);
}

INSTANTIATE_TEST_SUITE_P(Cases, MainFrameGeometry, ::testing::ValuesIn(kGeometryRows),
                         [](const ::testing::TestParamInfo<GeometryRow>& info) { return info.param.what; });

struct ConfRow {
    const char* name;
    const char* conf;
    bool account;
    const char* error;
};
const ConfRow kConfRows[] = {
    {"NoMinWidth", "MinWidth=-1\nMinHeight=480\nDefaultWidth=340\nDefaultHeight=600\n", false,
     "GuiLoading: No MinWidth specified for main window in gui config"},
    {"NoMinHeight", "MinWidth=300\nMinHeight=-1\nDefaultWidth=340\nDefaultHeight=600\n", true,
     "GuiLoading: No MinHeight specified for main window in gui config"},
    {"NoDefaultSizeAtFirstStart", "MinWidth=300\nMinHeight=480\n", false,
     "GuiLoading: Could not load default main window size from window config file"},
    {"NoSavedOrDefaultWidth", "MinWidth=300\nMinHeight=480\nDefaultHeight=600\n", true,
     "GuiLoading: Could not find saved window width or default window width"},
    {"NoSavedOrDefaultHeight", "MinWidth=300\nMinHeight=480\nDefaultWidth=340\n", true,
     "GuiLoading: Could not find saved window height or default window height"},
};

class MainFrameConfig : public MainFrameTest, public ::testing::WithParamInterface<ConfRow> {};

TEST_P(MainFrameConfig, AMissingSizeInThePageFolderStopsTheStart) {
    const ConfRow& row = GetParam();
    if (row.account) Set("/Accounts/Default/Username", "alice");
    WindowConf(row.conf);
    // The check is fatal: the event loop ends the program in order, with the box.
    EXPECT_EQ(StartAppAndRunEventLoop(), 3);
    ASSERT_FALSE(Boxes().empty());
    EXPECT_NE(Boxes().back().text.toStdString().find(row.error), std::string::npos) << Boxes().back().text.toStdString();
    Logger::Instance().GetBackEnd()->Flush();
    const std::string log = LogText();
    EXPECT_NE(log.find(std::string("MyAbortException in application eventloop: Message: ") + row.error),
              std::string::npos) << log;
    EXPECT_EQ(log.find("Startup: Startup complete"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, MainFrameConfig, ::testing::ValuesIn(kConfRows),
                         [](const ::testing::TestParamInfo<ConfRow>& info) { return info.param.name; });

// Shell lines with which a stand-in lists its own descriptors into file,
// "number target" a line (from a subshell, so that the listing opens none
// in the shell listed), and its process and session into file.session.
std::string ListDescriptors(const std::string& file) {
    return "( cd /proc/$$/fd && for f in *; do printf '%s %s\\n' \"$f\" \"$(readlink \"$f\")\"; done ) > '" + file +
           "'\n"
           "set -- $(cat /proc/$$/stat)\n"
           "echo \"$1 $6\" > '" + file + ".session'\n";
}

std::map<int, std::string> Descriptors(const std::string& file) {
    std::map<int, std::string> fds;
    std::istringstream lines(zvtest::ReadFile(file));
    for (std::string line; std::getline(lines, line);) {
        const size_t blank = line.find(' ');
        if (blank != std::string::npos) fds[std::atoi(line.substr(0, blank).c_str())] = line.substr(blank + 1);
    }
    return fds;
}

// The targets of the descriptors above the standard three, but for the
// script the shell reads (its own, not the program's).
std::vector<std::string> Beyond(const std::map<int, std::string>& fds, const std::string& script) {
    std::vector<std::string> out;
    for (const auto& fd : fds)
        if (fd.first > 2 && fd.second != script) out.push_back(fd.second);
    return out;
}

std::string Listing(const std::map<int, std::string>& fds) {
    std::string out;
    for (const auto& fd : fds) out += std::to_string(fd.first) + " " + fd.second + "\n";
    return out;
}

// The stand-in's process and session ids.
std::pair<long, long> Session(const std::string& file) {
    std::istringstream in(zvtest::ReadFile(file + ".session"));
    long pid = 0, sid = -1;
    in >> pid >> sid;
    return {pid, sid};
}

std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

unsigned Mode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A link opened from a page goes to the desktop's opener (a stand-in
// xdg-open on the search path here) with none of the program's
// descriptors: the engine's socket and the program's pipes stay its own.
TEST_F(MainFrameTest, ALinkOpenedInTheBrowserGivesItNoneOfTheProgramsDescriptors) {
    const std::string bin = dir_.path() + "/bin", opener = bin + "/xdg-open";
    mkdir(bin.c_str(), 0700);
    zvtest::WriteFile(opener, "#!/bin/sh\n"
                              "printf '%s\\n' \"$@\" > '" + dir_.file("args") + "'\n" +
                                  ListDescriptors(dir_.file("fds.tmp")) +
                                  "mv '" + dir_.file("fds.tmp.session") + "' '" + dir_.file("fds.session") + "'\n"
                                  "mv '" + dir_.file("fds.tmp") + "' '" + dir_.file("fds") + "'\n");
    chmod(opener.c_str(), 0700);
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    struct RestorePath {
        std::string path;
        ~RestorePath() { setenv("PATH", path.c_str(), 1); }
    } restore{oldPath};
    ASSERT_TRUE(StartApp());
    EXPECT_EQ(Js("String(softphone.openUrlInExternalBrowser('https://example.org/a?b=c'))"), "null");
    bool opened = false;
    for (int i = 0; i < 400 && !(opened = zvtest::FileExists(dir_.file("fds"))); ++i) QThread::msleep(25);
    ASSERT_TRUE(opened) << "the opener did not run";
    EXPECT_EQ(zvtest::ReadFile(dir_.file("args")), "https://example.org/a?b=c\n");
    auto fds = Descriptors(dir_.file("fds"));
    const std::string listing = Listing(fds);
    for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(fds[fd], "/dev/null") << listing;
    EXPECT_EQ(Beyond(fds, RealPath(opener)), std::vector<std::string>{}) << listing;
    // Away from the program's terminal, as the update program.
    EXPECT_NE(Session(dir_.file("fds")).second, static_cast<long>(getsid(0)));
}

// A stand-in for the update program: records its arguments one a line,
// asks the running program's web interface for a page, and exits as told.
class UpdaterTest : public MainFrameTest {
protected:
    // The update program beside the program, as the script given.
    void UpdateProgram(const std::string& script) {
        mkdir((prog_ + "/tools").c_str(), 0700);
        const std::string path = prog_ + "/tools/update_client";
        zvtest::WriteFile(path, script);
        chmod(path.c_str(), 0700);
    }
    void StandIn(int exitCode) {
        UpdateProgram("#!/bin/sh\n"
                      "printf '%s\\n' \"$@\" > '" + dir_.file("args") + "'\n"
                      "curl -s -m 20 --http0.9 "
                      "\"http://127.0.0.1:$(cat '" + dir_.file("webif_port") + "')/?action=checkaccess\" > '" +
                          dir_.file("served") + "'\n"
                      "exit " + std::to_string(exitCode) + "\n");
    }
    std::string Run() {
        // A file, not the environment: setenv beside the program's running
        // threads races their getenv.
        zvtest::WriteFile(dir_.file("webif_port"), std::to_string(app_->WebInterface()->Port()));
        return Js("try { String(softphone.startUpdater()) } catch (e) { 'error: ' + e.message }");
    }
    std::string Args() { return zvtest::ReadFile(dir_.file("args")); }
};

TEST_F(UpdaterTest, RunsTheProgramBesideItWithTheAddressAsItsOnlyArgument) {
    // Quotes and blanks in the address stay inside the one argument.
    const char* url = "https://up.example.test/get?a=\"b c\" --x";
    Set("UpdateUrl", url);
    StandIn(0);
    ASSERT_TRUE(StartApp());
    ASSERT_TRUE(app_->WebInterface());
    EXPECT_EQ(Run(), "null");
    EXPECT_EQ(Args(), std::string(url) + "\n");
    // The program answered its web interface while the update program ran.
    EXPECT_NE(zvtest::ReadFile(dir_.file("served")).find("cross-domain-policy"), std::string::npos);
}

TEST_F(UpdaterTest, WithoutASettingTheBuildsAddressIsGiven) {
    StandIn(0);
    ASSERT_TRUE(StartApp());
    EXPECT_EQ(Run(), "null");
    ASSERT_GT(std::strlen(SettingsKeys::kDefaultUpdateUrl), 0u);
    EXPECT_EQ(Args(), std::string(SettingsKeys::kDefaultUpdateUrl) + "\n");
}

TEST_F(UpdaterTest, AFailingOrMissingProgramRaisesTheError) {
    Set("UpdateUrl", "https://up.example.test/");
    ASSERT_TRUE(StartApp());
    // Missing.
    EXPECT_EQ(Run(), "error: startUpdater: error starting updater application");
    Logger::Instance().GetBackEnd()->Flush();
    EXPECT_NE(LogText().find("the update program could not be started"), std::string::npos);
    // Present but failing.
    StandIn(1);
    EXPECT_EQ(Run(), "error: startUpdater: error starting updater application");
    EXPECT_EQ(Args(), "https://up.example.test/\n");
    Logger::Instance().GetBackEnd()->Flush();
    EXPECT_NE(LogText().find("the update program failed (exit code 1)"), std::string::npos);
    // And it may be run again once it has ended.
    StandIn(0);
    EXPECT_EQ(Run(), "null");
    // A lock that cannot be taken: nothing is started without it.
    const std::string lock = config_ + "/Zorvelin/update_client.lock";
    ASSERT_TRUE(zvtest::FileExists(lock));
    ASSERT_EQ(unlink(lock.c_str()), 0);
    ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
    unlink(dir_.file("args").c_str());
    EXPECT_EQ(Run(), "error: startUpdater: error starting updater application");
    EXPECT_FALSE(zvtest::FileExists(dir_.file("args")));
    Logger::Instance().GetBackEnd()->Flush();
    EXPECT_NE(LogText().find("startUpdater: the update lock '" + lock + "' cannot be taken: "), std::string::npos)
        << LogText();
}

// Quitting (as the tray's Exit does) while the update program runs ends the
// wait, not the update program: it finishes after the program has shut down.
TEST_F(UpdaterTest, AQuitDuringTheRunLeavesTheUpdateProgramToFinish) {
    Set("UpdateUrl", "https://up.example.test/");
    // It says it runs, then waits for the test's go (given only once the
    // program has shut down) before it writes its result.
    UpdateProgram("#!/bin/sh\n"
                  ": > '" + dir_.file("started") + "'\n"
                  "while [ ! -e '" + dir_.file("go") + "' ]; do sleep 0.05; done\n"
                  "echo installed > '" + dir_.file("done") + "'\n");
    ASSERT_TRUE(StartApp());
    std::string result = "not run";
    QTimer::singleShot(0, [&] { result = Run(); });
    QTimer quitter;
    QObject::connect(&quitter, &QTimer::timeout, [&] {
        if (!zvtest::FileExists(dir_.file("started"))) return;
        quitter.stop();
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    });
    quitter.start(20);
    EXPECT_EQ(app_->RunEventLoop(), 0);
    EXPECT_EQ(result, "null");  // no failure to report: it has not ended
    EXPECT_GT(gAppState, 2);    // the shut-down ran
    // The program ends before the update program: its windows and the
    // application object go, and with them anything parented to them.
    app_->Shutdown();
    gApp = nullptr;
    app_.reset();
    EXPECT_FALSE(zvtest::FileExists(dir_.file("done")));
    zvtest::WriteFile(dir_.file("go"), "");
    bool done = false;
    for (int i = 0; i < 400 && !done; ++i) {
        done = zvtest::ReadFile(dir_.file("done")) == "installed\n";
        if (!done) QThread::msleep(25);
    }
    EXPECT_TRUE(done) << "the update program did not finish";
    Logger::Instance().GetBackEnd()->Flush();
    const std::string log = LogText();
    EXPECT_NE(log.find("startUpdater: the program is quitting; the update program is left running to its end"),
              std::string::npos) << log;
    EXPECT_NE(log.find("startUpdater: the update program goes on running after the program ends"),
              std::string::npos) << log;
    EXPECT_EQ(log.find("the program ends before the update program"), std::string::npos) << log;
}

// One run at a time: a second call while one runs raises the usual error
// and the log says why; an update program that dies mid-run (killed, as by
// a crash) leaves no lock behind, so the next call runs.
TEST_F(UpdaterTest, ASecondRunWaitsForTheFirstAndACrashLeavesNoLock) {
    Set("UpdateUrl", "https://up.example.test/");
    // One process, nothing started beside it: its end is the lock's end.
    UpdateProgram("#!/bin/sh\n"
                  "echo $$ > '" + dir_.file("pid") + "'\n"
                  "exec sleep 60\n");
    ASSERT_TRUE(StartApp());
    std::string result = "not run", second = "not run";
    pid_t pid = 0;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        pid = std::atoi(zvtest::ReadFile(dir_.file("pid")).c_str());
        if (pid <= 0) return;
        watcher.stop();
        try {
            Main()->StartUpdater();
            second = "ran";
        } catch (const MyException& e) {
            second = e.what();
        }
        kill(pid, SIGKILL);
    });
    watcher.start(20);
    result = Run();
    EXPECT_EQ(second, "startUpdater: error starting updater application");
    EXPECT_EQ(result, "error: startUpdater: error starting updater application");
    Logger::Instance().GetBackEnd()->Flush();
    std::string log = LogText();
    EXPECT_NE(log.find("startUpdater: an update program is already running (process " + std::to_string(pid) +
                       "); no second one is started"),
              std::string::npos) << log;
    EXPECT_NE(log.find("the update program failed (exit code -1)"), std::string::npos) << log;
    StandIn(0);
    EXPECT_EQ(Run(), "null");
    Logger::Instance().GetBackEnd()->Flush();
    log = LogText();
    // The run after the crash was neither refused nor kept from its lock.
    const size_t refused = log.find("no second one is started");
    EXPECT_NE(refused, std::string::npos) << log;
    EXPECT_EQ(log.find("no second one is started", refused + 1), std::string::npos) << log;
    EXPECT_EQ(log.find("startUpdater: the update lock '"), std::string::npos) << log;
}

// The run lock is the update program's process's, and a process's record
// locks go when any of its descriptors of the file is closed. The program
// here has two more of the lock file: one inheritable (as a softphone that
// an update program restarted inherits it) and one close-on-exec; the exec
// closes both. The byte stays held while the update program runs, and a
// second start is refused.
TEST_F(UpdaterTest, TheLockHoldsWhateverDescriptorsOfTheLockFileTheProgramHas) {
    Set("UpdateUrl", "https://up.example.test/");
    const std::string lock = config_ + "/Zorvelin/update_client.lock";
    zvtest::WriteFile(lock, "");
    ASSERT_EQ(chmod(lock.c_str(), 0600), 0);
    const int inherited = open(lock.c_str(), O_RDWR);
    const int extra = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(inherited, 0);
    ASSERT_GE(extra, 0);
    UpdateProgram("#!/bin/sh\n"
                  "echo $$ > '" + dir_.file("pid") + "'\n"
                  "i=0\n"
                  "while [ ! -e '" + dir_.file("go") + "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n");
    ASSERT_TRUE(StartApp());
    std::string second = "not run";
    pid_t pid = 0;
    long long holder = -1;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        // Written after its exec: the exec's closing is done.
        pid = std::atoi(zvtest::ReadFile(dir_.file("pid")).c_str());
        if (pid <= 0) return;
        watcher.stop();
        struct flock run {};
        run.l_type = F_WRLCK;
        run.l_whence = SEEK_SET;
        run.l_start = 0;
        run.l_len = 1;
        if (fcntl(extra, F_GETLK, &run) == 0) holder = run.l_type == F_UNLCK ? 0 : run.l_pid;
        try {
            Main()->StartUpdater();
            second = "ran";
        } catch (const MyException& e) {
            second = e.what();
        }
        zvtest::WriteFile(dir_.file("go"), "");
    });
    watcher.start(20);
    EXPECT_EQ(Run(), "null");
    EXPECT_EQ(holder, pid) << "byte 0 of the lock file is not held by the update program";
    EXPECT_EQ(second, "startUpdater: error starting updater application");
    Logger::Instance().GetBackEnd()->Flush();
    const std::string log = LogText();
    EXPECT_NE(log.find("startUpdater: an update program is already running (process " + std::to_string(pid) +
                       "); no second one is started"),
              std::string::npos) << log;
    close(inherited);
    close(extra);
}

// What the update program is given: the null device for its input, the
// update log beside the lock for its output (emptied at each run), the
// lock and nothing else of the program's, in a session that it leads. Lock
// and log are the user's alone, whatever mode they were found with.
TEST_F(UpdaterTest, TheUpdateProgramGetsTheNullDeviceItsLogAndTheLockAloneInASessionOfItsOwn) {
    Set("UpdateUrl", "https://up.example.test/");
    const std::string lock = config_ + "/Zorvelin/update_client.lock", log = config_ + "/Zorvelin/update_client.log";
    zvtest::WriteFile(lock, "");
    zvtest::WriteFile(log, "an earlier run\n");
    ASSERT_EQ(chmod(lock.c_str(), 0666), 0);
    ASSERT_EQ(chmod(log.c_str(), 0644), 0);
    UpdateProgram("#!/bin/sh\n" + ListDescriptors(dir_.file("fds")) +
                  "echo to-output\n"
                  "echo to-error >&2\n");
    ASSERT_TRUE(StartApp());
    EXPECT_EQ(Run(), "null");
    auto fds = Descriptors(dir_.file("fds"));
    const std::string listing = Listing(fds);
    EXPECT_EQ(fds[0], "/dev/null") << listing;
    EXPECT_EQ(fds[1], RealPath(log)) << listing;
    EXPECT_EQ(fds[2], RealPath(log)) << listing;
    EXPECT_EQ(Beyond(fds, RealPath(prog_ + "/tools/update_client")), std::vector<std::string>{RealPath(lock)})
        << listing;
    // Its own session's leader: a process group of its own would still be
    // in the terminal's session, and get its hang-up.
    EXPECT_EQ(Session(dir_.file("fds")).first, Session(dir_.file("fds")).second)
        << zvtest::ReadFile(dir_.file("fds.session"));
    EXPECT_EQ(zvtest::ReadFile(log), "to-output\nto-error\n");
    EXPECT_EQ(Mode(lock), 0600u);
    EXPECT_EQ(Mode(log), 0600u);
}

// An update program that leaves a program running (one that restarts what
// it installed, say) and ends: what it leaves has none of the program's
// sockets and no hold on the lock, so the next run starts at once.
TEST_F(UpdaterTest, WhatTheUpdateProgramLeavesRunningKeepsNeitherThePortNorTheLock) {
    Set("UpdateUrl", "https://up.example.test/");
    const std::string left = prog_ + "/tools/left_running";
    UpdateProgram("#!/bin/sh\n"
                  "'" + left + "' &\n"
                  "i=0\n"
                  "while [ ! -e '" + dir_.file("left") + "' ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done\n");
    zvtest::WriteFile(left, "#!/bin/sh\n"
                            "echo $$ > '" + dir_.file("left.pid") + "'\n" +
                                ListDescriptors(dir_.file("left.tmp")) +
                                "mv '" + dir_.file("left.tmp") + "' '" + dir_.file("left") + "'\n"
                                "exec sleep 30\n");
    chmod(left.c_str(), 0700);
    ASSERT_TRUE(StartApp());
    EXPECT_EQ(Run(), "null");
    const pid_t pid = std::atoi(zvtest::ReadFile(dir_.file("left.pid")).c_str());
    ASSERT_GT(pid, 0);
    struct KillLeft {
        pid_t pid;
        ~KillLeft() { kill(pid, SIGKILL); }
    } killLeft{pid};
    ASSERT_EQ(kill(pid, 0), 0) << "the program left running has ended";
    const std::string listing = zvtest::ReadFile(dir_.file("left"));
    EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("pipe:"), std::string::npos) << listing;
    StandIn(0);
    EXPECT_EQ(Run(), "null");
    EXPECT_EQ(Args(), "https://up.example.test/\n");
    EXPECT_EQ(kill(pid, 0), 0) << "the next run did not overlap what the first left running";
}

}  // namespace
