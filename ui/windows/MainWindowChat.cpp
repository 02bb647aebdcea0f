// The main window's chat: the user's chat client, connected off the GUI
// thread, polled on the application tick, its events turned into the
// application's chat state and page calls.
#include "ui/windows/MainWindow.h"

#include "chat/client/ChatConnectThread.h"
#include "chat/xmpp/xmpp_io.h"
#include "core/app/MessageBox.h"
#include "core/app/SettingsKeys.h"
#include "core/app/SoftphoneApp.h"
#include "core/calls/MyEvent.h"
#include "core/services/Logger.h"
#include "ui/jsapi/JsLiteral.h"
#include "ui/windows/ChatOfflineReason.h"

#include <QCoreApplication>

namespace {
const LogCode kInfo = MakeLogCode(LogLevelInfo, LogChannelApp);
const LogCode kError = MakeLogCode(LogLevelError, LogChannelApp);

const int IMClientEventType = QEvent::registerEventType();
const char kResource[] = "Zorvelin";
const int kPriority = 5;

struct ChatEndpoint {
    QString host;
    int port = 5222;
    QString domain;
};

// The account's XMPP domain: its own setting, else the chat server's host.
QString ReadChatDomain(QSettings& store) {
    const QString domain = SettingsKeys::ReadText(store, SettingsKeys::kChatDomain).trimmed();
    return domain.isEmpty() ? SettingsKeys::ReadText(store, SettingsKeys::kChatServer).trimmed() : domain;
}

// The chat server, its port and the account's XMPP domain from the settings;
// an extra CA file, when set, is trusted besides the system's.
ChatEndpoint ReadChatEndpoint() {
    ChatEndpoint e;
    QSettings* store = gApp->OpenSettings();
    e.host = SettingsKeys::ReadText(*store, SettingsKeys::kChatServer).trimmed();
    e.port = SettingsKeys::ReadInt(*store, SettingsKeys::kChatPort);
    e.domain = ReadChatDomain(*store);
    const QString ca = SettingsKeys::ReadText(*store, SettingsKeys::kChatCAFile).trimmed();
    SoftphoneApp::CloseSettings(store);
    if (e.port <= 0 || e.port > 65535) e.port = 5222;
    if (!ca.isEmpty()) io_openssl_set_ca_file(ca.toLocal8Bit().constData());
    return e;
}

void Warn(const char* text) { ShowCriticalBox(QStringLiteral("Zorvelin Zurareviv"), QString::fromLatin1(text)); }

// A chat client's event on its way to the GUI thread, with the client it
// came from.
struct IMClientEvent : IMInfoEvent {
    explicit IMClientEvent(int generation) : IMInfoEvent(IMClientEventType), generation(generation) {}
    int generation;
};

void ChatOffline() {
    if (gApp) gApp->SetChatOnline(false, true);
}
}  // namespace

// Ends the connect thread, if any (asked to stop first when it is still
// connecting); the client it held, or null.
JabberClient* MainWindow::EndConnectThread(bool askToStop) {
    if (!mCHatConnect) return nullptr;
    if (askToStop) mCHatConnect->RequestStop();
    mCHatConnect->wait();
    JabberClient* client = mCHatConnect->Client();
    mCHatConnect->ClearClient();
    delete mCHatConnect;
    mCHatConnect = nullptr;
    return client;
}

void MainWindow::InitReinitJabberClient() {
    if (mInChatPoll) {
        // Not from inside the client's own callbacks: the next tick does it.
        QMetaObject::invokeMethod(this, [this] { InitReinitJabberClient(); }, Qt::QueuedConnection);
        return;
    }
    mChatPollEnabled = false;
    const bool reconnect = mJabberClient != nullptr;
    JabberClient* pending = EndConnectThread(true);
    if (pending && mJabberClient) {
        Warn("InitReinitJabberClient: Seems we have two instances of a Jabber client - in conenct thread and in "
             "MainWindow, this should not happen");
        delete pending;
        delete mJabberClient;
        mJabberClient = nullptr;
        ++mChatGeneration;
        return;
    }
    if (!pending) {
        pending = mJabberClient;
        mJabberClient = nullptr;
    }
    if (!gApp || !gApp->HasUserAccount()) {
        if (pending) ++mChatGeneration;
        delete pending;
        return;
    }
    ChatOffline();
    const ChatEndpoint endpoint = ReadChatEndpoint();
    // A client taken back from a stopped connect starts afresh with the server.
    const bool asReconnect = reconnect && pending;
    if (!pending) {
        const QString jid = QStringLiteral("%1@%2/%3")
                                .arg(gApp->Account().userName, endpoint.domain, QLatin1String(kResource));
        pending = new JabberClient(nullptr, nullptr, jid, gApp->Account().password, 1, gApp->Presence(),
                                   gApp->StatusMessage(), kPriority);
        int mode, interval, timeout;
        gApp->GetKeepalive(mode, interval, timeout);
        pending->SetKeepalive(mode, interval, timeout);
    }
    mCHatConnect = new ChatConnectThread(pending, this, asReconnect ? QString() : endpoint.host, endpoint.port, false);
    mChatLog.Starting(asReconnect, {kInfo, asReconnect ? "CHAT: Reconnecting..." : "CHAT: Connecting..."});
    mCHatConnect->start(QThread::InheritPriority);
}

void MainWindow::DeleteJabberCLient() {
    if (mInChatPoll) {
        // The client is on the stack: it goes once the poll has returned.
        mChatPollEnabled = false;
        mChatDeletePending = true;
        return;
    }
    mChatPollEnabled = false;
    mChatDeletePending = false;
    if (mJabberClient && mCHatConnect)
        Warn("WARNING:DeleteJabberCLient: We have both mJabberClient and mCHatConnect thread, which should not "
             "happen");
    delete EndConnectThread(true);
    delete mJabberClient;
    mJabberClient = nullptr;
    // Nothing of that client can post any more (its thread has ended).
    ++mChatGeneration;
    ChatOffline();
    mChatLog.Ended();
    ClearChatOfflineReason();
}

// The window is going: no page is told any more.
void MainWindow::DestroyChat() {
    mChatPollEnabled = false;
    delete EndConnectThread(true);
    delete mJabberClient;
    mJabberClient = nullptr;
}

bool MainWindow::event(QEvent* e) {
    if (e->type() == ChatConnectCompleteEventType) {
        OnChatConnectComplete(static_cast<MyEvent*>(e));
        return true;
    }
    if (e->type() == IMClientEventType) {
        IMClientEvent* m = static_cast<IMClientEvent*>(e);
        if (m->generation != mChatGeneration.load()) {
            // Sent by a client deleted since (a log-out): it must not set
            // the chat state of whoever comes next.
            Logger::Instance().Log(kInfo, "%s", "MainWindow: Event of a deleted chat client dropped");
            return true;
        }
        IMEventInfo* info = static_cast<IMEventInfo*>(m->payload);
        m->payload = nullptr;
        HandleIMClientEvent(m->value, info);
        return true;
    }
    return BrowserWindowBase::event(e);
}

void MainWindow::OnChatConnectComplete(MyEvent* event) {
    IMEventInfo* info = static_cast<IMEventInfo*>(event->payload);
    event->payload = nullptr;
    if (!mCHatConnect) {
        Logger::Instance().Log(kInfo, "%s",
                               "MainWindow::OnChatConnectComplete: Connect complete message received, but no connect "
                               "thread present, ignoring");
        delete info;
        return;
    }
    if (event->value != mCHatConnect->Serial()) {
        Logger::Instance().Log(kInfo, "%s",
                               "MainWindow::OnChatConnectComplete: Connect complete message received, but is not "
                               "generated by the current connect thread, ignoring");
        delete info;
        return;
    }
    if (mJabberClient) {
        Logger::Instance().Log(kInfo, "%s",
                               "MainWindow::OnChatConnectComplete: Connect complete message received, but there is "
                               "already a JabberClient in use, there is something wrong");
        delete mJabberClient;
        mJabberClient = nullptr;
        ChatOffline();
    }
    if (gApp) gApp->SetTimerPeriod(100);
    mJabberClient = EndConnectThread(false);
    if (!mJabberClient) {
        delete info;
        if (gApp) gApp->SetTimerPeriod(500);
        return;
    }
    mJabberClient->SetAppCallback(this);
    mJabberClient->SetPresenceListener(this);
    if (info) {
        if (gApp) gApp->SetTimerPeriod(500);
        // The message can carry the server's own text.
        mChatLog.Failed({{kError, "Chat connect error: " + LogSafeText(info->message)}});
        delete info;
        // The page says why: the server's name, its address or which check
        // of its certificate failed; a server that refused says so as it
        // would once connected.
        const IMEventInfo& refusal = mJabberClient->LastConnectRefusal();
        const ChatOfflineReason why =
            refusal.errorCode ? ReasonForChatError(refusal.errorCode, refusal.backendCode, refusal.message)
                              : ReasonForFailedConnect(mJabberClient->LastConnectError(), mJabberClient->Host(),
                                                       mJabberClient->LastTlsFailure());
        ShowChatOfflineReason(why.code, why.backendCode, why.message, why.sentence);
    }
    mChatPollEnabled = true;
}

void MainWindow::ShowChatOfflineReason(int code, int backendCode, const QString& message, const QString& sentence) {
    if (!gApp) return;
    gApp->SetChatOfflineReason(sentence);
    if (gApp->IsChatOnline()) {
        gApp->ReportChatOfflineError(code, backendCode, message);
    } else if (sentence != mChatReasonShown) {
        // Not online: the pages hear of it all the same, once per reason,
        // not at every try of the reconnect.
        gApp->ReportChatConnectError(code, backendCode, message);
    }
    mChatReasonShown = sentence;
}

void MainWindow::ClearChatOfflineReason() {
    mChatReasonShown.clear();
    if (gApp) gApp->SetChatOfflineReason(QString());
}

void MainWindow::OnIMClientEvent(int state, IMEventInfo* info) {
    IMClientEvent* e = new IMClientEvent(mChatGeneration.load());
    e->value = state;
    e->payload = info;
    QCoreApplication::postEvent(this, e);
}

void MainWindow::HandleIMClientEvent(int code, IMEventInfo* info) {
    if (gApp && gApp->TimerPeriod() != 500) gApp->SetTimerPeriod(500);
    switch (code) {
        case IMSTATE_DISCONNECTED:
            ChatOffline();
            Logger::Instance().Log(kInfo, "%s", "CHAT DISCONNECTED");
            break;
        case IMSTATE_ERROR:
            if (info && info->errorCode == IMERR_CONFLICT) {
                ChatOffline();
                Logger::Instance().Log(kInfo, "%s",
                                       "Somebody has logged in with our account on another machine, we must go "
                                       "offline");
                if (gApp) {
                    try {
                        gApp->LogOut(false);
                    } catch (const std::exception& e) {
                        Logger::Instance().Log(kError, "LogOut: Error logging out: %s", e.what());
                    }
                }
                RunPage(QStringLiteral("onDisconnectDueToAnotherLogin();"));
            } else {
                const int err = info ? info->errorCode : 0, backend = info ? info->backendCode : 0;
                const QString message = info ? info->message : QString();
                ShowChatOfflineReason(err, backend, message, ReasonForChatError(err, backend, message).sentence);
                mChatLog.Failed({{kInfo, QString::asprintf("CHAT ERROR %d: %s (backend error code %d), %s reconnect",
                                                           err, message.toUtf8().constData(), backend,
                                                           info && info->willReconnect ? "will" : "will NOT")
                                             .toStdString()}});
            }
            break;
        case IMSTATE_CONNECTING:
            Logger::Instance().Log(kInfo, "%s", "IM Connection state changed to: CONNECTING");
            ChatOffline();
            break;
        case IMSTATE_RECONNECTING:
            Logger::Instance().Log(kInfo, "%s", "IM Connection state changed to: RECONNECTING");
            ChatOffline();
            break;
        case IMSTATE_CONNECTED:
            mChatLog.Ended();
            Logger::Instance().Log(kInfo, "%s", "IM Connection state changed to: CONNECTED");
            ClearChatOfflineReason();
            if (gApp) {
                const XmppNs::XmppSession* session = mJabberClient ? mJabberClient->Session() : nullptr;
                gApp->OnChatLogInAccepted(session ? QString::fromUtf8(session->GetBoundJid().c_str()) : QString());
                gApp->SetChatOnline(true, true);
            }
            break;
        default:
            Logger::Instance().Log(kInfo, "IM Connection state changed to: %d (unhandled state)",
                                   mJabberClient ? mJabberClient->GetState() : code);
            break;
    }
    delete info;
}

void MainWindow::PollChat() {
    if (!mChatPollEnabled || !mJabberClient || mInChatPoll) return;
    mInChatPoll = true;
    IMEventInfo info;
    try {
        mJabberClient->Poll(0, &info);
    } catch (const std::exception& e) {
        Logger::Instance().Log(kError, "Chat poll: %s", e.what());
    }
    mInChatPoll = false;
    if (mChatDeletePending) {
        DeleteJabberCLient();
        return;
    }
    if (info.errorCode != 0 && info.willReconnect) InitReinitJabberClient();
}

void MainWindow::OnPresenceChange(const QString& jid, const int& presence, const QString& status) {
    QString text = status;
    text.remove(QLatin1Char('\''));
    text.remove(QLatin1Char('"'));
    if (!gApp) return;
    const QString script = JsCallText(QStringLiteral("onUserPresenceChange"), {jid, presence, text});
    const auto windows = gApp->Windows();  // a page may open or close windows
    for (const auto& w : windows) {
        if (!w.second || !(w.second->NotificationFlags() & 2) || !w.second->HasMainFrame()) continue;
        try {
            w.second->ExecuteJsInMainFrame(script);
        } catch (const std::exception& e) {
            Logger::Instance().Log(kError, "OnPresenceChange: %s", e.what());
        }
    }
}

void MainWindow::RegisterChatJsFunctions(std::vector<JsExtraMethod>& methods) {
    // The XMPP domain of the user's chat address, for the page's contact JIDs.
    methods.push_back({QStringLiteral("getChatDomain"),
                       QLatin1String(kJsNoArgMethodFactory),
                       [](const QVariantList&) {
                           if (!gApp) return QVariant(QString());
                           QSettings* store = gApp->OpenSettings();
                           const QString domain = ReadChatDomain(*store);
                           SoftphoneApp::CloseSettings(store);
                           return QVariant(domain);
                       }});
}
