// One XMPP client session: connect, login (STARTTLS, SASL, bind, session),
// the roster with subscription and presence state, subscription answers,
// version replies and chat messages. Everything is reported to a handler from
// inside Receive, on the thread that polls the session. Texts are UTF-8.
#pragma once

#include "chat/xmpp/xmpp_stream.h"

#include <map>
#include <string>

namespace XmppNs {

enum {
    LOGINERR_PROTOCOL = 101,
    LOGINERR_AUTHFAIL = 102,
    LOGINERR_NO_AUTHMETHOD = 103,
    LOGINERR_INTERNAL_LOGINSTATE = 104,
    ERR_UNHANDLED = 105,
    ERR_NOT_LOGGED_IN = 106,
    ERR_PROTOCOL = 107,
    ERR_CONFLICT = 108,
    // The client's own name for a LOGINERR_NO_AUTHMETHOD on a stream that
    // is not encrypted: the server offered no STARTTLS (the session itself
    // reports LOGINERR_NO_AUTHMETHOD).
    LOGINERR_NO_STARTTLS = 109,
};

enum {
    LOGINSTATE_NONE = 0,
    LOGINSTATE_DISCONNECTED = 1,
    LOGINSTATE_CONNECTING = 2,
    LOGINSTATE_CONNECTED = 3,
    LOGINSTATE_AUTHENTICATING = 4,
    LOGINSTATE_AUTHENTICATED = 5,
    LOGINSTATE_BINDING_RESOURCE = 6,
    LOGINSTATE_RESOURCE_BOUND = 7,
    LOGINSTATE_SESSION = 8,
    LOGINSTATE_LOGGED_IN = 9,
};

const char* XmppErrorName(int code);

// The name space of the keep-alive ping the server echoes back to us.
extern const char* const kKeepaliveNamespace;

class Contact {
public:
    virtual ~Contact() = default;
    std::string jid;
    std::string name;
    bool inRoster = false;
    bool presIsKnows = false;
    unsigned char subscrTo = 0;    // 0 none, 1 asked, 2 subscribed
    unsigned char subscrFrom = 0;  // 0 none, 2 subscribed
    // The contact's presence: that of its most available resource, or
    // unavailable when none is online.
    int show = 0;
    std::string status;

    struct Resource {
        int show = 0;
        std::string status;
        int priority = 0;
        unsigned long order = 0;  // when its last presence came
    };
    // The resources online now, by name ("" for presence from the bare JID).
    std::map<std::string, Resource> resources;

    // One presence of the contact: from resource (none: the bare JID) with
    // show (unavailable 0 takes the resource offline; from the bare JID, all
    // of them), status (none: no text) and priority. True when the contact's
    // presence changed.
    bool ApplyPresence(const char* resource, int show, const char* status, int priority);
    // Chat, available, away, dnd, xa: a lower rank is more available.
    static int ShowRank(int show);

private:
    unsigned long presenceCount_ = 0;
};

// A shared holder of one received or built tree; the last release deletes it.
class NodeRef {
public:
    NodeRef() = default;
    explicit NodeRef(xmpp_node* node) { Set(node); }
    NodeRef(const NodeRef& o) : holder_(o.holder_) {
        if (holder_) ++holder_->count;
    }
    NodeRef& operator=(const NodeRef& o);
    ~NodeRef() { Release(); }
    void Set(xmpp_node* node);
    xmpp_node* Get() const;
    void Release();

private:
    struct Holder {
        xmpp_node* node;
        int count;
    };
    Holder* holder_ = nullptr;
};

class IJabberEventHandler {
public:
    virtual void OnMessage(xmpp_packet_info* packet, const char* body, const char* jid) = 0;
    virtual void OnErrorMessage(xmpp_packet_info* packet, const char* body, const char* jid,
                                const char* conditions) = 0;
    virtual void OnChatMessage(xmpp_packet_info* packet, const char* body, const char* jid) = 0;
    virtual void OnGroupchatMessage(xmpp_packet_info* packet, const char* body, const char* jid) = 0;
    virtual void OnHeadlineMessage(xmpp_packet_info* packet, const char* body, const char* jid) = 0;
    virtual void OnPresence(xmpp_packet_info* packet, const char* jid, int show, const char* status) = 0;
    virtual bool OnSubscriptionRequest(xmpp_packet_info* packet, const char* jid, const char* status) = 0;
    virtual void OnUnsubscribe(xmpp_packet_info* packet, const char* jid, const char* status) = 0;
    virtual void OnSubscribed(xmpp_packet_info* packet, const char* jid, const char* status) = 0;
    virtual void OnUnsubscribed(xmpp_packet_info* packet, const char* jid, const char* status) = 0;
    virtual int OnIq(xmpp_packet_info* packet) = 0;
    virtual void OnLoginError(int state, int code) = 0;
    virtual void OnPresenceError(xmpp_packet_info* packet) = 0;
    virtual void OnIqError(xmpp_packet_info* packet) = 0;
    virtual void OnStreamError(xmpp_node* error) = 0;
    virtual void OnDisconnected() = 0;
    virtual void OnLoginSuccess(const char* boundJid) = 0;
    virtual void OnRosterReceived() = 0;
    virtual void OnResourceConflict(xmpp_node* error) = 0;

protected:
    ~IJabberEventHandler() = default;
};

class EmptyJabberEventHandler : public IJabberEventHandler {
public:
    void OnMessage(xmpp_packet_info* packet, const char* body, const char* jid) override;
    void OnErrorMessage(xmpp_packet_info* packet, const char* body, const char* jid,
                        const char* conditions) override;
    void OnChatMessage(xmpp_packet_info*, const char*, const char*) override {}
    void OnGroupchatMessage(xmpp_packet_info*, const char*, const char*) override {}
    void OnHeadlineMessage(xmpp_packet_info*, const char*, const char*) override {}
    void OnPresence(xmpp_packet_info* packet, const char* jid, int show, const char* status) override;
    bool OnSubscriptionRequest(xmpp_packet_info*, const char*, const char*) override { return false; }
    void OnUnsubscribe(xmpp_packet_info*, const char*, const char*) override {}
    void OnSubscribed(xmpp_packet_info*, const char*, const char*) override {}
    void OnUnsubscribed(xmpp_packet_info*, const char*, const char*) override {}
    int OnIq(xmpp_packet_info*) override { return ERR_UNHANDLED; }
    void OnLoginError(int, int) override {}
    void OnPresenceError(xmpp_packet_info*) override {}
    void OnIqError(xmpp_packet_info*) override {}
    void OnStreamError(xmpp_node*) override {}
    void OnDisconnected() override {}
    void OnLoginSuccess(const char* boundJid) override;
    void OnRosterReceived() override {}
    void OnResourceConflict(xmpp_node*) override {}

protected:
    ~EmptyJabberEventHandler() = default;
};

class XmppSession {
public:
    typedef std::map<std::string, Contact> Roster;

    XmppSession(const char* jid, bool tlsRequired, IJabberEventHandler* handler,
                const char* clientName, const char* clientVersion);
    virtual ~XmppSession();
    XmppSession(const XmppSession&) = delete;
    XmppSession& operator=(const XmppSession&) = delete;

    void SetProxy(const char* host, int port, bool tlsToProxy);
    void ClearProxy();
    int Connect(const char* host, int port, const char* password, bool directTls);
    int Disconnect();
    int Receive(int waitSeconds);
    int SetPresence(int show, const char* status, int priority);
    int Subscribe(const char* jid, const char* status);
    int Unsubscribe(const char* jid, const char* status);
    int SendChatMessage(const char* to, const char* body);
    int SendRaw(const char* text);
    // The keep-alive ping to our own full JID, echoed back by the server.
    int SendPing();
    void SetLogHook(xmpp_log_hook hook);

    int GetLoginState() const { return state_; }
    bool IsSecure() const { return stream_ && xmpp_stream_is_secure(stream_); }
    // Why TLS with the server failed during this connect, for the user; empty if it did not.
    const char* TlsFailure() const { return stream_ ? xmpp_stream_tls_failure(stream_) : ""; }
    bool IsLoggedIn() const { return state_ > LOGINSTATE_SESSION; }
    bool IsRosterReceived() const { return rosterReceived_; }
    const Roster& GetRoster() const { return roster_; }
    const std::string& GetBoundJid() const { return boundJid_; }
    const std::string& GetConfiguredJid() const { return configuredJid_; }
    xmpp_stream_record* GetStream() const { return stream_; }
    IJabberEventHandler* GetHandler() const { return handler_; }
    // Case-insensitive lookup; a missing contact is added under jid.
    Contact& GetContact(const std::string& jid);

private:
    static int NodeHook(void* user, int type, xmpp_node* node);
    int HandleNode(int type, xmpp_node* node);
    int LoginStep(xmpp_node* node);
    int AfterLogin();
    int SendPresenceNow();
    int SendNode(xmpp_node* node);
    int Dispatch(xmpp_node* node);
    int HandleMessage(xmpp_packet_info* p);
    int HandlePresence(xmpp_packet_info* p);
    int HandleIq(xmpp_packet_info* p);
    int HandleSubscription(xmpp_packet_info* p);
    int HandleRosterItem(xmpp_node* item);
    int SendIqError(xmpp_packet_info* p);
    bool FromOwnAccount(xmpp_packet_info* p) const;
    // Logs that the server refused a log-in request, with its conditions.
    static void LogRefusal(const char* request, xmpp_node* answer, const char* outcome);
    const char* Server() const;

    xmpp_stream_record* stream_ = nullptr;
    int state_ = LOGINSTATE_NONE;
    std::string expectedId_;
    std::string configuredJid_;
    NodeRef jidHolder_;  // the pool the parsed JID lives in
    xmpp_jid* jid_ = nullptr;
    std::string password_;
    int idCounter_ = 0;
    int show_ = XMPP_PRESENCE_AVAILABLE;
    std::string status_;
    int priority_ = 0;
    bool useProxy_ = false;
    std::string proxyHost_;
    int proxyPort_ = 0;
    bool proxyTls_ = false;
    std::string boundJid_;
    bool tlsRequired_;
    bool plainAllowed_ = false;
    IJabberEventHandler* handler_;
    std::string clientName_, clientVersion_;
    Roster roster_;
    bool rosterReceived_ = false;
    std::string rosterId_;
    bool sessionOffered_ = false;   // by the features after authentication
    bool sessionOptional_ = false;  // ... and marked optional
};

// The stanza error conditions of an answer's "error" child for a log line:
// their names, separated by ", " and made safe (LogSafeText); "no condition"
// when there is none.
std::string ErrorConditionsForLog(xmpp_node* stanza);

// The condition of a "stream:error" when it is one of the stream error
// conditions of RFC 6120 (4.9.3), else null: a name safe to show anywhere.
const char* StreamErrorCondition(xmpp_node* error);
// The server's own text of a "stream:error", made safe for a log line
// (LogSafeText); empty when it sent none.
std::string StreamErrorTextForLog(xmpp_node* error);

}  // namespace XmppNs
