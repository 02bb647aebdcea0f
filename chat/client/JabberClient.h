// The application's chat account: one XMPP session per connect, presence
// mapping, keep-alive, reconnect countdown and the events the application gets.
// Connect and Reconnect run on the connect thread, everything else on the GUI
// thread. Texts cross to the session as UTF-8.
#pragma once

#include "chat/client/XmppSession.h"
#include "core/app/MyException.h"
#include "core/services/Logger.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

enum {
    UOS_UNDEFINED = 0,
    UOS_OFFLINE = 1,
    UOS_ONLINE = 2,
    UOS_AWAY = 3,
    UOS_EXTENDED_AWAY = 4,
    UOS_INVISIBLE = 5,
    UOS_FREE_FOR_CHAT = 6,
    UOS_DO_NOT_DISTURB = 7,
};

enum {
    IMSTATE_DISCONNECTED = 1,
    IMSTATE_RECONNECT_PENDING = 2,
    IMSTATE_ERROR = 3,
    IMSTATE_CONNECTING = 4,
    IMSTATE_RECONNECTING = 5,
    IMSTATE_CONNECTED = 6,
    IMSTATE_CONNECT_RESULT = 7,
};

enum {
    IMERR_NETWORK = 1,
    IMERR_CONFLICT = 2,
    IMERR_KEEPALIVE = 3,
    IMERR_PROTOCOL = 4,
    IMERR_LOGIN = 5,
};

enum { KEEPALIVE_NONE = 0, KEEPALIVE_WHITESPACE = 1, KEEPALIVE_PINGMSG = 2 };
enum { CHATMSG_RECEIVED = 0, CHATMSG_SENT = 1, CHATMSG_NOTICE = 2 };

struct IMEventInfo {
    bool willReconnect = false;
    int errorCode = 0;
    int backendCode = 0;
    QString message;
};

class IIMClientToAppCallback {
public:
    // The receiver takes the record (may be none).
    virtual void OnIMClientEvent(int state, IMEventInfo* info) = 0;

protected:
    ~IIMClientToAppCallback() = default;
};

class IPresenceListener {
public:
    virtual void OnPresenceChange(const QString& jid, const int& presence, const QString& status) = 0;

protected:
    ~IPresenceListener() = default;
};

struct ChatReconnectCounter {
    int firstDelay = 1;
    int laterDelay = 10;
    int maxAttempts = 10000;
    int attempts = 0;
    int countdown = -1;

    void Reset() {
        countdown = -1;
        attempts = 0;
    }
    void Stop() { countdown = -1; }
    bool Start(int delay = -1) {
        if (attempts >= maxAttempts) return false;
        countdown = delay >= 0 ? delay : attempts == 0 ? firstDelay : laterDelay;
        ++attempts;
        return true;
    }
    bool Active() const { return countdown >= 0; }
    bool Due() const { return countdown == 0; }
    void Tick() {
        if (countdown > 0) --countdown;
    }
};

class JabberClient;
class IMContact;

// A chat window as the contacts see it; the chat windows implement it.
class IChatWindow {
public:
    virtual ~IChatWindow() = default;
    virtual void ShowWindow(int mode) = 0;  // 0 show, 1 raise, 2 activate
    virtual void AddLine(const QString& text, int lineType) = 0;
    // The contact is going away: the window must not reach it any more.
    virtual void DetachContact() = 0;
};
typedef IChatWindow* (*ChatWindowFactory)(IMContact* contact, JabberClient* client, const QString& userName);

class IMContact {
public:
    IMContact() = default;
    virtual ~IMContact();
    IMContact(const IMContact&) = delete;  // a copy would close the window twice
    IMContact& operator=(const IMContact&) = delete;

    void Init(JabberClient* client, const QString& jid);
    void ShowWindow(int mode);
    void ShowMessage(const QString& text, int lineType, int mode);
    // Called by the window when it closes.
    void WindowClosed() { window_ = nullptr; }
    const QString& Jid() const { return jid_; }
    IChatWindow* Window() const { return window_; }
    JabberClient* Client() const { return client_; }

private:
    QString jid_;
    IChatWindow* window_ = nullptr;
    JabberClient* client_ = nullptr;
};

int CommonToBackendPresence(int code);
int BackendToCommonPresence(int show);
QString CommonPresenceDescription(int code);
void ThrowOnXmppError(int code, const char* text);
// Whether a piece of chat traffic (direction 0 out, 1 in) belongs to the SASL
// exchange, which the chat debug log never shows.
bool IsSaslTraffic(const char* text, int length, int direction);

class JabberClient : public XmppNs::EmptyJabberEventHandler {
public:
    JabberClient(IIMClientToAppCallback* callback, IPresenceListener* listener, const QString& jid,
                 const QString& password, int tlsRequired, int presence, const QString& status, int priority);
    virtual ~JabberClient();
    JabberClient(const JabberClient&) = delete;
    JabberClient& operator=(const JabberClient&) = delete;

    void SetAppCallback(IIMClientToAppCallback* callback) { callback_ = callback; }
    void SetPresenceListener(IPresenceListener* listener) { listener_ = listener; }
    void SetKeepalive(int mode, int interval, int timeout);
    void Connect(const QString& host, int port, bool directTls);
    void Reconnect();
    // Asked between the steps of a connect: true ends it (the connect thread's stop).
    void SetConnectCancel(std::function<bool()> cancelled) { connectCancelled_ = std::move(cancelled); }
    void Poll(int wait, IMEventInfo* info);
    int GetState() const;
    void SetPresence(int code, const QString& status, int priority);
    // False when the message could not be sent (it must not be shown as sent).
    bool SendMsg(const QString& jid, const QString& text);
    int GetUserPresence(const QString& jid, QString& status);
    void SendSubscriptionRequest(const QString& jid, const QString& status);
    void OpenChatWindow(const QString& jid);
    IMContact* FindContact(const QString& jid);

    virtual bool IsChatDebug() const;
    virtual void SetChatDebug(bool on);
    virtual void SetChatWindowMode(int mode) { windowMode_ = mode; }
    virtual int GetChatWindowMode() const { return windowMode_; }

    static void SetChatWindowFactory(ChatWindowFactory factory);
    static ChatWindowFactory GetChatWindowFactory();
    // The domain subscription requests are accepted from (default: the JID's).
    void SetServiceDomain(const QString& domain) { serviceDomain_ = domain; }
    void SetAutoReconnect(bool on) { autoReconnect_ = on; }
    // How long a log-in may take from the connect to the roster.
    void SetLoginTimeout(int ms) { loginTimeoutMs_ = ms; }
    const ChatReconnectCounter& ReconnectCounter() const { return counter_; }
    XmppNs::XmppSession* Session() const { return session_.get(); }
    // Why the last connect failed on TLS with the server, for the user; empty otherwise.
    const QString& LastTlsFailure() const { return tlsFailure_; }
    // The library's code with which the last connect or reconnect failed
    // (XMPP_NET_NODNS, XMPP_NET_NOCONN...); 0 when it got through.
    int LastConnectError() const { return connectError_; }
    // The error a handler reported when the server refused the last connect
    // before the log-in (a stream error, no STARTTLS...): what the pages
    // would have been told had it come in a poll. Error code 0 when none.
    const IMEventInfo& LastConnectRefusal() const { return refusal_; }
    // The chat server of the last connect, which a reconnect goes to again.
    const QString& Host() const { return host_; }

    // Session events.
    void OnErrorMessage(xmpp_packet_info* packet, const char* body, const char* jid,
                        const char* conditions) override;
    void OnChatMessage(xmpp_packet_info* packet, const char* body, const char* jid) override;
    void OnPresence(xmpp_packet_info* packet, const char* jid, int show, const char* status) override;
    bool OnSubscriptionRequest(xmpp_packet_info* packet, const char* jid, const char* status) override;
    void OnLoginError(int state, int code) override;
    void OnPresenceError(xmpp_packet_info* packet) override;
    void OnIqError(xmpp_packet_info* packet) override;
    void OnStreamError(xmpp_node* error) override;
    void OnDisconnected() override;
    void OnRosterReceived() override;
    void OnResourceConflict(xmpp_node* error) override;

private:
    void MakeSession();
    void SecureStream(bool reconnect);
    void ArmRetryAfterFailedConnect(bool reconnect);
    QString ConnectFailure(const char* what, int code);
    void Event(int state, IMEventInfo* info);
    // The log-in has run past its deadline without the roster.
    bool LoginOverdue() const;
    void ReportError(int errorCode, int backendCode, const QString& text, bool reconnect);
    IMContact* GetContact(const QString& jid);
    static void LogHook(void* user, const char* text, int length, int direction);
    void LogTraffic(const char* text, int length, int direction);
    // The stream has ended: what the traffic log still holds of a character.
    void EndTrafficLog();

    QHash<QString, IMContact*> contacts_;  // by lower-cased bare JID; owned
    IIMClientToAppCallback* callback_;
    IPresenceListener* listener_;
    std::unique_ptr<XmppNs::XmppSession> session_;
    QString jid_, password_;
    QString host_;
    int port_ = 5222;
    bool directTls_ = false;
    int tlsRequired_;
    int presence_, priority_;
    QString status_;
    int windowMode_ = 2;
    ChatReconnectCounter counter_;
    bool autoReconnect_ = true;
    int keepaliveMode_ = 0, keepaliveCount_ = 0, keepaliveInterval_ = 0, keepaliveTimeout_ = 0;
    bool pingSent_ = false;  // in this keep-alive period
    QElapsedTimer loginClock_;  // since the last connect
    int loginTimeoutMs_ = 30000;
    QString serviceDomain_;
    QString tlsFailure_;
    int connectError_ = 0;
    bool reported_ = false;  // a handler reported an error during this receive
    IMEventInfo reportedError_;  // what it reported
    IMEventInfo refusal_;
    std::function<bool()> connectCancelled_;
    LogSafeTextPieces trafficIn_{true}, trafficOut_{true};
};
