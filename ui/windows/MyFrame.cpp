#include "ui/windows/MyFrame.h"

#include "chat/windows/IMMsgWindow.h"
#include "core/app/MyException.h"
#include "core/app/SettingsKeys.h"
#include "core/app/SoftphoneApp.h"
#include "core/services/Logger.h"
#include "ui/windows/AppJsApi.h"
#include "ui/windows/MainWindow.h"
#include "ui/windows/MainWindowPhoneActions.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMoveEvent>
#include <QScreen>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTimer>

namespace {
const LogCode kDebug = MakeLogCode(LogLevelDebug, LogChannelApp);
// How long after the start-up placement the window manager's frame is waited for.
const int kFramePlacingMs = 5000;
int gTrayForTesting = -1;

// Without a tray a hidden window could not be brought back, nor the program
// quit from its menu.
bool SystemTrayAvailable() {
    return gTrayForTesting >= 0 ? gTrayForTesting != 0 : QSystemTrayIcon::isSystemTrayAvailable();
}

// The top left corner that puts a window of this size inside the area. One
// wider or taller than the area keeps its right or bottom edge on it, or,
// with keepCorner (a window manager's frame: its title bar and left border),
// its left or top edge.
QPoint FitInside(QPoint at, QSize size, const QRect& area, bool keepCorner = false) {
    const auto fit = [keepCorner](int v, int low, int high) {
        return keepCorner ? qMax(qMin(v, high), low) : qMin(qMax(v, low), high);
    };
    return QPoint(fit(at.x(), area.left(), area.right() - size.width() + 1),
                  fit(at.y(), area.top(), area.bottom() - size.height() + 1));
}
}  // namespace

void MyFrame::SetSystemTrayForTesting(int available) { gTrayForTesting = available; }

MyFrame::MyFrame(QWidget* parent, CallHandler* callHandler)
    : BrowserFrame(parent, Qt::WindowFlags(), 2, QStringLiteral("htmlUI/mainWindow")) {
    if (gApp) {
        QSettings* store = gApp->OpenSettings();
        const int tx = store->value(QStringLiteral("/Prefs/StickyToleranceX"), -1).toInt();
        const int ty = store->value(QStringLiteral("/Prefs/StickyToleranceY"), -1).toInt();
        if (tx >= 0 && ty >= 0) SetStickyTolerance(QSize(tx, ty));
        SoftphoneApp::CloseSettings(store);
    }
    mMainWindow = new MainWindow(this, callHandler);
    setCentralWidget(mMainWindow);
    mPhoneActions.reset(new MainWindowPhoneActions(mMainWindow));
    // As the tray's Exit: the event loop ends and the orderly shut-down runs.
    mQuit = [] { QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection); };
}

MyFrame::~MyFrame() = default;

IHWPhoneActions* MyFrame::HWPhoneActions() { return mPhoneActions.get(); }

IAppMainWindow* MyFrame::Create(SoftphoneApp* app) {
    SetNativeWindowMgrEnabled(app->NativeWindowMgrEnabled());
    auto* frame = new MyFrame(nullptr, app->GetCallHandler());
    static AppJsApi* api = nullptr;
    delete api;
    api = new AppJsApi(frame);
    SetJsApiApplication(api);
    JabberClient::SetChatWindowFactory(&IMMsgWindow::Create);
    return frame;
}

BrowserWindowBase* MyFrame::GetBrowserWindow() { return mMainWindow; }

void MyFrame::GuiLoading() {
    hide();
    QSize size = DefaultSize();
    const QSize minimum = MinimumSize();
    if (gApp && gApp->HasUserAccount()) {
        QSettings* store = gApp->OpenSettings();
        const int w = store->value(QStringLiteral("/GUIState/WindowWidth"), -1).toInt();
        const int h = store->value(QStringLiteral("/GUIState/WindowHeight"), -1).toInt();
        SoftphoneApp::CloseSettings(store);
        if (w >= 0) size.setWidth(w);
        if (h >= 0) size.setHeight(h);
        if (size.width() < 0)
            throw DerivedException<MyException>("GuiLoading: Could not find saved window width or default window width");
        if (size.height() < 0)
            throw DerivedException<MyException>(
                "GuiLoading: Could not find saved window height or default window height");
    } else if (size.width() < 0 || size.height() < 0) {
        throw DerivedException<MyException>("GuiLoading: Could not load default main window size from window config file");
    }
    if (minimum.width() < 0)
        throw DerivedException<MyException>("GuiLoading: No MinWidth specified for main window in gui config");
    if (minimum.height() < 0)
        throw DerivedException<MyException>("GuiLoading: No MinHeight specified for main window in gui config");
    size = size.expandedTo(minimum);
    Resize(size.width(), size.height());
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    int x = area.right() - size.width() + 1, y = area.top();
    if (gApp) {
        QSettings* store = gApp->OpenSettings();
        x = store->value(QStringLiteral("/GUIState/WindowPosX"), x).toInt();
        y = store->value(QStringLiteral("/GUIState/WindowPosY"), y).toInt();
        SoftphoneApp::CloseSettings(store);
    }
    // A window manager draws its frame only once the window is shown: the
    // place is corrected for it then (KeepFrameInside).
    move(FitInside(QPoint(x, y), size, area));
    mPlacing = IsNativeFrame();
    mPlacingArea = area;
    // Only the first placement: a frame that comes much later (or never, as
    // without a window manager) must not pull back a window the user moved.
    if (mPlacing) QTimer::singleShot(kFramePlacingMs, this, [this] { mPlacing = false; });
    ShowApp();
    KeepFrameInside();
}

void MyFrame::moveEvent(QMoveEvent* event) {
    BrowserFrame::moveEvent(event);
    KeepFrameInside();
}

void MyFrame::KeepFrameInside() {
    if (!mPlacing || !isVisible()) return;
    const QRect outer = frameGeometry();
    if (outer == geometry()) return;  // no frame yet
    mPlacing = false;
    // The move of a window places its frame: x and y are the frame's corner.
    const QPoint fitted = FitInside(outer.topLeft(), outer.size(), mPlacingArea, true);
    if (fitted != outer.topLeft()) move(fitted);
}

void MyFrame::SaveGuiState() {
    if (!gApp) return;
    const bool visible = IsAppVisible();
    // A minimised window keeps its normal place here; restoring and
    // minimising it again to read it would leave it restored under an X
    // window manager, which handles the second request before the first.
    const QPoint position = pos();
    QSettings* store = gApp->OpenSettings();
    store->setValue(QStringLiteral("/GUIState/IsVisible"), visible);
    store->setValue(QStringLiteral("/GUIState/WindowPosX"), position.x());
    store->setValue(QStringLiteral("/GUIState/WindowPosY"), position.y());
    store->setValue(QStringLiteral("/GUIState/WindowWidth"), GetSize().width());
    store->setValue(QStringLiteral("/GUIState/WindowHeight"), GetSize().height());
    IMMsgWindow::SaveGeometry(*store);
    store->sync();
    SoftphoneApp::CloseSettings(store);
}

void MyFrame::ShowApp() {
    Logger::Instance().Log(kDebug, "%s", "ShowApp()");
    show();
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    raise();
    activateWindow();
}

void MyFrame::HideApp() {
    Logger::Instance().Log(kDebug, "%s", "HideApp()");
    if (isVisible()) setWindowState(windowState() | Qt::WindowMinimized);
    // With no tray the window stays in the task bar, minimised.
    if (SystemTrayAvailable()) hide();
}

bool MyFrame::IsAppVisible() { return isVisible() && !isMinimized(); }

void MyFrame::ToggleAppVisible() {
    if (IsAppVisible()) HideApp();
    else ShowApp();
}

void MyFrame::CloseApp() {
    if (SystemTrayAvailable()) {
        HideApp();
    } else if (mQuit) {
        Logger::Instance().Log(kDebug, "%s", "No system tray: closing the main window quits");
        mQuit();
    }
}

void MyFrame::closeEvent(QCloseEvent* event) {
    event->ignore();
    CloseApp();
}

int MyFrame::NotificationFlags() const { return mMainWindow->GetNotificationFlags(); }
bool MyFrame::HasMainFrame() const { return mMainWindow->page() && mMainWindow->page()->mainFrame(); }
void MyFrame::ExecuteJsInMainFrame(const QString& script) { mMainWindow->ExecuteJsInMainFrame(script); }

void MyFrame::CallOfflineErrorFunction(const QString& function, int code, int backendCode, const QByteArray& message) {
    // In the main frame (the by-name call of a prepared list takes no default frame).
    mMainWindow->CallJsFunction(nullptr, function.toLatin1().constData(),
                                {code, backendCode, QString::fromUtf8(message)}, nullptr);
}

ICallEventHandler* MyFrame::CallEventHandler() { return mMainWindow; }
bool MyFrame::OnNetstat(const voip_event_kind_netstat* netstat) { return mMainWindow->OnNetstat(netstat); }

bool MyFrame::OnUserChanged() {
    mMainWindow->OnUserChanged();
    return true;
}

void MyFrame::OnAppTimerTick() { mMainWindow->OnAppTimerTick(); }
void MyFrame::InitReinitJabberClient() { mMainWindow->InitReinitJabberClient(); }
void MyFrame::DeleteJabberClient() { mMainWindow->DeleteJabberCLient(); }
void MyFrame::ShowStatusMessage(const QString& text, int displayBits) { mMainWindow->ShowStatusMessage(text, displayBits); }
void MyFrame::OnAudioProblem(const QString& text) { mMainWindow->OnAudioProblem(text); }
void MyFrame::OnDialNotPlaced(const QString& sentence) { mMainWindow->OnDialNotPlaced(sentence); }
void MyFrame::OnPendingDialStopped() { mMainWindow->OnPendingDialStopped(); }

bool MyFrame::LoadMainPage(const QString& url, int timeoutMs) {
    mMainWindow->LoadUrl(url);
    GuiLoading();
    return mMainWindow->WaitForPageLoad(timeoutMs) && mMainWindow->LastLoadOk();
}

void MyFrame::OnMainWindowStarted() { mMainWindow->OnMainWindowStarted(); }
void MyFrame::ReloadAccount() { mMainWindow->ReloadAccount(); }

bool MyFrame::Dial(const QString& number, const QString& name, const QString& user, const QString& password) {
    return mMainWindow->Dial(number, name, user, password);
}
bool MyFrame::Hangup() { return mMainWindow->Hangup(); }
bool MyFrame::SendDtmf(const QString& digits) { return mMainWindow->SendDtmf(digits); }
QString MyFrame::EvaluateJsInMainFrame(const QString& script) {
    return mMainWindow->ExecuteJsInMainFrame(script).toString();
}

void MyFrame::OnShutdown() {
    mMainWindow->OnShutdown();
    SaveGuiState();
    HideApp();
}
