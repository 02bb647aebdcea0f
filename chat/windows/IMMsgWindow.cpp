/*
 * Each window here is a frame around a web view that shows the chat with one partner. Text typed
 * in the page arrives through the sendMessage script function, goes to the partner's client, and
 * is shown as a sent line once the client has taken it. Lines for display are escaped and handed
 * to the page's onChatMessage function, or held back until the page has loaded. The frames share
 * one state with the last place and size, which the first frame fills and SaveGeometry writes
 * back. Create builds a frame, then calls Init to load the page.
 */
#include "chat/windows/IMMsgWindow.h"

#include "core/app/MyException.h"
#include "core/app/SettingsKeys.h"
#include "core/app/SoftphoneApp.h"
#include "core/services/Logger.h"
#include "ui/browser/UiPaths.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QGuiApplication>
#include <QResizeEvent>
#include <QScreen>
#include <QSettings>
#include <QUrl>
#include <QWebFrame>
#include <QWebPage>

namespace {
const LogCode kWarn = MakeLogCode(LogLevelWarning, LogChannelApp);

const char kNotConnected[] =
    "The message could not be sent because you are not connected. Please check your internet connection and try "
    "again.";
const char kTooLarge[] =
    "The message you have entered is too large to be sent. You can send several smaller messages instead.";

// Script source that wraps the native call: it reports through E unless there is exactly one
// argument of type string, then passes that argument on as a one-element list, which the C++ side
// reads as args.value(0).
const char kSendFactory[] =
    "function (call, W, E) { return function () {"
    " if (arguments.length !== 1 || typeof arguments[0] !== 'string')"
    " E('sendMessage: argument must be of string type');"
    " return call([arguments[0]]); }; }";

QString ChatFolder() { return UiPageRoot() + QStringLiteral("/chatMsgWindow"); }
}  // namespace

// ---------------------------------------------------------------- browser

IMMsgWindowBrowser::IMMsgWindowBrowser(QWidget* parent, IMContact* partner, const QString& userName)
    : BrowserWindowBase(JsApiScriptInOtherWindows | JsApiRegistry | JsApiCache, parent,
                        QStringLiteral("chat:") + userName),
      mPartner(partner),
      mUserName(userName),
      mPartnerJid(partner ? partner->Jid() : QString()) {
    // Queued: the base class has marked the page loaded by then.
    connect(this, &QWebView::loadFinished, this, [this](bool) { FlushPending(); }, Qt::QueuedConnection);
}

// The percent sign must be replaced first, or the signs added by the later steps would be escaped
// again ("<" would end as "%253c"). For example, "50% <b>" becomes "50%25 %3cb%3e". Spaces are
// replaced in pairs only, so single spaces between words stay as they are.
QString IMMsgWindowBrowser::EscapeChatText(const QString& text) {
    QString s = text;
    s.replace(QLatin1Char('%'), QStringLiteral("%25"));
    s.replace(QLatin1Char('<'), QStringLiteral("%3c"));
    s.replace(QLatin1Char('>'), QStringLiteral("%3e"));
    s.replace(QStringLiteral("  "), QStringLiteral("%20%20"));
    return s;
}

void IMMsgWindowBrowser::ShowChatMessage(const QString& text, int lineType) {
    // Milliseconds since the epoch as text, made from whole seconds: 1700000000 becomes
    // "1700000000000". It is taken now, so a line that has to wait keeps the time it came in.
    const QString time = QString::number(QDateTime::currentSecsSinceEpoch()) + QStringLiteral("000");
    const QString escaped = EscapeChatText(text);
    // The page may already be loaded while the queued FlushPending has yet to run. A new line then
    // has to queue behind the waiting ones, or it would overtake them.
    if (!IsPageLoaded() || !mPending.isEmpty()) {
        mPending.push_back({escaped, lineType, time});
        return;
    }
    Deliver(escaped, lineType, time);
}

void IMMsgWindowBrowser::FlushPending() {
    if (!IsPageLoaded()) return;
    // Works on a copy, so that a line queued during delivery cannot change the list being walked.
    const QVector<Line> lines = mPending;
    mPending.clear();
    for (const Line& l : lines) Deliver(l.text, l.type, l.time);
}

void IMMsgWindowBrowser::Deliver(const QString& escaped, int lineType, const QString& time) {
    if (!page() || !page()->mainFrame()) return;
    // The text goes in as a string value, never as script text.
    if (!CallJsFunction(nullptr, "onChatMessage", {escaped, lineType, time}))
        Logger::Instance().Log(kWarn, "%s",
                               "IMMsgWindowBrowser::DoChatMsgCallback: Could not get context of main frame of chat "
                               "window");
}

// Returns true only when the client took the message. Failures put a notice in the chat, except
// for empty text while connected, which is ignored silently.
bool IMMsgWindowBrowser::SendMessage(const QString& text) {
    JabberClient* client = mPartner ? mPartner->Client() : nullptr;
    if (!client || client->GetState() != IMSTATE_CONNECTED) {
        ShowChatMessage(QLatin1String(kNotConnected), CHATMSG_NOTICE);
        return false;
    }
    if (text.isEmpty()) return false;
    // The size counts UTF-16 units, so a character outside the basic plane, such as most emoji,
    // counts as two.
    if (text.size() > kMaxMessageLength) {
        ShowChatMessage(QLatin1String(kTooLarge), CHATMSG_NOTICE);
        return false;
    }
    bool sent = false;
    try {
        // If this throws, sent stays false and the user gets the same notice as for a refused
        // message.
        sent = client->SendMsg(mPartner->Jid(), text);
    } catch (const std::exception& e) {
        Logger::Instance().Log(kWarn, "IMMsgWindowBrowser::SendMessage: %s", e.what());
    }
    // A line that did not go out is not shown as sent.
    if (!sent) {
        ShowChatMessage(QLatin1String(kNotConnected), CHATMSG_NOTICE);
        return false;
    }
    ShowChatMessage(text, CHATMSG_SENT);
    return true;
}

void IMMsgWindowBrowser::RegisterAdditionalJsFunctions(std::vector<JsExtraMethod>& methods) {
    methods.push_back({QStringLiteral("sendMessage"), QLatin1String(kSendFactory),
                       [this](const QVariantList& args) { return QVariant(SendMessage(args.value(0).toString())); }});
    // Despite its name, this returns the partner's JID, not mUserName. The JID was copied at
    // construction, so no contact is needed to answer.
    methods.push_back({QStringLiteral("getUsername"), QLatin1String(kJsNoArgMethodFactory),
                       [this](const QVariantList&) { return QVariant(mPartnerJid); }});
}

// ---------------------------------------------------------------- frame

IMMsgWindow::SharedState& IMMsgWindow::State() {
    // One instance for all chat windows. It outlives them, so a window opened later in the same
    // run starts from the last place and size.
    static SharedState state;
    return state;
}

IMMsgWindow::IMMsgWindow(IMContact* partner, const QString& userName)
    : BrowserFrame(nullptr, Qt::WindowFlags(), 2, ChatFolder()), mBrowser(nullptr) {
    SharedState& st = State();
    if (!st.configRead) {
        st.configRead = true;
        QSettings conf(ChatFolder() + QStringLiteral("/window.conf"), QSettings::IniFormat);
        // The cascade offsets fall back to 10, but the default size has no fallback: a missing
        // width or height reads as -1 and ends in the exception below.
        st.cascadeX = conf.value(QStringLiteral("CascadeOffsetX"), 10).toInt();
        st.cascadeY = conf.value(QStringLiteral("CascadeOffsetY"), 10).toInt();
        st.defaultSize = QSize(conf.value(QStringLiteral("DefaultWidth"), -1).toInt(),
                               conf.value(QStringLiteral("DefaultHeight"), -1).toInt());
        if (st.defaultSize.width() < 0 || st.defaultSize.height() < 0)
            throw MyException("ChatWindow: No default size configuration found in chatMsgWindow.conf");
        if (gApp) {
            QSettings* store = gApp->OpenSettings();
            st.lastPosition = QPoint(SettingsKeys::ReadInt(*store, SettingsKeys::kGuiChatWindowPosX),
                                     SettingsKeys::ReadInt(*store, SettingsKeys::kGuiChatWindowPosY));
            st.lastSize = QSize(SettingsKeys::ReadInt(*store, SettingsKeys::kGuiChatWindowWidth),
                                SettingsKeys::ReadInt(*store, SettingsKeys::kGuiChatWindowHeight));
            SoftphoneApp::CloseSettings(store);
        }
    }
    // Counted only after the throw above, because a constructor that throws runs no destructor to
    // lower the count again.
    ++st.openCount;
    const QSize size = st.lastSize.width() > 0 && st.lastSize.height() > 0 ? st.lastSize : st.defaultSize;
    const QRect area = ScreenArea();
    if (st.lastPosition.x() < area.left()) st.lastPosition.setX(area.left());
    // The same for y: a window saved off the screen (or never placed) opens
    // on it, its title bar reachable.
    if (st.lastPosition.y() < area.top()) st.lastPosition.setY(area.top());
    const int h = size.height() > 0 ? size.height() : MinimumSize().height();
    // QRect::bottom() is the last row inside the area, hence the + 1. With an area of rows 0 to
    // 1039, a height of 400 and a saved y of 900, the window moves up to 640. If it is taller than
    // the area, qMax keeps its top edge visible.
    if (st.lastPosition.y() + h > area.bottom() + 1) st.lastPosition.setY(qMax(area.top(), area.bottom() + 1 - h));
    Resize(size.width(), size.height());
    // Qt deletes the window after an accepted close, so pointers to it must not be used past that
    // point.
    setAttribute(Qt::WA_DeleteOnClose);
    mBrowser = new IMMsgWindowBrowser(this, partner, userName);
    mBrowser->SetMovable(this);
    mBrowser->SetResizable(this);
    setCentralWidget(mBrowser);
    if (gApp) gApp->AddWindow(QStringLiteral("chat:") + mBrowser->PartnerJid(), this);
    if (st.openCount > 1) PlaceCascaded();
    else move(st.lastPosition);
}

IMMsgWindow::~IMMsgWindow() {
    if (gApp) gApp->RemoveWindow(this);
    if (IMContact* partner = mBrowser ? mBrowser->Partner() : nullptr) partner->WindowClosed();
    // Deleting the child here also takes it off the frame's child list, so Qt does not delete it a
    // second time.
    delete mBrowser;
    mBrowser = nullptr;
    --State().openCount;
}

QRect IMMsgWindow::ScreenArea() const {
    QWidget* main = gApp && gApp->MainWindowSeam() ? gApp->MainWindowSeam()->Frame() : nullptr;
    QScreen* screen = main ? main->screen() : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

// Each further window is offset from the one before: from (100,100) with offsets of 10 come
// (110,110), then (120,120). A window that would cross the right or bottom edge goes back to
// lastPosition.
void IMMsgWindow::PlaceCascaded() {
    SharedState& st = State();
    const QRect area = ScreenArea();
    QPoint base = st.cascadePosition.x() < 0 || st.cascadePosition.y() < 0 ? st.lastPosition : st.cascadePosition;
    QPoint p = base + QPoint(st.cascadeX, st.cascadeY);
    if (p.x() + width() > area.right() || p.y() + height() > area.bottom()) p = st.lastPosition;
    st.cascadePosition = p;
    move(p);
}

void IMMsgWindow::Init() {
    mBrowser->LoadUrl(QUrl::fromLocalFile(ChatFolder() + QStringLiteral("/chatMsgWindow.html")).toString());
    show();
}

// The modes build on each other: every mode shows and un-minimises the window, 1 also raises it,
// and 2 also gives it the focus.
void IMMsgWindow::ShowWindow(int mode) {
    if (!isVisible()) show();
    if (isMinimized()) showNormal();
    if (mode >= 1) raise();
    if (mode >= 2) activateWindow();
}

void IMMsgWindow::DetachContact() {
    // Detached before closing, so that closeEvent finds no partner and does not call back into the
    // contact.
    mBrowser->DetachPartner();
    close();
}

void IMMsgWindow::OnMoveFinished() { State().lastPosition = pos(); }
void IMMsgWindow::OnResizeFinished() { State().lastSize = size(); }

void IMMsgWindow::resizeEvent(QResizeEvent* event) {
    BrowserFrame::resizeEvent(event);
    // The size the user gave it; not the one of a maximised or minimised
    // window, nor the first size set before it shows.
    if (IsNativeFrame() && isVisible() &&
        !(windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen))) {
        // Kept for changeEvent, as the resize caused by maximising can arrive before the window
        // state says so. Going from 400x300 to 1920x1040, this holds 400x300 while lastSize
        // briefly becomes 1920x1040.
        mSizeBeforeResize = State().lastSize;
        OnResizeFinished();
    }
}

// Takes back a size that resizeEvent recorded for a maximised or full-screen window. If the state
// changed first, resizeEvent recorded nothing and lastSize normally differs from size(), so it is
// left alone.
void IMMsgWindow::changeEvent(QEvent* event) {
    BrowserFrame::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && IsNativeFrame() &&
        (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) && State().lastSize == size())
        State().lastSize = mSizeBeforeResize;
}

void IMMsgWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    if (IMContact* partner = mBrowser->Partner()) {
        // The local pointer is still needed after detaching. The destructor then finds no partner
        // and does not report the closing again.
        mBrowser->DetachPartner();
        partner->WindowClosed();
    }
}

bool IMMsgWindow::HasMainFrame() const { return mBrowser->page() && mBrowser->page()->mainFrame(); }

void IMMsgWindow::CallOfflineErrorFunction(const QString& function, int code, int backendCode,
                                           const QByteArray& message) {
    mBrowser->CallJsFunction(nullptr, function.toLatin1().constData(), {code, backendCode, QString::fromUtf8(message)});
}

// Returns null when a standard exception is thrown, for instance for a missing default size.
// Otherwise the window deletes itself on closing; the caller must not delete it after that.
IChatWindow* IMMsgWindow::Create(IMContact* contact, JabberClient*, const QString& userName) {
    try {
        IMMsgWindow* w = new IMMsgWindow(contact, userName);
        w->Init();
        return w;
    } catch (const std::exception& e) {
        Logger::Instance().Log(kWarn, "IMMsgWindow: the chat window could not be opened: %s", e.what());
        return nullptr;
    }
}

void IMMsgWindow::SaveGeometry(QSettings& store) {
    const SharedState& st = State();
    // Nothing read this run: the saved place stays as it was.
    if (!st.configRead || st.defaultSize.width() < 0) return;
    store.setValue(QLatin1String(SettingsKeys::kGuiChatWindowPosX), st.lastPosition.x());
    store.setValue(QLatin1String(SettingsKeys::kGuiChatWindowPosY), st.lastPosition.y());
    // An invalid size is stored as -1, which the constructor later treats as no saved size and
    // replaces with the default.
    store.setValue(QLatin1String(SettingsKeys::kGuiChatWindowWidth), st.lastSize.isValid() ? st.lastSize.width() : -1);
    store.setValue(QLatin1String(SettingsKeys::kGuiChatWindowHeight),
                   st.lastSize.isValid() ? st.lastSize.height() : -1);
    store.sync();
}
