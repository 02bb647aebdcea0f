// The main window on a real X desktop (Xvfb and the icewm window manager,
// with its tray or without one): closed from its page, hidden, minimised by
// the user and brought back, as the X server and the window manager show it;
// its saved place while minimised; the native and the skinned frame.
#include "tests/ui/windows/MainPageFixture.h"

#include "chat/windows/IMMsgWindow.h"
#include "ui/jsapi/BrowserWindowBase.h"
#include "ui/windows/MainWindow.h"
#include "ui/windows/MyFrame.h"

#include <QDir>
#include <QGuiApplication>
#include <QMetaObject>
#include <QScreen>
#include <QSettings>
#include <QSystemTrayIcon>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace apptest;

namespace {

std::string Hex(WId w) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(w));
    return buf;
}
// The X tools (xprop, xwininfo, xdotool) of the desktop packages.
std::string X(std::vector<std::string> argv) {
    argv[0] = "/usr/bin/" + argv[0];
    return zvtest::RunProcess(argv, {}, 20).out;
}
// ICCCM state the window manager gives the window: "Normal", "Iconic", or ""
// once it is withdrawn (unmapped).
std::string WmState(WId w) {
    const std::string out = X({"xprop", "-id", Hex(w), "WM_STATE"});
    const std::string key = "window state: ";
    const size_t at = out.find(key);
    if (at == std::string::npos) return "";
    const size_t end = out.find('\n', at);
    return out.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}
bool NetHidden(WId w) {
    return X({"xprop", "-id", Hex(w), "_NET_WM_STATE"}).find("_NET_WM_STATE_HIDDEN") != std::string::npos;
}
bool Viewable(WId w) { return X({"xwininfo", "-id", Hex(w)}).find("Map State: IsViewable") != std::string::npos; }
bool Active(WId w) {
    const std::string out = X({"xprop", "-root", "_NET_ACTIVE_WINDOW"});
    return out.find(Hex(w)) != std::string::npos;
}
bool OnScreen(WId w) { return WmState(w) == "Normal" && Viewable(w) && !NetHidden(w); }
bool Minimised(WId w) { return WmState(w) == "Iconic" && !Viewable(w) && NetHidden(w); }

QString ShotDir() {
    QString d = qEnvironmentVariable("ZV_SCREENSHOT_DIR");
    if (d.isEmpty()) d = QDir::currentPath() + "/test-screenshots/ui";
    QDir().mkpath(d);
    return d;
}

class DesktopFrameTest : public MainPageTest {
protected:
    void SetUp() override {
        // The application object, made by each test, takes the platform from here.
        if (qgetenv("QT_QPA_PLATFORM") != "xcb" || !std::getenv("DISPLAY") || !std::getenv("ZV_DESKTOP_TRAY"))
            GTEST_SKIP() << "needs an X server with a window manager (tests/support/xvfb_session.sh tray|notray)";
        MainPageTest::SetUp();
    }
    bool Tray() const { return std::string(std::getenv("ZV_DESKTOP_TRAY")) == "1"; }
    MyFrame* Frame() { return static_cast<MyFrame*>(app_->MainWindowSeam()); }
    WId Win() { return Frame()->winId(); }
    // Polls the X server while the program runs; a loaded machine is slow.
    bool Until(const std::function<bool()>& done, int ms = 15000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            Pump(40);
            if (done()) return true;
        }
        return done();
    }
    std::string Visible() { return Js("String(softphone.appIsVisible())"); }
    QVariant Saved(const char* key) {
        QSettings s(QString::fromStdString(StorePath()), QSettings::IniFormat);
        return s.value(QLatin1String(key));
    }
    void Activate() {
        ASSERT_TRUE(QMetaObject::invokeMethod(app_.get(), "OnSingleAppInstanceMsgReceived", Qt::DirectConnection,
                                              Q_ARG(QString, QStringLiteral("activate"))));
    }
    void TrayClick() { emit app_->TrayIcon().activated(QSystemTrayIcon::Trigger); }
};

TEST_F(DesktopFrameTest, ClosingFromThePageFollowsTheFramesRuleAndEveryWayBackRestoresIt) {
    ASSERT_TRUE(StartApp());
    ASSERT_TRUE(Main()->IsPageLoaded());
    ASSERT_TRUE(Until([&] { return OnScreen(Win()); })) << X({"xprop", "-id", Hex(Win())});
    ASSERT_EQ(QSystemTrayIcon::isSystemTrayAvailable(), Tray());
    int quits = 0;
    Frame()->SetQuitForTesting([&] { ++quits; });
    EXPECT_EQ(Visible(), "true");
    const WId w = Win();

    EXPECT_EQ(Js("softphone.windowClose(); 'ok'"), "ok");
    if (Tray()) {
        // Into the tray: withdrawn, and the program goes on.
        EXPECT_TRUE(Until([&] { return WmState(w).empty() && !Viewable(w); })) << WmState(w);
        EXPECT_EQ(quits, 0);
        EXPECT_EQ(Visible(), "false");
        Frame()->SaveGuiState();
        EXPECT_EQ(Saved("/GUIState/IsVisible").toBool(), false);
        // The tray's click brings it back, restored and active.
        TrayClick();
        EXPECT_TRUE(Until([&] { return OnScreen(w) && Active(w); })) << WmState(w);
        EXPECT_EQ(Visible(), "true");
        Frame()->SaveGuiState();
        EXPECT_EQ(Saved("/GUIState/IsVisible").toBool(), true);
        // Minimised by the user, a tray click restores it instead of hiding it.
        X({"xdotool", "windowminimize", Hex(w)});
        ASSERT_TRUE(Until([&] { return Minimised(w) && Visible() == "false"; })) << WmState(w);
        TrayClick();
        EXPECT_TRUE(Until([&] { return OnScreen(w) && Active(w); })) << WmState(w);
        // A second click hides it again, and a second start's "activate" shows it.
        TrayClick();
        EXPECT_TRUE(Until([&] { return WmState(w).empty() && !Viewable(w); })) << WmState(w);
        Activate();
        EXPECT_TRUE(Until([&] { return OnScreen(w) && Active(w); })) << WmState(w);
        EXPECT_EQ(Visible(), "true");
        EXPECT_EQ(quits, 0);
    } else {
        // Nothing to come back from: the page's close quits in order, as the
        // title bar's does.
        EXPECT_EQ(quits, 1);
        Frame()->close();
        EXPECT_EQ(quits, 2);
        EXPECT_TRUE(OnScreen(w));
        // Hiding minimises it into the task bar.
        EXPECT_EQ(Js("softphone.appSetVisible(false); 'ok'"), "ok");
        EXPECT_TRUE(Until([&] { return Minimised(w); })) << WmState(w);
        EXPECT_EQ(Visible(), "false");
        // Restored from the task bar, it counts as shown again.
        X({"xdotool", "windowactivate", Hex(w)});
        EXPECT_TRUE(Until([&] { return OnScreen(w) && Visible() == "true"; })) << WmState(w);
        // Minimised by the user, a second start's "activate" restores it.
        X({"xdotool", "windowminimize", Hex(w)});
        ASSERT_TRUE(Until([&] { return Minimised(w) && Visible() == "false"; })) << WmState(w);
        Activate();
        EXPECT_TRUE(Until([&] { return OnScreen(w) && Active(w); })) << WmState(w);
        EXPECT_EQ(Visible(), "true");
    }
}

TEST_F(DesktopFrameTest, SavingWhileMinimisedKeepsTheNormalPlace) {
    Set("/Accounts/Default/Username", "alice");
    Set("/GUIState/WindowWidth", 320);
    Set("/GUIState/WindowHeight", 500);
    Set("/GUIState/WindowPosX", 120);
    Set("/GUIState/WindowPosY", 90);
    ASSERT_TRUE(StartApp());
    const WId w = Win();
    ASSERT_TRUE(Until([&] { return OnScreen(w); })) << WmState(w);
    const QPoint normal = Frame()->pos();
    EXPECT_EQ(normal, QPoint(120, 90));
    X({"xdotool", "windowminimize", Hex(w)});
    ASSERT_TRUE(Until([&] { return Minimised(w) && Frame()->isMinimized(); })) << WmState(w);
    Frame()->SaveGuiState();
    EXPECT_EQ(Saved("/GUIState/WindowPosX").toInt(), normal.x());
    EXPECT_EQ(Saved("/GUIState/WindowPosY").toInt(), normal.y());
    EXPECT_EQ(Saved("/GUIState/WindowWidth").toInt(), 320);
    EXPECT_EQ(Saved("/GUIState/WindowHeight").toInt(), 500);
    EXPECT_EQ(Saved("/GUIState/IsVisible").toBool(), false);
    // And it is left minimised.
    EXPECT_TRUE(Until([&] { return Minimised(w) && Frame()->isMinimized(); })) << WmState(w);
}

// The first start places the window at the top right of the available
// area; the window manager's frame counts: its title bar and borders lie
// inside the area too. A place saved past the edge is brought in the same way.
class DesktopFramePlace : public DesktopFrameTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DesktopFramePlace, TheWholeFrameLiesInsideTheAvailableArea) {
    const bool saved = GetParam();
    if (saved) {
        Set("/Accounts/Default/Username", "alice");
        Set("/GUIState/WindowWidth", 340);
        Set("/GUIState/WindowHeight", 560);
        Set("/GUIState/WindowPosX", 5000);
        Set("/GUIState/WindowPosY", 5000);
    }
    ASSERT_TRUE(StartApp());
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const WId w = Win();
    ASSERT_TRUE(Until([&] { return OnScreen(w); })) << WmState(w);
    ASSERT_TRUE(Frame()->IsNativeFrame());
    // The frame as the window manager drew it, border and title bar included.
    QRect outer;
    ASSERT_TRUE(Until([&] {
        outer = Frame()->frameGeometry();
        return outer != Frame()->geometry() && area.contains(outer);
    }, 5000)) << "frame " << outer.x() << "," << outer.y() << " " << outer.width() << "x" << outer.height()
              << " area " << area.x() << "," << area.y() << " " << area.width() << "x" << area.height();
    // The place is kept: the top right corner, or the saved place moved in
    // only as far as it must.
    EXPECT_EQ(outer.right(), area.right());
    if (saved)
        EXPECT_EQ(outer.bottom(), area.bottom());
    else
        EXPECT_EQ(outer.top(), area.top());
    EXPECT_EQ(Frame()->size(), QSize(340, saved ? 560 : Frame()->DefaultSize().height()));
    // Where the X server has the page's window: inside the frame, on the screen.
    const std::string info = X({"xwininfo", "-id", Hex(w)});
    const auto field = [&](const char* name) {
        const size_t at = info.find(name);
        return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + std::strlen(name));
    };
    const int innerX = field("Absolute upper-left X:"), innerW = field("Width:");
    EXPECT_EQ(innerX, Frame()->geometry().x()) << info;
    EXPECT_LT(innerX + innerW - 1, outer.right()) << info;
    // It stays there.
    Pump(500);
    EXPECT_EQ(Frame()->frameGeometry(), outer);
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    EXPECT_TRUE(shot.save(ShotDir() + (saved ? "/main-frame-saved-place-brought-in.png"
                                             : "/main-frame-first-start-top-right.png")));
}

INSTANTIATE_TEST_SUITE_P(Places, DesktopFramePlace, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "SavedPastTheEdge" : "FirstStart");
                         });

// A chat window resized with the window manager's border, as a person does
// it with the mouse: the next chat window opens at that size, and so does
// the first one of the next start. Maximised, it keeps the size it had.
TEST_F(DesktopFrameTest, AChatWindowResizedWithTheNativeBorderReopensAtThatSize) {
    ASSERT_TRUE(StartApp());
    ASSERT_TRUE(Until([&] { return OnScreen(Win()); })) << WmState(Win());
    auto bob = std::make_unique<IMContact>();
    bob->Init(nullptr, QStringLiteral("bob@example.test"));
    auto open = [&]() -> IMMsgWindow* {
        bob->ShowWindow(2);
        auto* w = dynamic_cast<IMMsgWindow*>(bob->Window());
        if (!w) return nullptr;
        Until([&] { return OnScreen(w->winId()) && w->frameGeometry() != w->geometry() && w->Browser()->IsPageLoaded(); });
        Pump(300);
        return w;
    };
    IMMsgWindow* w = open();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->IsNativeFrame());
    const QSize first = w->size();
    EXPECT_EQ(first, QSize(340, 440));
    // The frame's bottom right corner, dragged 60 right and 80 down.
    const QRect outer = w->frameGeometry();
    const QPoint grab = outer.bottomRight() - QPoint(1, 1);
    const auto mouse = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        X(args);
        Pump(60);
    };
    mouse({"mousemove", std::to_string(grab.x()), std::to_string(grab.y())});
    mouse({"mousedown", "1"});
    for (int step = 1; step <= 4; ++step)
        mouse({"mousemove", std::to_string(grab.x() + 15 * step), std::to_string(grab.y() + 20 * step)});
    mouse({"mouseup", "1"});
    ASSERT_TRUE(Until([&] { return w->size() == first + QSize(60, 80); }, 5000))
        << w->size().width() << "x" << w->size().height();
    const QSize resized = w->size();
    Pump(300);
    EXPECT_EQ(IMMsgWindow::State().lastSize, resized);
    // Maximised by a double click on its title bar, then closed: the size
    // it is given again is the one the user chose, not the screen's.
    const QPoint title(outer.center().x(), outer.top() + (w->geometry().top() - outer.top()) / 2);
    mouse({"mousemove", std::to_string(title.x()), std::to_string(title.y())});
    mouse({"click", "--repeat", "2", "--delay", "80", "1"});
    const bool maximised = Until([&] { return w->isMaximized(); }, 5000);
    if (maximised) Pump(300);
    w->close();
    ASSERT_TRUE(Until([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return bob->Window() == nullptr;
    }));
    w = open();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->size(), resized) << (maximised ? "after a maximise" : "(the window manager did not maximise)");
    Frame()->SaveGuiState();
    EXPECT_EQ(Saved("/GUIState/ChatWindowWidth").toInt(), resized.width());
    EXPECT_EQ(Saved("/GUIState/ChatWindowHeight").toInt(), resized.height());
    EXPECT_TRUE(maximised) << "a double click on the title bar did not maximise the window";
    bob.reset();
}

class DesktopFrameKind : public DesktopFrameTest, public ::testing::WithParamInterface<int> {};

TEST_P(DesktopFrameKind, TheNativeWindowManagerSwitchChoosesTheMainFramesKind) {
    const int native = GetParam();
    Set("/Prefs/EnableNativeWindowMgr", native);
    ASSERT_TRUE(StartApp());
    ASSERT_TRUE(Main()->IsPageLoaded());
    const WId w = Win();
    ASSERT_TRUE(Until([&] { return OnScreen(w); })) << WmState(w);
    EXPECT_EQ(Frame()->IsNativeFrame(), native == 1);
    EXPECT_EQ(Frame()->Shape() != nullptr, native == 0);
    EXPECT_EQ(Frame()->windowFlags().testFlag(Qt::FramelessWindowHint), native == 0);
    // Only the native frame gets the window manager's title bar and border;
    // the skinned one is cut at its transparent corners.
    Pump(500);
    const QRect inner = Frame()->geometry(), outer = Frame()->frameGeometry();
    if (native) {
        EXPECT_GT(outer.height(), inner.height());
        EXPECT_TRUE(Frame()->mask().isEmpty());
    } else {
        EXPECT_EQ(outer, inner);
        EXPECT_FALSE(Frame()->mask().isEmpty());
        EXPECT_FALSE(Frame()->mask().contains(QPoint(0, 0)));
        EXPECT_TRUE(Frame()->mask().contains(QPoint(inner.width() / 2, inner.height() / 2)));
    }
    // The window tells its page the frame's kind: under the native frame the
    // page draws no title bar of its own, skinned it draws the only one.
    EXPECT_EQ(Js("String(window.zvFrame)"), native ? "native" : "skinned");
    EXPECT_EQ(Js("String(document.getElementById('titlebar').offsetHeight > 0)"), native ? "false" : "true");
    // So does the settings window the page opens, beside it.
    Eval("openSettings(); true");
    BrowserWindowBase* settings = nullptr;
    ASSERT_TRUE(Until([&] {
        settings = GetJsApiApplication()->FindWindow(QStringLiteral("settings"));
        return settings && settings->IsPageLoaded();
    }));
    QWidget* settingsFrame = settings->window();
    settingsFrame->move(40, 40);
    ASSERT_TRUE(Until([&] { return OnScreen(settingsFrame->winId()); }));
    EXPECT_EQ(settings->ExecuteJsInMainFrame(QStringLiteral("String(window.zvFrame) + ' ' +"
                                                            " (document.getElementById('titlebar').offsetHeight > 0)"))
                  .toString()
                  .toStdString(),
              native ? "native false" : "skinned true");
    // Each window is named by its page, in the window manager's title bar and the task bar.
    EXPECT_EQ(Frame()->windowTitle().toStdString(), "Zorvelin");
    EXPECT_EQ(settingsFrame->windowTitle().toStdString(), "Settings");
    Pump(500);
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    EXPECT_TRUE(shot.save(ShotDir() + (native ? "/main-frame-native.png" : "/main-frame-skinned.png")));
}

INSTANTIATE_TEST_SUITE_P(Kinds, DesktopFrameKind, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param ? "Native" : "Skinned");
                         });

}  // namespace
