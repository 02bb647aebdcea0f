/*
 * Shows one page in a window of its own. The constructor settles the size, creates the browser,
 * lists the window with gApp and posts an event to itself; the page is loaded and the window shown
 * only when that event arrives and leads to OnShowEvent. The transparency bits of mOptions are
 * shared state: OnShowEvent may clear them, and closeEvent reads what is left.
 */
#include "ui/windows/GenericBrowserWindow.h"

#include "core/app/SoftphoneApp.h"
#include "core/services/Logger.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QSettings>
#include <QUrl>
#include <QWebFrame>
#include <QWebPage>

const int GenericBrowserWindowEventType = QEvent::registerEventType();

namespace {

const LogCode kDebug = MakeLogCode(LogLevelDebug, LogChannelApp);

// Window transparency is not available on this platform.
bool InitWindowTransparency(QWidget*) { return false; }
void ShowTransparentWindow(QWidget* window) { window->show(); }
void ReleaseWindowTransparency(QWidget*) {}

QString CanonicalFolderOf(const QString& pagePath) {
    const QFileInfo page(pagePath);
    return page.exists() ? QFileInfo(page.absolutePath()).canonicalFilePath() : QString();
}

}  // namespace

// NativeFrame wins when both frame bits are set: 0x30 gives 1, 0x20 gives 0, and 0x08, with
// neither, gives 2.
int GenericBrowserWindow::FrameModeFromOptions(int options) {
    if (options & NativeFrame) return 1;
    if (options & SkinnedFrame) return 0;
    return 2;
}

GenericBrowserWindow::GenericBrowserWindow(JsApiAccessMask mask, QWidget* parent, const QString& pagePath,
                                           const QString& windowName, QSize size, QPoint position, int options)
    : BrowserFrame(parent, Qt::WindowFlags(), FrameModeFromOptions(options), CanonicalFolderOf(pagePath)),
      mPageFolder(CanonicalFolderOf(pagePath)),
      // From the canonical file: the URL names exactly the file that was checked.
      mPageUrl(QUrl::fromLocalFile(QFileInfo(pagePath).canonicalFilePath()).toString()),
      mOptions(options) {
    setAttribute(Qt::WA_DeleteOnClose);
    if (mOptions & ApplicationModal) setWindowModality(Qt::ApplicationModal);
    QSettings conf(mPageFolder + QStringLiteral("/window.conf"), QSettings::IniFormat);
    int width = size.width(), height = size.height();
    // Each side falls back on its own: a size of 400 by 0 keeps its width and takes only the
    // height from the file. A missing key gives 0, which the minimum below raises.
    if (width <= 0) width = conf.value(QStringLiteral("DefaultWidth"), 0).toInt();
    if (height <= 0) height = conf.value(QStringLiteral("DefaultHeight"), 0).toInt();
    width = std::max(width, MinimumSize().width());
    height = std::max(height, MinimumSize().height());
    Resize(width, height);
    move(position);
    mBrowser = new GenericBrowser(mask, this, windowName);
    mBrowser->SetMovable(this);
    mBrowser->SetResizable(this);
    setCentralWidget(mBrowser);
    if (gApp) gApp->AddWindow(windowName, this);
    // Posted, not sent, so the constructor returns before the page loads. The event queue owns the
    // event and deletes it.
    QCoreApplication::postEvent(this, new QEvent(static_cast<QEvent::Type>(GenericBrowserWindowEventType)));
}

GenericBrowserWindow::~GenericBrowserWindow() {
    setWindowModality(Qt::NonModal);
    hide();
    if (gApp) gApp->RemoveWindow(this);
    // Deleting the child here detaches it from its parent, so the base destructor does not delete
    // it again. The null pointer then makes the accessors below answer as for no browser.
    delete mBrowser;
    mBrowser = nullptr;
    Logger::Instance().Log(kDebug, "%s", "GenericBrowserWindow: Window destroyed");
}

bool GenericBrowserWindow::event(QEvent* e) {
    if (e->type() == static_cast<QEvent::Type>(GenericBrowserWindowEventType)) OnShowEvent();
    return BrowserFrame::event(e);
}

void GenericBrowserWindow::OnShowEvent() {
    mBrowser->LoadUrl(mPageUrl);
    // Handles what is pending before the window appears, without waiting for the load to finish.
    // User input stays queued for later.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    if (gApp && gApp->FadeGui()) mOptions &= ~(TransparentShow | TransparentRelease);
    if (mOptions & (TransparentShow | TransparentRelease)) {
        if (!InitWindowTransparency(this)) {
            Logger::Instance().Log(kDebug, "%s", "GenericBrowserWindow: Error initializaing transparency for window");
            // Options 0x0e become 0x08 here: the window is shown plainly, and closeEvent has no
            // transparency to release.
            mOptions &= ~(TransparentShow | TransparentRelease);
        }
    }
    if (mOptions & TransparentShow) ShowTransparentWindow(this);
    else show();
    if (mOptions & ApplicationModal) setWindowModality(Qt::ApplicationModal);
}

void GenericBrowserWindow::closeEvent(QCloseEvent* e) {
    if (mOptions & TransparentRelease) ReleaseWindowTransparency(this);
    e->accept();
}

int GenericBrowserWindow::NotificationFlags() const { return mBrowser ? mBrowser->GetNotificationFlags() : 0; }

bool GenericBrowserWindow::HasMainFrame() const {
    return mBrowser && mBrowser->page() && mBrowser->page()->mainFrame();
}

void GenericBrowserWindow::ExecuteJsInMainFrame(const QString& script) {
    if (mBrowser) mBrowser->ExecuteJsInMainFrame(script);
}

void GenericBrowserWindow::CallOfflineErrorFunction(const QString& function, int code, int backendCode,
                                                    const QByteArray& message) {
    if (!mBrowser) return;
    // The temporary Latin-1 copy of the name lives until this whole call returns, so the pointer
    // stays valid during it.
    mBrowser->CallJsFunction(nullptr, function.toLatin1().constData(),
                             {code, backendCode, QString::fromUtf8(message)}, nullptr);
}
