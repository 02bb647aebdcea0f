/*
 * Sets up a page test: a temporary application directory to write pages into, a frame holding one
 * web view, and helpers that load a page, pump events and run script. PageDir comes first, because
 * its constructor makes the folder and points the UI at it; pages written there are then loaded by
 * file URL through LoadAndWait. The log helpers work apart from this, on a path the test passes
 * along.
 */
#include "tests/ui/jsapi/PageFixture.h"

#include "core/services/Logger.h"
#include "ui/browser/UiPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QWebFrame>

TestFrame::TestFrame(JsApiAccessMask mask, const QString& folder, const QString& name, int mode,
                     std::vector<JsExtraMethod> extras)
    : BrowserFrame(nullptr, Qt::WindowFlags(), mode, folder) {
    view = new TestWindow(mask, this, name);
    // RegisterAdditionalJsFunctions copies the extras at the moment it is called, so they must be
    // in place before that.
    view->extras = std::move(extras);
    setCentralWidget(view);
    view->SetMovable(this);
    view->SetResizable(this);
    Resize(400, 300);
}

PageDir::PageDir() {
    // canonicalFilePath resolves symbolic links and gives an empty string for a path that does not
    // exist, so tmp must already be on disk here.
    appDir = QFileInfo(QString::fromStdString(tmp.path())).canonicalFilePath();
    QDir().mkpath(appDir + "/htmlUI");
    SetUiApplicationDir(appDir);
}

QString PageDir::Write(const QString& relative, const QString& text) {
    const QString path = appDir + "/htmlUI/" + relative;
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(text.toUtf8());
    return path;
}

bool LoadAndWait(BrowserWindowBase* w, const QString& url, int timeoutMs) {
    QEventLoop loop;
    bool done = false;
    // The flag of loadFinished is ignored: a load that ended in failure also counts as done and
    // gives true.
    auto c = QObject::connect(w, &QWebView::loadFinished, &loop, [&](bool) {
        done = true;
        loop.quit();
    });
    // With the loop as its context object, the timer cannot fire into a loop that has gone when
    // the load finishes early.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    w->LoadUrl(url);
    // If loadFinished came during LoadUrl, its quit() had no running loop to stop; entering exec()
    // then would wait out the whole time-out.
    if (!done) loop.exec();
    QObject::disconnect(c);
    return done;
}

void Spin(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

QString Eval(BrowserWindowBase* w, const QString& script) {
    // A result that has no string form, such as undefined, comes back as an empty string.
    return w->page()->mainFrame()->evaluateJavaScript(script).toString();
}

QString OpenTestLog(const QString& dir) {
    const QString path = dir + "/Zorvelin.log";
    // Removed first, so that LogText cannot return lines left by an earlier run.
    QFile::remove(path);
    Logger::Instance().Open(path.toUtf8().constData(), 20000000);
    Logger::Instance().SetLevels(0, 10, 0xFE);
    return path;
}

QString LogText(const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
}

// QtWebKit keeps process-wide caches (fonts, script heap, frame loader state)
// that it never frees; leaks whose allocation lies inside it, or inside the
// platform plugin and the accessibility bus it holds on to, are not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt5WebKit.so\n"
           "leak:libQt5WebKitWidgets.so\n"
           "leak:libqoffscreen.so\n"
           "leak:libqxcb.so\n"
           "leak:libdbus-1.so\n"
           "leak:QScreen::QScreen\n"
           "leak:QPlatformScreen::QPlatformScreen\n"
           "leak:QWindowSystemInterface::handleScreenAdded\n";
}
