// Page windows opened from real pages in the real web view: their frames,
// sizes and options, the window list, the rights a page can hand on, paths
// out of "htmlUI", closing with their page and with the window that opened
// them; window methods and script in other windows within the masks.
#include "tests/ui/windows/MainPageFixture.h"

#include "ui/windows/GenericBrowserWindow.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPointer>

using namespace apptest;

namespace {

const char kChildPage[] =
    "<html><head><title>child</title></head><body><p id='p'>child</p>"
    "<script>window.loadedAt = 1;"
    "function onChatOfflineError(c, b, m) { window.offline = c + ',' + b + ',' + m; }</script></body></html>";

class GenericWindows : public MainPageTest {
protected:
    void SetUp() override {
        MainPageTest::SetUp();
        const std::string pages = prog_ + "/htmlUI/test";
        QDir().mkpath(QString::fromStdString(pages));
        zvtest::WriteFile(pages + "/child.html", kChildPage);
        zvtest::WriteFile(pages + "/window.conf", "DefaultWidth=400\nDefaultHeight=300\nMinWidth=250\n");
        QDir().mkpath(QString::fromStdString(prog_ + "/htmlUI/bare"));
        zvtest::WriteFile(prog_ + "/htmlUI/bare/page.html", kChildPage);
        // A page outside the page folder, and a link to it from inside.
        zvtest::WriteFile(prog_ + "/outside.html", kChildPage);
        ASSERT_TRUE(QFile::link(QString::fromStdString(prog_ + "/outside.html"),
                                QString::fromStdString(pages + "/link.html")));
        ASSERT_TRUE(StartApp());
        ASSERT_TRUE(Main()->IsPageLoaded());
    }

    GenericBrowserWindow* Window(const char* name) {
        return dynamic_cast<GenericBrowserWindow*>(app_->FindWindow(QString::fromLatin1(name)));
    }
    // Opens from the main page; the script's error text, or "ok".
    std::string Create(const QString& args) {
        return Js("try { var r = softphone.createWindow(" + args + "); r === null ? 'ok' : 'not null' }"
                  " catch (e) { e.message }");
    }
    bool Loaded(const char* name) {
        return PumpUntil([&] {
            GenericBrowserWindow* w = Window(name);
            return w && w->isVisible() && w->Browser()->IsPageLoaded();
        }, 5000);
    }
    // Closed windows delete themselves from the event loop; the test has none running.
    bool Gone(const std::function<bool()>& done) {
        return PumpUntil([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return done();
        }, 3000);
    }
    std::string In(const char* name, const QString& js) {
        return Window(name)->Browser()->ExecuteJsInMainFrame(js).toString().toStdString();
    }
};

TEST_F(GenericWindows, OpenSizeOptionsAndTheWindowList) {
    EXPECT_EQ(Create("0x19, 'test/child.html', 0, 0, 10, 20, 0x30, 'child'"), "ok");
    ASSERT_TRUE(Loaded("child"));
    GenericBrowserWindow* child = Window("child");
    EXPECT_TRUE(child->IsNativeFrame());  // 0x10 wins over 0x20
    EXPECT_EQ(child->size(), QSize(400, 300));  // window.conf's defaults
    EXPECT_EQ(child->pos(), QPoint(10, 20));
    EXPECT_EQ(child->Browser()->GetAccessMask(), 0x19u);
    EXPECT_EQ(child->Browser()->GetWindowName().toStdString(), "child");
    EXPECT_EQ(child->PageFolder(), QDir(QString::fromStdString(prog_ + "/htmlUI/test")).canonicalPath());
    EXPECT_EQ(In("child", "document.getElementById('p').textContent"), "child");
    // The application's offline errors reach the window's page.
    child->CallOfflineErrorFunction(QStringLiteral("onChatOfflineError"), 5, 7, "auth");
    EXPECT_EQ(In("child", "String(window.offline)"), "5,7,auth");
    // The page is told its frame's kind, read-only.
    EXPECT_EQ(In("child", "window.zvFrame = 'skinned'; String(window.zvFrame)"), "native");
    // Its page has the groups of its mask and no more.
    EXPECT_EQ(In("child", "typeof softphone.registryReadInt"), "function");
    EXPECT_EQ(In("child", "typeof softphone.cacheGetItem"), "function");
    EXPECT_EQ(In("child", "typeof softphone.createWindow"), "undefined");
    EXPECT_EQ(In("child", "typeof softphone.executeJsInWindow"), "undefined");
    EXPECT_EQ(Js("String(softphone.windowExists('child'))"), "true");
    EXPECT_EQ(Js("String(softphone.windowExists('Child'))"), "false");
    // The main page runs script in it.
    EXPECT_EQ(Js("String(softphone.executeJsInWindow('child', '', 'document.title + 1'))"), "child1");
    // Window methods act on the child's own frame.
    EXPECT_EQ(In("child", "softphone.windowSetSize(-1, 333); String(softphone.windowSetSizeY())"), "333");
    EXPECT_EQ(child->width(), 400);
    EXPECT_EQ(In("child", "softphone.windowSetPos(30, 40); softphone.windowGetPosX() + ',' + softphone.windowGetPosY()"),
              "30,40");

    // Size 200 x 100 with MinWidth 250; options 0x08: application-modal; 0x02:
    // no transparency here, an ordinary window.
    EXPECT_EQ(Create("0, 'test/child.html', 200, 100, 0, 0, 0x18, 'modal'"), "ok");
    ASSERT_TRUE(Loaded("modal"));
    EXPECT_EQ(Window("modal")->size(), QSize(250, 100));
    EXPECT_EQ(Window("modal")->windowModality(), Qt::ApplicationModal);
    Window("modal")->close();
    ASSERT_TRUE(Gone([&] { return Window("modal") == nullptr; }));
    EXPECT_EQ(Create("0, 'test/child.html', 300, 300, 0, 0, 0x12, 'glass'"), "ok");
    ASSERT_TRUE(Loaded("glass"));
    EXPECT_EQ(Window("glass")->Options() & 0x06, 0);
    // Skinned (the settings page, with its corner images): told so, it draws its own title bar.
    EXPECT_EQ(Create("0x01, 'settings/settings.html', 0, 0, 0, 0, 0x20, 'skinned'"), "ok");
    ASSERT_TRUE(Loaded("skinned"));
    EXPECT_FALSE(Window("skinned")->IsNativeFrame());
    EXPECT_EQ(In("skinned", "window.zvFrame + ' ' + (document.getElementById('titlebar').offsetHeight > 0)"),
              "skinned true");
    Window("skinned")->close();
    ASSERT_TRUE(Gone([&] { return Window("skinned") == nullptr; }));
    // Without a window.conf a 0 x 0 window gets the minimum size.
    EXPECT_EQ(Create("0, 'bare/page.html', 0, 0, 0, 0, 0x10, 'bare'"), "ok");
    ASSERT_TRUE(Loaded("bare"));
    EXPECT_EQ(Window("bare")->size(), QSize(1, 1));

    // Two windows of one name are both listed; closing one removes its own entry.
    EXPECT_EQ(Create("0, 'test/child.html', 300, 300, 0, 0, 0x10, 'child'"), "ok");
    PumpUntil([&] { return false; }, 200);
    QPointer<GenericBrowserWindow> first = child;
    EXPECT_EQ(In("child", "softphone.windowClose(); 'closing'"), "closing");
    ASSERT_TRUE(Gone([&] { return first.isNull(); }));
    ASSERT_NE(Window("child"), nullptr);
    EXPECT_EQ(Js("String(softphone.windowExists('child'))"), "true");
    Window("child")->close();
    ASSERT_TRUE(Gone([&] { return Window("child") == nullptr; }));
    EXPECT_EQ(Js("String(softphone.windowExists('child'))"), "false");
}

TEST_F(GenericWindows, PathsOutOfThePageFolderAndBrokenFramesAreRefused) {
    const struct {
        const char* path;
        const char* error;
    } table[] = {
        {"../outside.html", "createWindow: HTML path contains dots, this coud be an attempt to access files outside "
                            "the application's directory. Operation aborted"},
        {"test/a..b.html", "createWindow: HTML path contains dots, this coud be an attempt to access files outside "
                           "the application's directory. Operation aborted"},
        {"", "createWindow: path to html must not be an empty string"},
        {"/etc/passwd", "createWindow: the page does not exist inside the application's htmlUI folder"},
        {"test/link.html", "createWindow: the page does not exist inside the application's htmlUI folder"},
        {"test/missing.html", "createWindow: the page does not exist inside the application's htmlUI folder"},
        {"test/%2e%2e/%2e%2e/outside.html",
         "createWindow: the page does not exist inside the application's htmlUI folder"},
        {"test", "createWindow: the page does not exist inside the application's htmlUI folder"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(Create(QStringLiteral("0x19, '%1', 0, 0, 0, 0, 0x10, 'x'").arg(row.path)), row.error);
    }
    EXPECT_EQ(Create("0x19, 'test/child.html', 0, 0, 0, 0, 0x10"),
              "createWindow: Wrong parameters supplied, this method requires 8 parameters: jsAPiToExport(int), "
              "htmlToLoad(string), initialWidth(int), initialHeight(int), positionX(int), positionY(int), "
              "windowOptions(int), windowName(string)");
    // A skinned frame without its corner images fails with the shape's error.
    EXPECT_EQ(Create("0, 'test/child.html', 0, 0, 0, 0, 0x20, 'skin'"),
              "CalculateMisize: Not all bitmaps are laoded successfully");
    Pump(100);
    EXPECT_EQ(app_->FindWindow("x"), nullptr);
    EXPECT_EQ(app_->FindWindow("skin"), nullptr);
}

TEST_F(GenericWindows, NoWindowGetsMoreRightsThanItsOpenerAndClosesWithIt) {
    // The child may open windows and run script elsewhere, but has no account group.
    EXPECT_EQ(Create("0x1e, 'test/child.html', 300, 300, 0, 0, 0x10, 'child'"), "ok");
    ASSERT_TRUE(Loaded("child"));
    EXPECT_EQ(In("child", "try { softphone.createWindow(0xff, 'test/child.html', 300, 300, 0, 0, 0x10, 'grand'); 'ok' }"
                          " catch (e) { e.message }"),
              "ok");
    ASSERT_TRUE(Loaded("grand"));
    EXPECT_EQ(Window("grand")->Browser()->GetAccessMask(), 0x1eu);
    EXPECT_EQ(In("grand", "typeof softphone.getCurrentLogin"), "undefined");
    // Script may not reach a window that holds groups the caller lacks.
    EXPECT_EQ(In("child", "try { softphone.executeJsInWindow('main', '', '1+1') } catch (e) { e.message }"),
              "executeJsInWindow: window with name 'main' has methods this window lacks");
    EXPECT_EQ(In("child", "String(softphone.executeJsInWindow('grand', '', '1+1'))"), "2");
    // Closing the child closes the window it opened.
    QPointer<GenericBrowserWindow> grand = Window("grand");
    Window("child")->close();
    ASSERT_TRUE(Gone([&] { return grand.isNull() && Window("child") == nullptr; }));
    EXPECT_EQ(app_->FindWindow("grand"), nullptr);
    EXPECT_EQ(Js("String(softphone.windowExists('grand'))"), "false");

    // Windows opened by the main page go with the main window's frame.
    EXPECT_EQ(Create("0x19, 'test/child.html', 300, 300, 0, 0, 0x10, 'last'"), "ok");
    ASSERT_TRUE(Loaded("last"));
    QPointer<GenericBrowserWindow> last = Window("last");
    gApp = nullptr;  // as the fixture's tear-down does before the application ends
    app_->Shutdown();
    app_.reset();
    EXPECT_TRUE(last.isNull());
}

}  // namespace
