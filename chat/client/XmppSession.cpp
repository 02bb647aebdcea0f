/*
 * Runs one XMPP client session over a callback-driven stream, from the connect through TLS, SASL,
 * resource binding and the session step to the exchange of stanzas. Receive pumps the stream,
 * which hands what it parsed to NodeHook; HandleNode gives a stanza to LoginStep until state_ is
 * LOGINSTATE_LOGGED_IN and to Dispatch from then on. The log-in closes with our presence and a
 * roster request, whose answer fills roster_, the table that presence and subscription stanzas
 * update too. A presence set before Connect is kept and goes out at that point. Error codes from
 * the steps return through the hook to the stream, while the IJabberEventHandler learns of events
 * by callbacks made inside Receive.
 */
#include "chat/client/XmppSession.h"

#include "core/services/Logger.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace XmppNs {

// SendPing puts this on its pingmsg element, which is what sets a keep-alive apart from an
// ordinary chat message.
const char* const kKeepaliveNamespace = "urn:x-zorvelin:keepalive";

// The results are string literals, so callers can keep them and never free them. Numbers with no
// name here, such as 5 or 12, give the default text rather than null.
const char* XmppErrorName(int code) {
    switch (code) {
        case 1: return "XMPP_NET_NOMEM";
        case 2: return "XMPP_NET_BADXML";
        case 3: return "XMPP_NET_HOOK";
        case 4: return "XMPP_TIMEOUT";
        case 8: return "XMPP_NET_NODNS";
        case 9: return "XMPP_NET_NOSOCK";
        case 10: return "XMPP_NET_NOCONN";
        case 11: return "XMPP_NET_RWERR";
        case 13: return "XMPP_NET_TLSFAIL";
        case 14: return "XMPP_NET_DROPPED";
        case 15: return "XMPP_NET_PROXYFAIL";
        case LOGINERR_PROTOCOL: return "LOGINERR_PROTOCOL";
        case LOGINERR_AUTHFAIL: return "LOGINERR_AUTHFAIL";
        case LOGINERR_NO_AUTHMETHOD: return "LOGINERR_NO_AUTHMETHOD";
        case LOGINERR_INTERNAL_LOGINSTATE: return "LOGINERR_INTERNAL_LOGINSTATE";
        case ERR_UNHANDLED: return "ERR_UNHANDLED";
        case ERR_NOT_LOGGED_IN: return "ERR_NOT_LOGGED_IN";
        case ERR_PROTOCOL: return "ERR_PROTOCOL";
        case ERR_CONFLICT: return "ERR_CONFLICT";
        case LOGINERR_NO_STARTTLS: return "LOGINERR_NO_STARTTLS";
        default: return "<unrecognized error>";
    }
}

// Joins the names of the standard condition elements under the stanza's error child. An error
// holding item-not-found and a text element, both in the stanzas namespace, gives "item-not-found,
// text". A null stanza, or one without such children, gives "no condition", so the result is never
// empty.
std::string ErrorConditionsForLog(xmpp_node* stanza) {
    std::string conditions;
    xmpp_node* err = stanza ? xmpp_find_child(stanza, "error") : nullptr;
    for (xmpp_node* c = err ? xmpp_first_tag_child(err) : nullptr; c; c = xmpp_next_tag_sibling(c)) {
        const char* ns = xmpp_get_attrib(c, "xmlns");
        // Application-specific conditions live in other namespaces and are left out. The names
        // come from the other side, hence LogSafeText.
        if (ns && strcmp(ns, "urn:ietf:params:xml:ns:xmpp-stanzas") == 0)
            conditions += (conditions.empty() ? "" : ", ") + LogSafeText(xmpp_node_name(c));
    }
    return conditions.empty() ? "no condition" : conditions;
}

namespace {
const char* const kStreamsNamespace = "urn:ietf:params:xml:ns:xmpp-streams";
}

// Returns the table's own string, not the node's, so the result outlives the stanza. Elements
// outside the table, such as the descriptive text, are passed over; null means that no known
// condition was found.
const char* StreamErrorCondition(xmpp_node* error) {
    static const char* const kConditions[] = {
        "bad-format",          "bad-namespace-prefix",    "conflict",           "connection-timeout",
        "host-gone",           "host-unknown",            "improper-addressing", "internal-server-error",
        "invalid-from",        "invalid-namespace",       "invalid-xml",        "not-authorized",
        "not-well-formed",     "policy-violation",        "remote-connection-failed", "reset",
        "resource-constraint", "restricted-xml",          "see-other-host",     "system-shutdown",
        "undefined-condition", "unsupported-encoding",    "unsupported-feature", "unsupported-stanza-type",
        "unsupported-version"};
    for (xmpp_node* c = error ? xmpp_first_tag_child(error) : nullptr; c; c = xmpp_next_tag_sibling(c)) {
        const char* ns = xmpp_get_attrib(c, "xmlns");
        const char* name = xmpp_node_name(c);
        if (!ns || !name || strcmp(ns, kStreamsNamespace) != 0) continue;
        for (const char* known : kConditions)
            if (strcmp(name, known) == 0) return known;
    }
    return nullptr;
}

// Gives the server's human-readable explanation made fit for the log, or an empty string. An empty
// text element has no first child, so the search simply goes on to the next sibling.
std::string StreamErrorTextForLog(xmpp_node* error) {
    for (xmpp_node* c = error ? xmpp_first_tag_child(error) : nullptr; c; c = xmpp_next_tag_sibling(c)) {
        const char* ns = xmpp_get_attrib(c, "xmlns");
        const char* name = xmpp_node_name(c);
        if (ns && name && strcmp(ns, kStreamsNamespace) == 0 && strcmp(name, "text") == 0) {
            xmpp_node* t = xmpp_first_child(c);
            if (t && xmpp_node_type(t) == XMPP_KIND_TEXT) return LogSafeText(xmpp_node_text(t));
        }
    }
    return std::string();
}

// ---- NodeRef ----------------------------------------------------------------------

NodeRef& NodeRef::operator=(const NodeRef& o) {
    if (this != &o) {
        // The new holder is counted before the old one is released. If both references already
        // share a holder with count 2, it goes to 3 and back to 2, and the node is never near
        // deletion in between.
        if (o.holder_) ++o.holder_->count;
        Release();
        holder_ = o.holder_;
    }
    return *this;
}

// Takes ownership of the node. A node already held by a reference must be shared by copying that
// reference: a second Set would make a separate holder with its own count, and both would delete
// the node. A null node still gets a holder, which Get reports and Release handles.
void NodeRef::Set(xmpp_node* node) {
    Release();
    holder_ = new Holder{node, 1};
}

// Null comes back both for a reference that was never set and for one set to null, so callers have
// to check the result.
xmpp_node* NodeRef::Get() const {
    if (!holder_ || !holder_->node) {
        printf("NodeRef: WARNING: derefenreicing a null node\n");
        return nullptr;
    }
    return holder_->node;
}

// The last reference to go deletes the node and the holder. Clearing holder_ at the end makes a
// repeated Release do nothing.
void NodeRef::Release() {
    if (!holder_) return;
    if (--holder_->count <= 0) {
        if (holder_->count < 0)
            printf("NodeRef: WARNING: refcount is below zero, somehting is wrong withthe autodeleter code\n");
        if (holder_->node) xmpp_node_delete(holder_->node);
        delete holder_;
    }
    holder_ = nullptr;
}

// ---- default handler ------------------------------------------------------------------

static const char* Or(const char* s) { return s ? s : "(null)"; }

// What a sender wrote reaches the terminal: safe, and on one line.
static std::string Shown(const char* s) { return LogSafeText(Or(s)); }

void EmptyJabberEventHandler::OnMessage(xmpp_packet_info*, const char* body, const char* jid) {
    printf("message from %s: %s\n", Shown(jid).c_str(), Shown(body).c_str());
}
void EmptyJabberEventHandler::OnErrorMessage(xmpp_packet_info*, const char* body, const char* jid,
                                             const char* conditions) {
    printf("error message from %s: error '%s' (msg body:%s)\n", Shown(jid).c_str(), Shown(conditions).c_str(),
           Shown(body).c_str());
}
void EmptyJabberEventHandler::OnPresence(xmpp_packet_info*, const char* jid, int show, const char* status) {
    printf("presence from %s, status %d (status msg=%s)\n", Shown(jid).c_str(), show, Shown(status).c_str());
}
void EmptyJabberEventHandler::OnLoginSuccess(const char*) { printf("Login success\n"); }

// ---- session ------------------------------------------------------------------------

namespace {
// Copies the library's buffer into a string so that it can be freed here at once. Null becomes an
// empty string, which keeps the hand-built stanzas well formed: a missing id turns into id=''.
std::string Escaped(const char* s) {
    if (!s) return std::string();
    char* e = xmpp_escape(s, strlen(s));
    std::string r = e ? e : "";
    xmpp_mem_free(e);
    return r;
}

// Null equals nothing, not even another null, so attributes and names that may be missing can be
// compared without a check first.
bool Eq(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

// A presence's priority, -128 to 127; none or anything else counts as 0.
int PresencePriority(xmpp_node* presence) {
    // Examples: "5" and " 5 " give 5, while "5x", "200" and an empty text give 0.
    const char* text = xmpp_find_child_text(presence, "priority");
    if (!text) return 0;
    char* end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    // strtol reports overflow only through errno, which is why errno is cleared before the call;
    // end == text means that there were no digits at all.
    if (errno || end == text || v < -128 || v > 127) return 0;
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
    if (*end) return 0;
    return static_cast<int>(v);
}
}  // namespace

XmppSession::XmppSession(const char* jid, bool tlsRequired, IJabberEventHandler* handler,
                         const char* clientName, const char* clientVersion)
    : configuredJid_(jid ? jid : ""),
      tlsRequired_(tlsRequired),
      handler_(handler),
      clientName_(clientName ? clientName : ""),
      clientVersion_(clientVersion ? clientVersion : "") {
    // The stream keeps this pointer and passes it back to NodeHook, so the session object must
    // stay at its address for as long as the stream exists.
    stream_ = xmpp_stream_of(xmpp_stream_create("jabber:client", this, &XmppSession::NodeHook));
    // The JID lives in a pool of its own: the parser's pool is cleared on reconnects.
    xmpp_node* holder = xmpp_node_new("jid");
    // jid_ is allocated in this node's pool, so it is valid only while jidHolder_ holds the node.
    jidHolder_.Set(holder);
    jid_ = xmpp_jid_parse(xmpp_node_pool(holder), configuredJid_.c_str());
}

XmppSession::~XmppSession() {
    if (stream_) xmpp_stream_destroy(stream_);
}

// Only stores the settings; they are read at the next Connect, and a running connection is not
// touched.
void XmppSession::SetProxy(const char* host, int port, bool tlsToProxy) {
    useProxy_ = true;
    proxyHost_ = host ? host : "";
    proxyPort_ = port;
    proxyTls_ = tlsToProxy;
}

void XmppSession::ClearProxy() { useProxy_ = false; }

// The domain part of the JID, or an empty string, never null. It is the default host for Connect
// and the name the stream header is addressed to.
const char* XmppSession::Server() const { return jid_ && jid_->server ? jid_->server : ""; }

int XmppSession::Connect(const char* host, int port, const char* password, bool directTls) {
    // Kept as a member because SASL starts later, in LoginStep, when the server's features arrive
    // during a Receive.
    password_ = password ? password : "";
    if (!host || !*host) host = Server();
    state_ = LOGINSTATE_CONNECTING;
    // The host to dial and the JID's domain go in separately, since the chat server may run on a
    // machine whose name differs from the domain.
    int r = useProxy_ ? xmpp_stream_connect_via_proxy(stream_, proxyHost_.c_str(), proxyPort_, host, port,
                                                      Server(), proxyTls_, directTls)
                      : xmpp_stream_connect(stream_, host, port, Server(), directTls);
    // Success means only that the transport is up. The log-in itself still has to be driven by
    // calls to Receive.
    state_ = r == 0 ? LOGINSTATE_CONNECTED : LOGINSTATE_DISCONNECTED;
    return r;
}

// The closing tag is a courtesy to the server: it is sent only while the stream is up, and its
// result is ignored because the connection is dropped either way.
int XmppSession::Disconnect() {
    if (state_ > LOGINSTATE_CONNECTING && xmpp_stream_is_connected(stream_))
        xmpp_stream_send_raw(stream_, "</stream:stream>");
    xmpp_stream_disconnect(stream_);
    state_ = LOGINSTATE_DISCONNECTED;
    return 0;
}

// Log-in steps, answers to requests and the handler's callbacks all run inside this call, on the
// caller's thread.
int XmppSession::Receive(int waitSeconds) { return xmpp_stream_recv(stream_, waitSeconds); }

int XmppSession::SendNode(xmpp_node* node) {
    // SendNode owns the node from here on and frees it on return whether or not the send worked,
    // so callers must not use it afterwards. A null node becomes XMPP_NET_NOMEM, which lets
    // callers pass the result of an xmpp_make_ function straight in.
    NodeRef ref(node);
    if (!node) return XMPP_NET_NOMEM;
    return xmpp_stream_send_node(stream_, node);
}

int XmppSession::SendRaw(const char* text) { return xmpp_stream_send_raw(stream_, text); }

int XmppSession::SendPing() {
    // To the address the server bound: it may have chosen another resource than ours.
    const std::string& to = boundJid_.empty() ? configuredJid_ : boundJid_;
    // A message to ourselves that comes back shows that both directions of the stream work. Its
    // body is empty, so HandleMessage passes it to OnChatMessage with a null text, and the handler
    // has to look for the pingmsg element.
    std::string s = "<message type='chat' to='" + Escaped(to.c_str()) + "'><body/><pingmsg xmlns='" +
                    kKeepaliveNamespace + "' /></message>";
    return SendRaw(s.c_str());
}

void XmppSession::SetLogHook(xmpp_log_hook hook) { xmpp_stream_set_log_hook(stream_, hook); }

int XmppSession::SendPresenceNow() {
    xmpp_node* n = xmpp_make_presence(show_, status_.empty() ? nullptr : status_.c_str());
    if (!n) return XMPP_NET_NOMEM;
    char prio[8];
    // XMPP allows priorities from -128 to 127, so 300 is sent as 127. The longest result, "-128",
    // takes 5 bytes with its terminator and fits the buffer.
    snprintf(prio, sizeof prio, "%d", priority_ < -128 ? -128 : priority_ > 127 ? 127 : priority_);
    xmpp_node* p = xmpp_add_child(n, "priority");
    if (p) xmpp_add_text(p, prio, strlen(prio));
    return SendNode(n);
}

int XmppSession::SetPresence(int show, const char* status, int priority) {
    // During a log-in the call is refused and nothing is stored. Outside it, without a finished
    // log-in, the values are only kept and 0 is returned; AfterLogin sends them.
    if (state_ >= LOGINSTATE_CONNECTING && state_ <= LOGINSTATE_SESSION) return ERR_NOT_LOGGED_IN;
    show_ = show;
    status_ = status ? status : "";
    priority_ = priority;
    return state_ == LOGINSTATE_LOGGED_IN ? SendPresenceNow() : 0;
}

int XmppSession::Subscribe(const char* jid, const char* status) {
    if (!IsLoggedIn()) return ERR_NOT_LOGGED_IN;
    return SendNode(xmpp_make_subscription(XMPP_SUB_SUBSCRIBE, jid, status));
}

int XmppSession::Unsubscribe(const char* jid, const char* status) {
    if (!IsLoggedIn()) return ERR_NOT_LOGGED_IN;
    return SendNode(xmpp_make_subscription(XMPP_SUB_UNSUBSCRIBE, jid, status));
}

// Zero means that the stream took the message, not that it arrived. A refusal by the other side
// comes later as a stanza of type error, through OnErrorMessage.
int XmppSession::SendChatMessage(const char* to, const char* body) {
    if (!IsLoggedIn()) return ERR_NOT_LOGGED_IN;
    return SendNode(xmpp_make_message(XMPP_SUB_CHAT, to, body));
}

// Orders presences by how reachable the contact is, lowest first; ApplyPresence shows the resource
// with the lowest rank.
int Contact::ShowRank(int show) {
    switch (show) {
        case XMPP_PRESENCE_CHAT: return 0;
        case XMPP_PRESENCE_AVAILABLE: return 1;
        case XMPP_PRESENCE_AWAY: return 2;
        case XMPP_PRESENCE_DND: return 3;
        case XMPP_PRESENCE_XA: return 4;
        default: return 5;
    }
}

// Folds the presences of a contact's resources into one show and status and returns whether that
// visible result changed. With a desktop available at priority 5 and a phone away at priority 10,
// the desktop wins, as rank 1 beats rank 2 before priority counts. When the desktop signs off, the
// phone's away state shows and the result is true.
bool Contact::ApplyPresence(const char* resource, int newShow, const char* newStatus, int priority) {
    const bool known = presIsKnows;
    const int oldShow = show;
    const std::string oldStatus = status;
    const std::string name = resource ? resource : "";
    bool wentOffline = false;
    if (newShow != XMPP_PRESENCE_UNAVAILABLE) {
        Resource& r = resources[name];
        r.show = newShow;
        r.status = newStatus ? newStatus : "";
        r.priority = priority;
        // The running number records which resource spoke last; it decides between resources equal
        // in rank and priority.
        r.order = ++presenceCount_;
    } else if (!resource) {
        // The bare JID signing off takes every resource with it.
        wentOffline = true;
        resources.clear();
    } else if (resources.erase(name)) {
        // The contact goes offline only with its last resource; while others remain, the best of
        // them is chosen again below.
        wentOffline = resources.empty();
    } else if (known) {
        return false;  // a resource we never saw online: nothing changes
    }
    presIsKnows = true;
    if (resources.empty()) {
        show = XMPP_PRESENCE_UNAVAILABLE;
        // With no resource left, the text of the sign-off becomes the status; a sign-off without
        // text clears the old one.
        if (wentOffline || !known) status = newStatus ? newStatus : "";
    } else {
        const Resource* best = nullptr;
        for (const auto& e : resources) {
            const Resource& r = e.second;
            if (!best || ShowRank(r.show) < ShowRank(best->show) ||
                (ShowRank(r.show) == ShowRank(best->show) &&
                 (r.priority > best->priority || (r.priority == best->priority && r.order > best->order))))
                best = &r;
        }
        show = best->show;
        status = best->status;
    }
    // The first presence counts as a change even if it says unavailable, because until then the
    // contact's presence was unknown.
    return !known || show != oldShow || status != oldStatus;
}

Contact& XmppSession::GetContact(const std::string& jid) {
    for (auto& e : roster_)
        if (strcasecmp(e.second.jid.c_str(), jid.c_str()) == 0) return e.second;
    Contact& c = roster_[jid];
    c.jid = jid;
    return c;
}

int XmppSession::NodeHook(void* user, int type, xmpp_node* node) {
    // The hook owns each node it is given and frees it on return. Handlers must therefore copy any
    // stanza text they want to keep beyond the callback.
    NodeRef ref(node);
    return static_cast<XmppSession*>(user)->HandleNode(type, node);
}

int XmppSession::HandleNode(int type, xmpp_node* node) {
    switch (type) {
        case XMPP_NODE_STREAM_START:
            return 0;
        case XMPP_NODE_STANZA: {
            if (!node || state_ <= LOGINSTATE_CONNECTING) return 0;
            if (state_ == LOGINSTATE_LOGGED_IN) return Dispatch(node);
            // LoginStep may move state_ on before it fails, so the earlier state is saved for
            // OnLoginError to tell where the log-in stopped.
            int before = state_;
            int r = LoginStep(node);
            if (r) {
                handler_->OnLoginError(before, r);
                return r;
            }
            // Runs once per log-in, on the stanza that completes it; the next stanzas already take
            // the Dispatch branch above.
            if (before != LOGINSTATE_LOGGED_IN && state_ == LOGINSTATE_LOGGED_IN) return AfterLogin();
            return 0;
        }
        case XMPP_NODE_STREAM_ERROR: {
            bool conflict = false;
            for (xmpp_node* c = node ? xmpp_first_tag_child(node) : nullptr; c; c = xmpp_next_tag_sibling(c))
                if (Eq(xmpp_node_name(c), "conflict")) conflict = true;
            // A conflict means that another connection claimed the same resource. It has its own
            // callback and code so that it can be handled differently from other stream errors,
            // for instance when deciding whether to reconnect.
            if (conflict) {
                handler_->OnResourceConflict(node);
                return ERR_CONFLICT;
            }
            handler_->OnStreamError(node);
            return ERR_PROTOCOL;
        }
        case XMPP_NODE_STREAM_END:
            handler_->OnDisconnected();
            return 0;
        default:
            printf("NodeHook: Unhandled node type\n");
            return 0;
    }
}

// Takes the log-in one stanza further; 0 means to go on, anything else ends it. The states run
// CONNECTED, AUTHENTICATING, AUTHENTICATED, BINDING_RESOURCE, RESOURCE_BOUND and, if the server
// offers the step, SESSION, before LOGGED_IN. STARTTLS adds a second pass through CONNECTED.
int XmppSession::LoginStep(xmpp_node* node) {
    const char* name = xmpp_node_name(node);
    switch (state_) {
        case LOGINSTATE_CONNECTED: {
            if (!Eq(name, "stream:features")) return LOGINERR_PROTOCOL;
            int bits = xmpp_stream_feature_bits(node);
            bool secure = xmpp_stream_is_secure(stream_);
            state_ = LOGINSTATE_AUTHENTICATING;
            // If TLS is demanded but not offered, the log-in stops here, before any credentials
            // are sent.
            if (tlsRequired_ && !secure && !(bits & XMPP_FEATURE_STARTTLS)) {
                state_ = LOGINSTATE_NONE;
                return LOGINERR_NO_AUTHMETHOD;
            }
            // STARTTLS only once: an offer inside TLS would wrap the stream twice.
            if ((bits & XMPP_FEATURE_STARTTLS) && !secure) {
                // Inside TLS the stream starts afresh and the server announces its features again,
                // so the state goes back for this same case to run a second time, now with secure
                // true.
                state_ = LOGINSTATE_CONNECTED;
                return xmpp_stream_start_tls(stream_);
            }
            const char* user = jid_ && jid_->user ? jid_->user : "";
            if (bits & XMPP_FEATURE_SASL_DIGEST_MD5)
                return xmpp_stream_start_sasl(stream_, XMPP_SASL_DIGEST_MD5, user, password_.c_str());
            // PLAIN carries the password in readable form, so it is used only inside TLS or when
            // plainAllowed_ permits it. DIGEST-MD5 is preferred whenever it is offered.
            if ((bits & XMPP_FEATURE_SASL_PLAIN) && (secure || plainAllowed_))
                return xmpp_stream_start_sasl(stream_, XMPP_SASL_PLAIN, user, password_.c_str());
            state_ = LOGINSTATE_NONE;
            return LOGINERR_NO_AUTHMETHOD;
        }
        case LOGINSTATE_AUTHENTICATING:
            if (Eq(name, "success")) {
                state_ = LOGINSTATE_AUTHENTICATED;
                printf("Authentication successfull!\n");
                // SASL requires a new stream header after success; the server answers it with the
                // second set of features, handled under AUTHENTICATED.
                return xmpp_stream_send_header(stream_, Server());
            }
            state_ = LOGINSTATE_NONE;
            return Eq(name, "failure") ? LOGINERR_AUTHFAIL : LOGINERR_PROTOCOL;
        case LOGINSTATE_AUTHENTICATED: {
            if (!Eq(name, "stream:features")) {
                state_ = LOGINSTATE_NONE;
                return LOGINERR_PROTOCOL;
            }
            // The session step is deprecated (RFC 6121): only a server that
            // offers it gets it, and one marked optional may be refused.
            sessionOffered_ = sessionOptional_ = false;
            for (xmpp_node* c = xmpp_first_tag_child(node); c; c = xmpp_next_tag_sibling(c)) {
                if (!Eq(xmpp_node_name(c), "session")) continue;
                sessionOffered_ = true;
                sessionOptional_ = xmpp_find_child(c, "optional") != nullptr;
            }
            // The ids share one counter: starting from 0, the requests are bind_1, session_2 and
            // rosterquery3, or rosterquery2 when there is no session step. The answer is
            // recognised by this id.
            expectedId_ = "bind_" + std::to_string(++idCounter_);
            xmpp_node* iq = xmpp_make_bind_iq(jid_);
            if (!iq) return XMPP_NET_NOMEM;
            xmpp_set_attrib(iq, "id", expectedId_.c_str());
            state_ = LOGINSTATE_BINDING_RESOURCE;
            return SendNode(iq);
        }
        case LOGINSTATE_BINDING_RESOURCE: {
            // Nothing but the answer to our bind request is expected at this point, so any other
            // stanza ends the log-in.
            if (!Eq(xmpp_get_attrib(node, "id"), expectedId_.c_str())) return LOGINERR_PROTOCOL;
            // An error answer (or one without a JID) leaves us without the address
            // the version replies and the handler need.
            const char* jid = xmpp_find_child_text(xmpp_find_child(node, "bind"), "jid");
            if (!Eq(xmpp_get_attrib(node, "type"), "result") || !jid || !*jid) {
                if (Eq(xmpp_get_attrib(node, "type"), "error")) LogRefusal("bind", node, "the log-in ends");
                state_ = LOGINSTATE_NONE;
                return LOGINERR_PROTOCOL;
            }
            boundJid_ = jid;
            state_ = LOGINSTATE_RESOURCE_BOUND;
            // Without a session offer the bind result is the last step, and HandleNode goes
            // straight on to AfterLogin.
            if (!sessionOffered_) {
                state_ = LOGINSTATE_LOGGED_IN;
                return 0;
            }
            expectedId_ = "session_" + std::to_string(++idCounter_);
            xmpp_node* iq = xmpp_make_session_iq();
            if (!iq) return XMPP_NET_NOMEM;
            xmpp_set_attrib(iq, "id", expectedId_.c_str());
            state_ = LOGINSTATE_SESSION;
            return SendNode(iq);
        }
        // The bind step passes through this state within a single call and leaves it unless the
        // session request could not be built, so no stanza is expected here.
        case LOGINSTATE_RESOURCE_BOUND:
            return LOGINERR_INTERNAL_LOGINSTATE;
        case LOGINSTATE_SESSION: {
            const char* id = xmpp_get_attrib(node, "id");
            if (Eq(id, expectedId_.c_str()) && Eq(xmpp_get_attrib(node, "type"), "result")) {
                state_ = LOGINSTATE_LOGGED_IN;
                return 0;
            }
            if (Eq(id, expectedId_.c_str()) && Eq(xmpp_get_attrib(node, "type"), "error")) {
                if (sessionOptional_) {
                    LogRefusal("optional session", node, "logging in without it");
                    state_ = LOGINSTATE_LOGGED_IN;
                    return 0;
                }
                LogRefusal("session", node, "the log-in ends");
            }
            printf("LOGINSTATE_BINDING_RESOURCE: received node doesnt match expected id (expected: %s, received: %s)\n",
                   expectedId_.c_str(), LogSafeText(Or(id)).c_str());
            return LOGINERR_PROTOCOL;
        }
        default:
            return LOGINERR_INTERNAL_LOGINSTATE;
    }
}

void XmppSession::LogRefusal(const char* request, xmpp_node* answer, const char* outcome) {
    Logger::Instance().Log(MakeLogCode(LogLevelInfo, LogChannelApp), "XMPP: the server refused the %s request (%s); %s",
                           request, ErrorConditionsForLog(answer).c_str(), outcome);
}

// Sends the stored presence and asks for the roster, and only then reports the success; if either
// send fails, OnLoginSuccess is not called. The contacts are not there yet at that point:
// OnRosterReceived follows when the answer with rosterId_ arrives.
int XmppSession::AfterLogin() {
    int r = SendPresenceNow();
    if (r) return r;
    rosterId_ = "rosterquery" + std::to_string(++idCounter_);
    std::string q = "<iq id='" + rosterId_ + "' type='get'><query xmlns='jabber:iq:roster'/></iq>";
    r = SendRaw(q.c_str());
    if (r) return r;
    handler_->OnLoginSuccess(boundJid_.c_str());
    return 0;
}

bool XmppSession::FromOwnAccount(xmpp_packet_info* p) const {
    if (!p->from) return true;
    const char* own = jid_ ? jid_->bare : nullptr;
    const char* server = jid_ ? jid_->server : nullptr;
    return (own && p->from->bare && strcasecmp(p->from->bare, own) == 0) ||
           (server && p->from->full && strcasecmp(p->from->full, server) == 0);
}

int XmppSession::Dispatch(xmpp_node* node) {
    xmpp_packet_info* p = xmpp_packet_classify(node);
    if (!p) return 0;
    switch (p->type) {
        case XMPP_PACKET_MESSAGE: return HandleMessage(p);
        case XMPP_PACKET_PRESENCE: return HandlePresence(p);
        case XMPP_PACKET_IQ: return HandleIq(p);
        case XMPP_PACKET_SUBSCRIPTION: return HandleSubscription(p);
        default:
            printf("Don't know what do do with packet of type %d\n", p->type);
            return 0;
    }
}

int XmppSession::HandleMessage(xmpp_packet_info* p) {
    xmpp_node* body = xmpp_find_child(p->node, "body");
    // Only normal messages are dropped for lacking a body. Other types go on with a null text, as
    // they may carry their content in other elements.
    if (!body && p->subtype == XMPP_SUB_NONE) {
        printf("HandleMessagePacket: Received normal mesage packet without a body tag, ignoring\n");
        return 0;
    }
    // Messages from the server itself have no sender to show them under.
    if (!p->from || !p->from->bare) return 0;
    xmpp_node* first = body ? xmpp_first_child(body) : nullptr;
    // Only a text node directly at the start of the body counts, so the handlers must be ready for
    // null.
    const char* text = first && xmpp_node_type(first) == XMPP_KIND_TEXT ? xmpp_node_text(first) : nullptr;
    const char* jid = p->from->bare;
    switch (p->subtype) {
        case XMPP_SUB_NONE: handler_->OnMessage(p, text, jid); break;
        case XMPP_SUB_CHAT: handler_->OnChatMessage(p, text, jid); break;
        case XMPP_SUB_GROUPCHAT: handler_->OnGroupchatMessage(p, text, jid); break;
        case XMPP_SUB_HEADLINE: handler_->OnHeadlineMessage(p, text, jid); break;
        case XMPP_SUB_ERROR: {
            std::string conditions;
            xmpp_node* err = xmpp_find_child(p->node, "error");
            for (xmpp_node* c = err ? xmpp_first_tag_child(err) : nullptr; c; c = xmpp_next_tag_sibling(c))
                if (Eq(xmpp_get_attrib(c, "xmlns"), "urn:ietf:params:xml:ns:xmpp-stanzas"))
                    conditions += std::string(xmpp_node_name(c)) + " ; ";
            // Each condition is followed by a separator, as in "item-not-found ; ", and the names
            // are passed on as received, not made safe for a log.
            handler_->OnErrorMessage(p, text, jid, conditions.c_str());
            break;
        }
        default: break;
    }
    return 0;
}

int XmppSession::HandlePresence(xmpp_packet_info* p) {
    if (!p->from || !p->from->bare) return 0;
    // A sender that is not in the roster gets an entry too, so roster_ can hold contacts whose
    // inRoster was never set here.
    Contact& c = GetContact(p->from->bare);
    const int show = p->subtype == XMPP_SUB_PROBE ? 0 : p->show;
    // A presence is its resource's whole state: one without status has none.
    const char* status = xmpp_find_child_text(p->node, "status");
    // The handler hears only of changes to the combined state, and is given that state rather than
    // the stanza's. If a phone goes away while the desktop stays available, there is no callback.
    if (!c.ApplyPresence(p->from->resource, show, status, PresencePriority(p->node))) return 0;
    handler_->OnPresence(p, p->from->bare, c.show, c.status.empty() ? nullptr : c.status.c_str());
    return 0;
}

// The id is echoed so that the asker can match the answer to its request. Without a sender there
// is no to attribute, and the answer goes to our server.
int XmppSession::SendIqError(xmpp_packet_info* p) {
    std::string s = "<iq type='error'";
    if (p->from && p->from->full) s += " to='" + Escaped(p->from->full) + "'";
    s += " id='" + Escaped(p->id) +
         "'><error type='cancel'><service-unavailable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>";
    return SendRaw(s.c_str());
}

int XmppSession::HandleIq(xmpp_packet_info* p) {
    if (p->subtype == XMPP_SUB_ERROR) {
        // Refusing the first roster ends the log-in; any other error answer
        // (a contact's, a bounced reply of ours) is only the handler's to note.
        if (!rosterReceived_ && Eq(p->id, rosterId_.c_str()) && FromOwnAccount(p)) {
            LogRefusal("roster", p->node, "the log-in ends");
            handler_->OnLoginError(LOGINSTATE_LOGGED_IN, LOGINERR_PROTOCOL);
            return LOGINERR_PROTOCOL;
        }
        handler_->OnIqError(p);
        return 0;
    }
    // Only get and set requests are owed an answer; results and errors must not be answered, or
    // two sides could go on replying to each other.
    bool request = p->subtype == XMPP_SUB_GET || p->subtype == XMPP_SUB_SET;
    if (Eq(p->ns, "jabber:iq:version") && p->subtype == XMPP_SUB_GET) {
        // A version request without a sender is dropped, whereas a ping without one is answered
        // below, since servers send such pings themselves.
        if (!p->from || !p->from->full) return 0;
        std::string s = "<iq type='result' to='" + Escaped(p->from->full) + "' from='" + Escaped(boundJid_.c_str()) +
                        "' id='" + Escaped(p->id) + "'> <query xmlns='jabber:iq:version'> <name>" +
                        Escaped(clientName_.c_str()) + "</name><version>" + Escaped(clientVersion_.c_str()) +
                        "</version> <os> </os> </query> </iq>";
        return SendRaw(s.c_str());
    }
    if (Eq(p->ns, "urn:xmpp:ping") && p->subtype == XMPP_SUB_GET) {
        std::string s = "<iq type='result'";
        if (p->from && p->from->full) s += " to='" + Escaped(p->from->full) + "'";
        s += " id='" + Escaped(p->id) + "'/>";
        return SendRaw(s.c_str());
    }
    if (!Eq(p->ns, "jabber:iq:roster")) {
        int r = handler_->OnIq(p);
        // A request nobody handled still gets an answer (RFC 6120 8.2.3).
        if (r == ERR_UNHANDLED) return request ? SendIqError(p) : 0;
        return r;
    }
    // Roster stanzas count only from our own account or server: anyone else
    // could otherwise add or rename entries.
    if (!FromOwnAccount(p)) return request ? SendIqError(p) : 0;
    if (p->subtype == XMPP_SUB_RESULT) {
        if (!Eq(p->id, rosterId_.c_str())) return 0;
        if (rosterReceived_)
            printf("HandleRosterResponse: Roster has already been received for this session, something is wrong\n");
        // Set before the items are read: from here on an error with this id is an ordinary IQ
        // error and no longer ends the log-in.
        rosterReceived_ = true;
        for (xmpp_node* c = xmpp_first_tag_child(p->query); c; c = xmpp_next_tag_sibling(c)) {
            if (!Eq(xmpp_node_name(c), "item")) continue;
            int r = HandleRosterItem(c);
            // One item without a JID stops the reading, and OnRosterReceived is then not called;
            // the items before it stay in roster_.
            if (r) return r;
        }
        handler_->OnRosterReceived();
        return 0;
    }
    // Outside the first answer, a roster stanza is a push about a single contact, so only its
    // first item is read.
    xmpp_node* item = p->query ? xmpp_find_child(p->query, "item") : nullptr;
    int r = 0;
    if (!item) {
        printf("HandleRosterItemPush: 'item' tag not found in iq packet, ignoring\n");
    } else {
        printf("HandleRosterItemPush: handling roster item\n");
        r = HandleRosterItem(item);
    }
    // The push is confirmed only after the item has been applied; a failed item returns its error
    // instead.
    if (r == 0 && p->subtype == XMPP_SUB_SET) {
        std::string s = "<iq type='result' id='" + Escaped(p->id) + "'/>";
        r = SendRaw(s.c_str());
    }
    return r;
}

// Subscription values are 0 for none, 1 for asked but not yet granted and 2 for granted; subscrTo
// is our view of the contact, subscrFrom the contact's view of us. An item with subscription
// 'from' and ask 'subscribe' gives subscrTo 1 and subscrFrom 2.
int XmppSession::HandleRosterItem(xmpp_node* item) {
    const char* jid = xmpp_get_attrib(item, "jid");
    if (!jid) {
        printf("HandleRosterItem: Roster item received without a jid\n");
        return ERR_PROTOCOL;
    }
    Contact& c = GetContact(jid);
    const char* name = xmpp_get_attrib(item, "name");
    c.name = name ? name : "";
    c.inRoster = true;
    const char* sub = xmpp_get_attrib(item, "subscription");
    // Without the attribute only the name and the roster mark are updated, and the known
    // subscription values stay.
    if (!sub) return 0;
    c.subscrTo = Eq(xmpp_get_attrib(item, "ask"), "subscribe") ? 1 : 0;
    c.subscrFrom = 0;
    if (Eq(sub, "both")) {
        c.subscrTo = c.subscrFrom = 2;
    } else if (Eq(sub, "from")) {
        c.subscrFrom = 2;
    } else if (Eq(sub, "to")) {
        c.subscrTo = 2;
    } else if (Eq(sub, "remove")) {
        // The entry is searched by address because its key may differ in case from the JID in this
        // item. An unknown JID was just added by GetContact and is removed again here. The
        // reference c is dead after the erase.
        for (auto it = roster_.begin(); it != roster_.end(); ++it)
            if (&it->second == &c) {
                roster_.erase(it);
                break;
            }
    } else if (!Eq(sub, "none")) {
        printf("%s: WARNING: Unknown subscription state '%s'\n", "HandleRosterItem", LogSafeText(sub).c_str());
    }
    return 0;
}

int XmppSession::HandleSubscription(xmpp_packet_info* p) {
    if (!p->from || !p->from->bare) return 0;
    const char* jid = p->from->bare;
    const char* status = xmpp_find_child_text(p->node, "status");
    switch (p->subtype) {
        case XMPP_SUB_SUBSCRIBE: {
            bool accept = handler_->OnSubscriptionRequest(p, jid, status);
            int r = SendNode(xmpp_make_subscription(accept ? XMPP_SUB_SUBSCRIBED : XMPP_SUB_UNSUBSCRIBED, jid, ""));
            // The record changes only once the answer has gone out, so a failed send leaves the
            // old value in place.
            if (r == 0) GetContact(jid).subscrFrom = accept ? 2 : 0;
            return r;
        }
        case XMPP_SUB_SUBSCRIBED: {
            Contact& c = GetContact(jid);
            // Read before subscrTo is overwritten, as it decides below whether we ask back.
            bool already = c.subscrTo == 2;
            c.subscrTo = 2;
            handler_->OnSubscribed(p, jid, status);
            // Asking back only once: a server that confirms again would loop.
            return already ? 0 : SendNode(xmpp_make_subscription(XMPP_SUB_SUBSCRIBE, jid, ""));
        }
        case XMPP_SUB_UNSUBSCRIBE:
            // The contact has withdrawn, so the record changes whatever becomes of the
            // confirmation sent below.
            GetContact(jid).subscrFrom = 0;
            handler_->OnUnsubscribe(p, jid, status);
            return SendNode(xmpp_make_subscription(XMPP_SUB_UNSUBSCRIBED, jid, ""));
        case XMPP_SUB_UNSUBSCRIBED:
            // This ends the exchange, so nothing is sent back.
            GetContact(jid).subscrTo = 0;
            handler_->OnUnsubscribed(p, jid, status);
            return 0;
        default:
            return 0;
    }
}

}  // namespace XmppNs
