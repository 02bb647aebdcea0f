#include "chat/client/JabberClient.h"

#include "core/app/MyException.h"
#include "core/services/Logger.h"

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>

namespace {
const char* const kClientName = "ZorvelinSoftphone";
const char* const kClientVersion = "4.0.1119";
std::atomic<bool> gChatDebug{false};
std::atomic<ChatWindowFactory> gWindowFactory{nullptr};

[[noreturn]] void Throw(const QString& text) { throw DerivedException<MyException>(text); }

QString FromUtf8(const char* s) { return s ? QString::fromUtf8(s) : QString(); }

QString UserPart(const QString& jid) {
    int at = jid.indexOf('@');
    return at < 0 ? jid : jid.left(at);
}
}  // namespace

// ---- presence codes ---------------------------------------------------------------------

int CommonToBackendPresence(int code) {
    static const int kMap[] = {-1, XMPP_PRESENCE_UNAVAILABLE, XMPP_PRESENCE_AVAILABLE, XMPP_PRESENCE_AWAY,
                               XMPP_PRESENCE_XA, -1, XMPP_PRESENCE_CHAT, XMPP_PRESENCE_DND};
    if (code < 0 || code > 7) Throw("CommonToBackendPresence: specified presence code is out of range");
    if (kMap[code] < 0) Throw("CommonToBackendPresence: unsupported presence code by backend");
    return kMap[code];
}

int BackendToCommonPresence(int show) {
    static const int kMap[] = {UOS_OFFLINE, UOS_ONLINE, UOS_FREE_FOR_CHAT, UOS_AWAY, UOS_EXTENDED_AWAY,
                               UOS_DO_NOT_DISTURB};
    if (show < 0 || show > 5) Throw("BackendToCommonPresence: specified presence code is out of range");
    return kMap[show];
}

QString CommonPresenceDescription(int code) {
    static const char* const kText[] = {"'Unknown' not supported", "Offline", "Online", "Away", "Extended Away",
                                        "'Invisible' Not Supported", "Free for Chat", "Do Not Disturb"};
    if (code == -1) return "ERROR";
    if (code < -1 || code > 7) Throw("CommonToBackendPresence: specified presence code is out of range");
    return kText[code];
}

void ThrowOnXmppError(int code, const char* text) {
    if (code) Throw(QString::asprintf("%s Error code: %s", text, XmppNs::XmppErrorName(code)));
}

// ---- contacts ----------------------------------------------------------------------------

IMContact::~IMContact() {
    if (window_) {
        IChatWindow* w = window_;
        window_ = nullptr;
        w->DetachContact();
    }
}

void IMContact::Init(JabberClient* client, const QString& jid) {
    client_ = client;
    jid_ = jid;
}

void IMContact::ShowWindow(int mode) {
    if (!window_) {
        ChatWindowFactory factory = JabberClient::GetChatWindowFactory();
        if (!factory) return;
        window_ = factory(this, client_, UserPart(jid_));
        if (!window_) return;
    }
    window_->ShowWindow(mode);
}

void IMContact::ShowMessage(const QString& text, int lineType, int mode) {
    ShowWindow(mode);
    if (window_) window_->AddLine(text, lineType);
}

// ---- client ------------------------------------------------------------------------------

JabberClient::JabberClient(IIMClientToAppCallback* callback, IPresenceListener* listener, const QString& jid,
                           const QString& password, int tlsRequired, int presence, const QString& status,
                           int priority)
    : callback_(callback),
      listener_(listener),
      jid_(jid),
      password_(password),
      tlsRequired_(tlsRequired),
      presence_(presence),
      priority_(priority),
      status_(status),
      // The service's domain is the one of the user's own JID.
      serviceDomain_(jid.section('@', 1).section('/', 0, 0)) {}

JabberClient::~JabberClient() {
    if (session_) session_->Disconnect();
    session_.reset();
    try {
        EndTrafficLog();
    } catch (const std::exception&) {
        // A log file that fails now costs only these few '?'.
    }
    qDeleteAll(contacts_);
}

bool JabberClient::IsChatDebug() const { return gChatDebug.load(); }
void JabberClient::SetChatDebug(bool on) { gChatDebug.store(on); }
void JabberClient::SetChatWindowFactory(ChatWindowFactory factory) { gWindowFactory.store(factory); }
ChatWindowFactory JabberClient::GetChatWindowFactory() { return gWindowFactory.load(); }

void JabberClient::SetKeepalive(int mode, int interval, int timeout) {
    keepaliveMode_ = mode;
    // An interval or timeout below one poll would divide by zero or fail at once.
    keepaliveInterval_ = interval < 1 ? 1 : interval;
    keepaliveTimeout_ = timeout < 1 ? 1 : timeout;
    keepaliveCount_ = 0;
    pingSent_ = false;
}

bool IsSaslTraffic(const char* text, int length, int direction) {
    if (!text || length <= 0) return false;
    // The credentials go out in SASL auth and response elements.
    if (direction == 0) return strncmp(text, "<auth", 5) == 0 || strncmp(text, "<response", 9) == 0;
    // What comes in is logged as received, in pieces: any piece of the SASL
    // namespace (challenges, the server's proof in success) is left out whole.
    const std::string_view piece(text, static_cast<size_t>(length));
    return piece.find("urn:ietf:params:xml:ns:xmpp-sasl") != std::string_view::npos &&
           (piece.find("<challenge") != std::string_view::npos || piece.find("<success") != std::string_view::npos);
}

// The stream's user is the session, and its handler the client that made it.
void JabberClient::LogHook(void* user, const char* text, int length, int direction) {
    auto* session = static_cast<XmppNs::XmppSession*>(user);
    static_cast<JabberClient*>(session->GetHandler())->LogTraffic(text, length, direction);
}

void JabberClient::LogTraffic(const char* text, int length, int direction) {
    const char* dir = direction == 0 ? "OUT" : "IN";
    if (IsSaslTraffic(text, length, direction)) {
        Logger::Instance().Log(MakeLogCode(LogLevelInfo, LogChannelApp), "XMPP %s: [SASL data redacted]", dir);
        return;
    }
    // The server's bytes as they came, but on one line that no control of
    // theirs can bend; a character cut between two reads shows whole.
    LogSafeTextPieces& pieces = direction == 0 ? trafficOut_ : trafficIn_;
    const std::string shown = pieces.Next(text, length);
    if (shown.empty() && pieces.Holding()) return;
    Logger::Instance().Log(MakeLogCode(LogLevelInfo, LogChannelApp), "XMPP %s: %s", dir, shown.c_str());
}

void JabberClient::EndTrafficLog() {
    for (int direction : {0, 1}) {
        LogSafeTextPieces& pieces = direction == 0 ? trafficOut_ : trafficIn_;
        if (pieces.Holding())
            Logger::Instance().Log(MakeLogCode(LogLevelInfo, LogChannelApp), "XMPP %s: %s",
                                   direction == 0 ? "OUT" : "IN", pieces.Finish().c_str());
    }
}

void JabberClient::MakeSession() {
    if (session_) session_->Disconnect();
    EndTrafficLog();
    session_.reset(new XmppNs::XmppSession(jid_.toUtf8().constData(), tlsRequired_ != 0, this, kClientName,
                                           kClientVersion));
    session_->SetPresence(CommonToBackendPresence(presence_), status_.toUtf8().constData(), priority_);
    if (IsChatDebug()) session_->SetLogHook(&JabberClient::LogHook);
}

void JabberClient::Event(int state, IMEventInfo* info) {
    if (callback_)
        callback_->OnIMClientEvent(state, info);
    else
        delete info;
}

void JabberClient::Connect(const QString& host, int port, bool directTls) {
    host_ = host;
    port_ = port;
    directTls_ = directTls;
    MakeSession();
    tlsFailure_.clear();
    connectError_ = 0;
    refusal_ = IMEventInfo();
    counter_.Reset();
    keepaliveCount_ = 0;
    pingSent_ = false;
    Event(IMSTATE_CONNECTING, nullptr);
    int r = session_->Connect(host_.toUtf8().constData(), port_, password_.toUtf8().constData(), directTls_);
    if (r) {
        if (connectCancelled_ && connectCancelled_()) Throw(QStringLiteral("Connect cancelled"));
        ArmRetryAfterFailedConnect(false);
        Throw(ConnectFailure("Connect", r));
    }
    loginClock_.start();  // the log-in's deadline counts from the connected socket
    SecureStream(false);
}

// Still on the connect thread: the STARTTLS exchange and the TLS handshake,
// which can wait up to the handshake time-out for a stalled server; the GUI
// thread's polling goes on from the secured stream (SASL onwards). A server
// that sends no features within 10 s is left to the log-in's deadline.
void JabberClient::SecureStream(bool reconnect) {
    if (directTls_ || !session_) return;
    // Never past the log-in's deadline, which the polls then report.
    const long limitMs = std::min<long>(10000, loginTimeoutMs_);
    QElapsedTimer clock;
    clock.start();
    reported_ = false;
    while (session_->GetLoginState() == XmppNs::LOGINSTATE_CONNECTED && !session_->IsSecure() &&
           clock.elapsed() < limitMs) {
        if (connectCancelled_ && connectCancelled_()) {
            session_->Disconnect();
            Throw(QStringLiteral("Connect cancelled"));
        }
        const int r = session_->Receive(0);
        if (r == XMPP_TIMEOUT) {
            QThread::msleep(20);
            continue;
        }
        if (reported_) break;
        if (r == 0) continue;
        session_->Disconnect();
        ArmRetryAfterFailedConnect(reconnect);
        Throw(ConnectFailure("Connect", r));
    }
    // A handler's report went to the connect thread, which drops records: it
    // travels in the thread's result instead (the handler arranged any retry).
    if (reported_) {
        connectError_ = reportedError_.backendCode;
        refusal_ = reportedError_;
        Throw(QStringLiteral("Connect failed: ") + reportedError_.message);
    }
}

void JabberClient::Reconnect() {
    MakeSession();
    tlsFailure_.clear();
    connectError_ = 0;
    refusal_ = IMEventInfo();
    counter_.Stop();
    keepaliveCount_ = 0;
    pingSent_ = false;
    Event(IMSTATE_RECONNECTING, nullptr);
    int r = session_->Connect(host_.toUtf8().constData(), port_, password_.toUtf8().constData(), directTls_);
    if (r) {
        if (connectCancelled_ && connectCancelled_()) Throw(QStringLiteral("Connect cancelled"));
        ArmRetryAfterFailedConnect(true);
        Throw(ConnectFailure("Reconnect", r));
    }
    loginClock_.start();  // the log-in's deadline counts from the connected socket
    SecureStream(true);
}

// "Connect failed with error 13: XMPP_NET_TLSFAIL (the chat server's
// certificate is not valid for example.test)": a TLS failure says why.
QString JabberClient::ConnectFailure(const char* what, int code) {
    connectError_ = code;
    QString text = QString::asprintf("%s failed with error %d: %s", what, code, XmppNs::XmppErrorName(code));
    const char* why = session_ ? session_->TlsFailure() : "";
    if (code == XMPP_NET_TLSFAIL && why && *why) {
        tlsFailure_ = QString::fromUtf8(why);
        text += QStringLiteral(" (") + tlsFailure_ + QLatin1Char(')');
    }
    return text;
}

// A failed first connect always retries after the first delay; later
// attempts wait the longer delay, and only with automatic reconnection on.
void JabberClient::ArmRetryAfterFailedConnect(bool reconnect) {
    if (!reconnect) counter_.Start(counter_.firstDelay);
    else if (autoReconnect_) counter_.Start();
}

void JabberClient::ReportError(int errorCode, int backendCode, const QString& text, bool reconnect) {
    reported_ = true;
    reportedError_.willReconnect = reconnect;
    reportedError_.errorCode = errorCode;
    reportedError_.backendCode = backendCode;
    reportedError_.message = text;
    if (session_) session_->Disconnect();
    Event(IMSTATE_ERROR, new IMEventInfo(reportedError_));
    if (reconnect && autoReconnect_) counter_.Start();
}

void JabberClient::Poll(int wait, IMEventInfo* info) {
    info->willReconnect = false;
    info->errorCode = 0;
    if (counter_.Active()) {
        info->errorCode = IMSTATE_CONNECT_RESULT;
        info->backendCode = 0;
        info->message.clear();
        if (counter_.Due()) {
            counter_.Stop();
            info->willReconnect = true;
        } else {
            counter_.Tick();
        }
        return;
    }
    if (!session_ || session_->GetLoginState() <= XmppNs::LOGINSTATE_CONNECTING) {
        info->errorCode = IMSTATE_CONNECT_RESULT;
        info->backendCode = XMPP_NET_RWERR;
        info->message.clear();
        return;
    }
    reported_ = false;
    int r = session_->Receive(wait);
    // The log-in's deadline runs from the connect and is checked on every poll,
    // whatever this one read (a receive that read and handled data ends with
    // XMPP_TIMEOUT too): blanks, or a stanza that never ends, keep a stalled
    // log-in busy without moving it on. The roster is its last answer; after
    // it the deadline no longer applies. A lost connection or a handler's
    // report below tells more than the deadline would.
    if (r == XMPP_TIMEOUT && !reported_ && LoginOverdue()) {
        info->backendCode = r;
        info->errorCode = IMERR_LOGIN;
        info->message = QString::asprintf("Login error %s at login stage %d", XmppNs::XmppErrorName(r),
                                          session_->GetLoginState());
        ReportError(IMERR_LOGIN, r, info->message, true);
        return;
    }
    if (r == XMPP_TIMEOUT) {
        info->backendCode = r;
        if (keepaliveMode_ == KEEPALIVE_NONE || !session_) return;
        ++keepaliveCount_;
        int code = 0, backend = 0;
        if (keepaliveMode_ == KEEPALIVE_WHITESPACE) {
            if (keepaliveCount_ % keepaliveInterval_ == 0) {
                keepaliveCount_ = 0;
                int s = session_->SendRaw("  ");
                if (s) code = IMERR_NETWORK, backend = s;
            }
        } else if (keepaliveMode_ == KEEPALIVE_PINGMSG) {
            // No ping before the login: the server would end the stream. The
            // count still runs, so a login that never ends fails as a keep-alive.
            if (keepaliveCount_ >= keepaliveInterval_ && !pingSent_ && session_->IsLoggedIn()) {
                pingSent_ = true;
                int s = session_->SendPing();
                if (s) code = IMERR_NETWORK, backend = s;
            }
            if (!code && keepaliveCount_ > keepaliveInterval_ + keepaliveTimeout_)
                code = IMERR_KEEPALIVE, backend = XMPP_NET_RWERR;
        }
        if (code) {
            info->errorCode = code;
            info->backendCode = backend;
            info->message = XmppNs::XmppErrorName(backend);
            ReportError(code, backend, info->message, true);
        }
        return;
    }
    info->backendCode = r;
    info->message = XmppNs::XmppErrorName(r);
    if (reported_) {
        // A handler has already told the application (and arranged a reconnect).
        info->errorCode = IMERR_NETWORK;
        return;
    }
    if (session_->GetLoginState() <= XmppNs::LOGINSTATE_DISCONNECTED && r == 0) return;
    // A lost connection: without this the chat would stay "connected" forever.
    info->errorCode = IMERR_NETWORK;
    ReportError(IMERR_NETWORK, r, info->message, true);
}

bool JabberClient::LoginOverdue() const {
    return session_ && session_->GetLoginState() > XmppNs::LOGINSTATE_CONNECTING && !session_->IsRosterReceived() &&
           loginClock_.isValid() && loginClock_.elapsed() > loginTimeoutMs_;
}

int JabberClient::GetState() const {
    if (!session_) return autoReconnect_ && counter_.Active() ? IMSTATE_RECONNECT_PENDING : IMSTATE_DISCONNECTED;
    int s = session_->GetLoginState();
    if (s <= XmppNs::LOGINSTATE_DISCONNECTED)
        return autoReconnect_ && counter_.Active() ? IMSTATE_RECONNECT_PENDING : IMSTATE_DISCONNECTED;
    if (s < XmppNs::LOGINSTATE_LOGGED_IN || !session_->IsRosterReceived()) return IMSTATE_CONNECTING;
    return IMSTATE_CONNECTED;
}

void JabberClient::SetPresence(int code, const QString& status, int priority) {
    int show = CommonToBackendPresence(code);
    presence_ = code;
    status_ = status;
    priority_ = priority;
    if (session_) ThrowOnXmppError(session_->SetPresence(show, status.toUtf8().constData(), priority),
                                   "SetPresence: error setting presence");
}

bool JabberClient::SendMsg(const QString& jid, const QString& text) {
    if (!session_ || !session_->IsLoggedIn()) Throw("SendMsg: Not logged in");
    return session_->SendChatMessage(jid.toUtf8().constData(), text.toUtf8().constData()) == 0;
}

int JabberClient::GetUserPresence(const QString& jid, QString& status) {
    status.clear();
    if (!session_ || !session_->IsLoggedIn())
        Throw("JabberClient::GetUserPresence: Not connected and no client instance is existing");
    QByteArray j = jid.toUtf8();
    const XmppNs::Contact* found = nullptr;
    for (const auto& e : session_->GetRoster())
        if (QString::fromUtf8(e.second.jid.c_str()).compare(jid, Qt::CaseInsensitive) == 0) {
            found = &e.second;
            break;
        }
    if (!found) {
        Logger::Instance().Log(MakeLogCode(LogLevelInfo, LogChannelApp),
                               "JabberClient::GetUserPresence: Non existing user in roster, requesting subscription "
                               "for user %s and returning UOS_UNDEFINED",
                               LogSafeText(j.constData(), j.size()).c_str());
        SendSubscriptionRequest(jid, QString());
        return UOS_UNDEFINED;
    }
    int show = found->show;
    bool known = found->presIsKnows;
    QString text = FromUtf8(found->status.c_str());
    if (found->subscrTo == 0) {
        SendSubscriptionRequest(jid, QString());
        if (!known) return UOS_UNDEFINED;
    }
    status = text;
    return BackendToCommonPresence(show);
}

void JabberClient::SendSubscriptionRequest(const QString& jid, const QString& status) {
    if (!session_) ThrowOnXmppError(XmppNs::ERR_NOT_LOGGED_IN, "SendSubscriptionRequest: Subscribe() failed");
    ThrowOnXmppError(session_->Subscribe(jid.toUtf8().constData(), status.toUtf8().constData()),
                     "SendSubscriptionRequest: Subscribe() failed");
}

IMContact* JabberClient::FindContact(const QString& jid) { return contacts_.value(jid.toLower(), nullptr); }

IMContact* JabberClient::GetContact(const QString& jid) {
    QString key = jid.toLower();
    IMContact* c = contacts_.value(key, nullptr);
    if (!c) {
        c = new IMContact;
        c->Init(this, jid);
        contacts_.insert(key, c);
    }
    return c;
}

void JabberClient::OpenChatWindow(const QString& jid) { GetContact(jid)->ShowWindow(1); }

// ---- session events -----------------------------------------------------------------------

void JabberClient::OnErrorMessage(xmpp_packet_info*, const char*, const char* jid, const char* conditions) {
    QString j = FromUtf8(jid);
    GetContact(j)->ShowMessage(QString::asprintf("Could not send message to user %s. Error: %s ",
                                                 UserPart(j).toUtf8().constData(), conditions ? conditions : ""),
                               CHATMSG_NOTICE, windowMode_);
}

void JabberClient::OnChatMessage(xmpp_packet_info* packet, const char* body, const char* jid) {
    if (body && *body) {
        GetContact(FromUtf8(jid))->ShowMessage(FromUtf8(body), CHATMSG_RECEIVED, windowMode_);
    } else if (packet && xmpp_find_child(packet->node, "pingmsg")) {
        keepaliveCount_ = 0;
        pingSent_ = false;
    }
}

void JabberClient::OnPresence(xmpp_packet_info*, const char* jid, int show, const char* status) {
    if (!listener_ || !session_ || !session_->IsRosterReceived()) return;
    listener_->OnPresenceChange(FromUtf8(jid), BackendToCommonPresence(show), FromUtf8(status));
}

bool JabberClient::OnSubscriptionRequest(xmpp_packet_info*, const char* jid, const char*) {
    QString j = FromUtf8(jid);
    int at = j.indexOf('@');
    return at >= 0 && j.mid(at + 1).compare(serviceDomain_, Qt::CaseInsensitive) == 0;
}

void JabberClient::OnLoginError(int state, int code) {
    // The same password again would only lock the account or get us banned.
    bool retry = code != XmppNs::LOGINERR_AUTHFAIL;
    // No method on a plain stream: the server offered no STARTTLS, which the
    // user must hear instead of "no log-in method".
    if (code == XmppNs::LOGINERR_NO_AUTHMETHOD && session_ && !session_->IsSecure())
        code = XmppNs::LOGINERR_NO_STARTTLS;
    ReportError(IMERR_LOGIN, code,
                QString::asprintf("Login error %s at login stage %d", XmppNs::XmppErrorName(code), state), retry);
}

// The condition travels to the pages, which word it; the server's own text
// only to the log, through its filter.
void JabberClient::OnStreamError(xmpp_node* error) {
    const char* condition = XmppNs::StreamErrorCondition(error);
    const std::string text = XmppNs::StreamErrorTextForLog(error);
    Logger::Instance().Log(MakeLogCode(LogLevelInfo, LogChannelApp), "XMPP: the server ended the stream: %s%s%s%s",
                           condition ? condition : "no known condition", text.empty() ? "" : " (\"",
                           text.c_str(), text.empty() ? "" : "\")");
    ReportError(IMERR_PROTOCOL, XmppNs::ERR_PROTOCOL,
                condition ? QStringLiteral("Stream Error: ") + QLatin1String(condition) : QStringLiteral("Stream Error"),
                true);
}

// Anyone can send an error answer: it says something about one request, not
// about the connection, so it is noted and nothing else. The answers the
// log-in needs come back as login errors instead.
void JabberClient::OnIqError(xmpp_packet_info* packet) {
    const std::string from = packet && packet->from && packet->from->full ? LogSafeText(packet->from->full)
                                                                          : "the server";
    const std::string id = LogSafeText(packet ? packet->id : nullptr);
    const std::string conditions = XmppNs::ErrorConditionsForLog(packet ? packet->node : nullptr);
    Logger::Instance().Log(MakeLogCode(LogLevelInfo, LogChannelApp), "XMPP: IQ Error from %s (id '%s'): %s",
                           from.c_str(), id.c_str(), conditions.c_str());
}
void JabberClient::OnPresenceError(xmpp_packet_info*) {
    ReportError(IMERR_PROTOCOL, XmppNs::ERR_PROTOCOL, "Presence Error", true);
}
void JabberClient::OnResourceConflict(xmpp_node*) { ReportError(IMERR_CONFLICT, 0, "Resource conflict error", false); }

// The server ended the stream without saying why: chat is offline, and the
// countdown brings it back as after any other loss of the connection.
void JabberClient::OnDisconnected() {
    ReportError(IMERR_NETWORK, XMPP_NET_DROPPED, XmppNs::XmppErrorName(XMPP_NET_DROPPED), true);
}

void JabberClient::OnRosterReceived() {
    // Every roster ends a run of reconnects, not only one that arrives mid-countdown.
    counter_.Reset();
    Event(IMSTATE_CONNECTED, nullptr);
    // Contacts already online sent their presence before the roster arrived:
    // the listener hears them now.
    if (!listener_ || !session_) return;
    for (const auto& e : session_->GetRoster()) {
        const XmppNs::Contact& c = e.second;
        if (!c.presIsKnows || c.show < 0 || c.show > 5) continue;
        listener_->OnPresenceChange(FromUtf8(c.jid.c_str()), BackendToCommonPresence(c.show),
                                    FromUtf8(c.status.c_str()));
    }
}
