// The XMPP stream over one of the transports.
#include "chat/xmpp/xmpp_stream.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

const char kStreamsNs[] = "http://etherx.jabber.org/streams";
const char kSaslNs[] = "urn:ietf:params:xml:ns:xmpp-sasl";
// One byte of the buffer is kept for a terminator, so a single read takes at most 4095 bytes.
const int kRecvBuffer = 4096;
// Returned by the tag hook on "proceed": the rest of the plaintext chunk is dropped.
const int kProceed = 0x50524F43;

}  // namespace

// State of one stream, kept in its own pool and handed to the parser as user data. Received bytes
// go from xmpp_stream_recv through the parser to TagHook and TextHook, which grow the tree at
// current; CloseCurrent passes a finished root to node_hook, which then owns it. A set ops means
// connected, and a set tdata makes the connecting functions refuse.
struct xmpp_stream_record {
    xmpp_parser* parser;
    xmpp_pool* pool;
    const xmpp_transport_ops* ops;
    char* ns;
    void* user;
    char* server;
    xmpp_node_hook node_hook;
    xmpp_log_hook log_hook;
    // The innermost open element, or null between stanzas. The stream:stream element itself is
    // never stored here.
    xmpp_node* current;
    char* buffer;
    void* tdata;
    int flags;
    // This and sasl_password are the caller's pointers, not copies. They are read when a challenge
    // arrives, so the strings must stay valid until the login is over.
    const char* sasl_user;
    const char* sasl_password;

    // Number of open elements from the stanza's root down to current; the root alone counts as 1.
    int depth;
    // Set while xmpp_stream_recv runs, since hooks called from there may call it again.
    bool in_recv;
    bool policy;        // the last refusal was a limit, not malformed XML
    bool digest;        // a DIGEST-MD5 exchange runs: its success must carry the server's proof
    bool proven;        // the server's proof came, and matched, in a challenge
    char rspauth[33];   // what the server must prove, empty before our response
    char tls_failure[256];  // why TLS with the server failed, for the user
};

namespace {

// A null or empty reason is replaced by a general sentence, and a longer one is cut to 255
// characters. DeleteHook leaves the text alone, so it can still be read after the disconnect.
void NoteTlsFailure(xmpp_stream_record* s, const char* why) {
    snprintf(s->tls_failure, sizeof s->tls_failure, "%s", why && *why ? why : "the TLS connection to the chat server failed");
}

// Frees an unfinished stanza. Only the innermost element is remembered, so the walk up to the root
// is needed to delete the whole tree.
void DropCurrent(xmpp_stream_record* s) {
    if (s->current) {
        xmpp_node* root = s->current;
        while (root->parent) root = root->parent;
        xmpp_node_delete(root);
        s->current = nullptr;
    }
    s->depth = 0;
}

// The log hook sees the full text, and only after a successful send; its last argument is 0 for
// sent and 1 for received data. Credentials therefore go through SendSecret.
int SendText(xmpp_stream_record* s, const char* text, size_t len) {
    if (!s->ops) return XMPP_NET_NOCONN;
    int r = s->ops->send(s->tdata, text, static_cast<int>(len));
    if (r == XMPP_NET_OK && s->log_hook) s->log_hook(s->user, text, static_cast<int>(len), 0);
    return r;
}

// Sends an element holding credentials; the log hook sees it without them.
int SendSecret(xmpp_stream_record* s, xmpp_node* node, const char* logged) {
    if (!s->ops) return XMPP_NET_NOCONN;
    char* text = xmpp_node_to_string(node->pool, node);
    if (!text) return XMPP_NET_NOMEM;
    size_t len = strlen(text);
    int r = s->ops->send(s->tdata, text, static_cast<int>(len));
    // The serialised text was made in the node's pool and is not freed here, so it is overwritten
    // as soon as it has been sent.
    memset(text, 0, len);
    if (r == XMPP_NET_OK && s->log_hook) s->log_hook(s->user, logged, static_cast<int>(strlen(logged)), 0);
    return r;
}

// Both kinds of refusal return XMPP_NET_BADXML; the flag lets xmpp_stream_recv choose between the
// policy-violation and not-well-formed errors.
int Refuse(xmpp_stream_record* s, bool policy) {
    s->policy = policy;
    return XMPP_NET_BADXML;
}

// Clearing the expected proof while digest stays set means that a success arriving after the abort
// is still refused by DigestSuccessProven.
int SendAbort(xmpp_stream_record* s) {
    static const char kAbort[] = "<abort xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>";
    s->rspauth[0] = '\0';
    s->proven = false;
    return SendText(s, kAbort, sizeof kAbort - 1);
}

// The value of key= in a decoded challenge, quoted or not, into out.
bool DirectiveValue(const char* text, const char* key, char* out, size_t size) {
    size_t klen = strlen(key);
    for (const char* p = text; (p = strstr(p, key)) != nullptr; p += klen) {
        // The key must start the text or follow a comma or blank. Otherwise a search for "nonce"
        // would stop inside "cnonce".
        if (p != text && p[-1] != ',' && p[-1] != ' ') continue;
        if (p[klen] != '=') continue;
        const char* v = p + klen + 1;
        bool quoted = *v == '"';
        if (quoted) ++v;
        size_t n = 0;
        // A quoted value runs to the closing quote and may contain commas; an unquoted one ends at
        // the comma. A value too long for out is cut but still terminated. With the 64-byte
        // buffers used here a cut value has 63 characters and cannot equal the 32 digits of a
        // proof.
        while (v[n] && (quoted ? v[n] != '"' : v[n] != ',') && n + 1 < size) {
            out[n] = v[n];
            ++n;
        }
        out[n] = '\0';
        return true;
    }
    return false;
}

// Handles both steps of DIGEST-MD5: a first challenge is answered with the computed response, a
// later one carrying rspauth is checked against the proof stored then. An abort that was sent
// returns the send result, so the refusal itself arrives later as an element from the server. The
// caller keeps the challenge node.
int AnswerChallenge(xmpp_stream_record* s, xmpp_node* challenge) {
    xmpp_node* first = challenge->first_child;
    const char* text = first && first->kind == XMPP_KIND_TEXT ? first->value : nullptr;
    if (!text || !s->sasl_user || !s->sasl_password) return SendAbort(s);
    char* decoded = xmpp_b64_decode(text);
    if (!decoded) return XMPP_NET_NOMEM;
    int r;
    if (strstr(decoded, "rspauth")) {
        // The server proves it knows the password too; a wrong proof ends the login.
        char got[64];
        // An empty s->rspauth means that no response was computed in this login, so a proof that
        // comes too early is refused rather than compared.
        if (s->rspauth[0] && DirectiveValue(decoded, "rspauth", got, sizeof got) &&
            strcmp(got, s->rspauth) == 0) {
            // The proof needs no further data from the client, but the exchange still expects a
            // reply, so an empty response is sent.
            static const char kEmpty[] = "<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>";
            s->proven = true;
            r = SendText(s, kEmpty, sizeof kEmpty - 1);
        } else {
            r = SendAbort(s);
        }
    } else {
        char cnonce[33];
        xmpp_make_cnonce(cnonce);
        const char* server = s->server ? s->server : "";
        // Besides the answer text this fills s->rspauth with the proof the server has to return;
        // the checks on later challenges and on success rest on it.
        char* answer = xmpp_digest_md5_answer(decoded, s->sasl_user, s->sasl_password, server,
                                              cnonce, s->rspauth);
        if (!answer) {
            r = SendAbort(s);
        } else {
            char* b64 = xmpp_b64_encode(answer, static_cast<long>(strlen(answer)));
            // The answer is derived from the password, so it is wiped before it is freed.
            memset(answer, 0, strlen(answer));
            xmpp_mem_free(answer);
            xmpp_node* resp = b64 ? xmpp_node_new("response") : nullptr;
            if (!resp || !xmpp_set_attrib(resp, "xmlns", kSaslNs) || !xmpp_add_text(resp, b64, 0)) {
                r = XMPP_NET_NOMEM;
            } else {
                r = SendSecret(s, resp, "<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>[SASL data redacted]</response>");
            }
            // Sending does not take over the node, so it is released here on success and on
            // failure alike.
            xmpp_node_delete(resp);
            xmpp_mem_free(b64);
        }
    }
    xmpp_mem_free(decoded);
    return r;
}

// The server's proof of a DIGEST-MD5 exchange, as a challenge before or as
// the data of <success/>: without it (or with a wrong one) the server is not
// shown to know the password, and the log-in fails as a refused one.
bool DigestSuccessProven(xmpp_stream_record* s, xmpp_node* success) {
    xmpp_node* first = success->first_child;
    const char* text = first && first->kind == XMPP_KIND_TEXT ? first->value : "";
    while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n') ++text;
    // "=" is the empty additional data (RFC 6120 6.3.10).
    if (!*text || strcmp(text, "=") == 0) return s->proven;
    char* decoded = xmpp_b64_decode(text);
    char got[64];
    // The order of the tests matters: the decoded text and the expected proof must exist before
    // got is filled and compared. Data sent with the success must match even if an earlier
    // challenge was already proven.
    bool ok = decoded && s->rspauth[0] && DirectiveValue(decoded, "rspauth", got, sizeof got) &&
              strcmp(got, s->rspauth) == 0;
    xmpp_mem_free(decoded);
    return ok;
}

// A success whose proof failed reaches the owner as the server's refusal.
int RefuseDigestSuccess(xmpp_stream_record* s, xmpp_node* success) {
    // Must run before the success node is deleted, since the text looks at its children. If proven
    // is set here, the success carried data that did not match.
    fprintf(stderr, "xmpp: DIGEST-MD5: the server's proof (rspauth) is %s\n",
            s->proven || (success->first_child && success->first_child->kind == XMPP_KIND_TEXT) ? "wrong" : "missing");
    xmpp_node_delete(success);
    s->rspauth[0] = '\0';
    s->proven = false;
    // Builds the element a server would send for a wrong password, so the owner needs no separate
    // case for a failed proof.
    xmpp_node* failure = xmpp_node_new("failure");
    if (!failure || !xmpp_set_attrib(failure, "xmlns", kSaslNs) || !xmpp_add_child(failure, "not-authorized")) {
        xmpp_node_delete(failure);
        return XMPP_NET_NOMEM;
    }
    if (!s->node_hook) {
        xmpp_node_delete(failure);
        return 0;
    }
    return s->node_hook(s->user, XMPP_NODE_STANZA, failure);
}

// The current element ends: climb one level, or hand a finished root on.
int CloseCurrent(xmpp_stream_record* s) {
    xmpp_node* n = s->current;
    // An inner element stays linked in its parent's tree, so closing it only moves current up.
    if (n->parent) {
        s->current = n->parent;
        --s->depth;
        return 0;
    }
    // Cleared before any hook runs. The hook owns the finished tree, and a disconnect from inside
    // it would otherwise delete that tree through DropCurrent.
    s->current = nullptr;
    s->depth = 0;
    // Challenges are answered here and do not reach the node hook.
    if (strcmp(n->name, "challenge") == 0) {
        int r = AnswerChallenge(s, n);
        xmpp_node_delete(n);
        return r;
    }
    const bool success = strcmp(n->name, "success") == 0;
    // Either outcome ends the exchange, so digest is cleared first. Only a success needs the
    // proof; a failure is passed on as it is. After a PLAIN login digest is false and this block
    // is skipped.
    if (s->digest && (success || strcmp(n->name, "failure") == 0)) {
        s->digest = false;
        if (success && !DigestSuccessProven(s, n)) return RefuseDigestSuccess(s, n);
        s->rspauth[0] = '\0';
        s->proven = false;
    }
    int type = strcmp(n->name, "stream:error") == 0 ? XMPP_NODE_STREAM_ERROR : XMPP_NODE_STANZA;
    if (!s->node_hook) {
        xmpp_node_delete(n);
        return 0;
    }
    // The hook takes over the node and must delete it. Its result travels back through the parser,
    // and a non-zero one ends the loop in xmpp_stream_recv.
    return s->node_hook(s->user, type, n);
}

// The array holds names and values in turn and ends with a null name: {"to", "a", nullptr} sets
// one attribute. A null array sets none, and a null value becomes an empty text.
bool CopyAttributes(xmpp_node* n, char** attrs) {
    for (char** a = attrs; a && a[0]; a += 2)
        if (!xmpp_set_attrib(n, a[0], a[1] ? a[1] : "")) return false;
    return true;
}

// Called by the parser for start, end and self-closing tags. It returns 0 to go on, kProceed to
// switch to TLS, or a code that ends the current receive call.
int TagHook(void* user, char* name, char** attrs, int type) {
    xmpp_stream_record* s = static_cast<xmpp_stream_record*>(user);
    if (type == XMPP_TAG_CLOSE) {
        // The stream's own start tag never becomes current, so its end tag arrives with nothing
        // open and is reported as the end of the stream.
        if (!s->current) {
            if (strcmp(name, "stream:stream") == 0)
                return s->node_hook ? s->node_hook(s->user, XMPP_NODE_STREAM_END, nullptr) : 0;
            return Refuse(s, false);  // an end tag that closes nothing
        }
        if (strcmp(name, s->current->name) != 0) return Refuse(s, false);
        return CloseCurrent(s);
    }
    // The answer to starttls is recognised at its start tag and only outside a stanza, before a
    // node is built. Other elements arriving in the meantime are handled as usual.
    if (!s->current && (s->flags & XMPP_STREAM_TLS_PENDING)) {
        if (strcmp(name, "proceed") == 0) return kProceed;
        if (strcmp(name, "failure") == 0) {
            s->flags &= ~XMPP_STREAM_TLS_PENDING;
            NoteTlsFailure(s, "the chat server refused to start TLS");
            return XMPP_NET_TLSFAIL;
        }
    }
    // The stream element stays open for the whole session, so it is handed over at its start tag.
    // As it does not become current, each stanza after it is a root of its own.
    if (!s->current && strcmp(name, "stream:stream") == 0) {
        xmpp_node* n = xmpp_node_new(name);
        if (!n || !CopyAttributes(n, attrs)) {
            xmpp_node_delete(n);
            return XMPP_NET_NOMEM;
        }
        if (!s->node_hook) {
            xmpp_node_delete(n);
            return 0;
        }
        return s->node_hook(s->user, XMPP_NODE_STREAM_START, n);
    }
    // Tested before the element is added, so a tree never has more than XMPP_MAX_DEPTH levels.
    if (s->depth >= XMPP_MAX_DEPTH) return Refuse(s, true);
    xmpp_node* n = s->current ? xmpp_add_child(s->current, name) : xmpp_node_new(name);
    if (!n) return XMPP_NET_NOMEM;
    if (!s->current) s->depth = 0;
    s->current = n;
    ++s->depth;
    // The node is already reachable through current, so it is not deleted on failure; DropCurrent
    // releases it together with the rest of the tree.
    if (!CopyAttributes(n, attrs)) return XMPP_NET_NOMEM;
    // The size is checked after the element has been added, so a stanza can pass the limit by one
    // step before it is refused. TextHook does the same for text.
    if (xmpp_pool_total(n->pool) > XMPP_MAX_STANZA_BYTES) return Refuse(s, true);
    // A self-closing tag has no separate end tag, so the element is finished at once.
    if (type == XMPP_TAG_SINGLE) return CloseCurrent(s);
    return 0;
}

int TextHook(void* user, char* text, size_t length) {
    xmpp_stream_record* s = static_cast<xmpp_stream_record*>(user);
    if (!s->current) return 0;  // blanks between stanzas
    if (!xmpp_add_text(s->current, text, length)) return XMPP_NET_NOMEM;
    if (xmpp_pool_total(s->current->pool) > XMPP_MAX_STANZA_BYTES) return Refuse(s, true);
    return 0;
}

// The teardown hook given to the parser. It closes the transport, drops a half-received stanza and
// resets flags and login state. The server name, buffer and tls_failure stay, so the record can be
// connected again and the failure still read.
void DeleteHook(void* user) {
    xmpp_stream_record* s = static_cast<xmpp_stream_record*>(user);
    if (s->ops && s->tdata) s->ops->close(s->tdata);
    s->ops = nullptr;
    s->tdata = nullptr;
    DropCurrent(s);
    s->flags = 0;
    s->rspauth[0] = '\0';
    s->digest = false;
    s->proven = false;
}

// Allocated from the stream's pool at the first connection and reused for later ones. Each
// connecting function calls this first, because xmpp_stream_recv reads into the buffer without
// checking it.
bool EnsureBuffer(xmpp_stream_record* s) {
    if (!s->buffer) s->buffer = static_cast<char*>(xmpp_pool_alloc(s->pool, kRecvBuffer));
    return s->buffer != nullptr;
}

// STARTTLS was granted: the plain socket goes over to TLS, checked against the server name.
int SwitchToTls(xmpp_stream_record* s) {
    s->flags &= ~XMPP_STREAM_TLS_PENDING;
    // Only a transport that can give up its socket can be upgraded, and one that is already TLS is
    // not wrapped a second time.
    if (!s->ops || !s->ops->detach || s->ops == &xmpp_transport_openssl) {
        xmpp_stream_disconnect(s);
        NoteTlsFailure(s, nullptr);
        return XMPP_NET_TLSFAIL;
    }
    int fd = s->ops->detach(s->tdata);
    // After the detach the descriptor belongs to this function. Both fields are cleared so that a
    // disconnect below does not close the old transport again.
    s->ops = nullptr;
    s->tdata = nullptr;
    if (fd < 0) {
        xmpp_stream_disconnect(s);
        return XMPP_NET_NOSOCK;
    }
    void* data = nullptr;
    int r = xmpp_transport_openssl.attach(fd, &data, s->server ? s->server : "");
    if (r != XMPP_NET_OK) {
        // On a failed attach the descriptor is still held here and has to be closed.
        close(fd);
        xmpp_stream_disconnect(s);
        if (r == XMPP_NET_TLSFAIL) NoteTlsFailure(s, io_openssl_last_failure());
        return r;
    }
    s->ops = &xmpp_transport_openssl;
    s->tdata = data;
    s->flags |= XMPP_STREAM_SECURE;
    // XMPP starts a new stream once TLS is in place, so the header goes out again, now encrypted.
    return xmpp_stream_send_header(s, s->server);
}

}  // namespace

// Returns the parser, not the record; xmpp_stream_of leads from one to the other. Record, parser
// and strings share one pool, so a failure halfway is undone by deleting that pool.
xmpp_parser* xmpp_stream_create(const char* name_space, void* user, xmpp_node_hook node_hook) {
    xmpp_pool* pool = xmpp_pool_new(256, 0);
    if (!pool) return nullptr;
    xmpp_stream_record* s =
        static_cast<xmpp_stream_record*>(xmpp_pool_alloc(pool, sizeof(xmpp_stream_record)));
    if (!s) {
        xmpp_pool_delete(pool);
        return nullptr;
    }
    memset(s, 0, sizeof *s);
    s->pool = pool;
    s->user = user;
    s->node_hook = node_hook;
    s->ns = xmpp_pool_strdup(pool, name_space ? name_space : "jabber:client", 0);
    s->parser = xmpp_parser_new(pool, s, TagHook, TextHook, DeleteHook);
    if (!s->ns || !s->parser) {
        xmpp_pool_delete(pool);
        return nullptr;
    }
    return s->parser;
}

xmpp_stream_record* xmpp_stream_of(xmpp_parser* parser) {
    return static_cast<xmpp_stream_record*>(xmpp_parser_user_data(parser));
}

xmpp_parser* xmpp_stream_parser(xmpp_stream_record* s) { return s ? s->parser : nullptr; }

// The record lives in the pool given to its parser, so s must not be used after this call.
void xmpp_stream_destroy(xmpp_stream_record* s) {
    if (s) xmpp_parser_free(s->parser);
}

void xmpp_stream_set_log_hook(xmpp_stream_record* s, xmpp_log_hook hook) {
    if (s) s->log_hook = hook;
}

int xmpp_stream_connect(xmpp_stream_record* s, const char* host, int port, const char* server,
                        int tls) {
    return xmpp_stream_connect_with(s, host, port, server ? server : host,
                                    tls ? &xmpp_transport_openssl : &xmpp_transport_plain);
}

int xmpp_stream_connect_with(xmpp_stream_record* s, const char* host, int port,
                             const char* server, const xmpp_transport_ops* ops) {
    if (!s || !ops || !ops->connect) return XMPP_NET_UNSUPPORTED;
    // A stream that still has a transport must be disconnected before it can connect again.
    if (s->tdata) return XMPP_NET_UNSUPPORTED;
    if (!EnsureBuffer(s)) return XMPP_NET_NOMEM;
    s->tls_failure[0] = '\0';
    int r = ops->connect(&s->tdata, host, port);
    if (r != XMPP_NET_OK) {
        // Cleared so that a later attempt is not refused as already connected.
        s->tdata = nullptr;
        if (r == XMPP_NET_TLSFAIL && ops == &xmpp_transport_openssl) NoteTlsFailure(s, io_openssl_last_failure());
        return r;
    }
    s->ops = ops;
    if (ops == &xmpp_transport_openssl) s->flags |= XMPP_STREAM_SECURE;
    // If sending the header fails, the transport stays attached and the caller has to disconnect
    // before trying again.
    return xmpp_stream_send_header(s, server ? server : host);
}

// Opens a tunnel with an HTTP CONNECT request over a plain connection, then takes the socket out
// of that transport and attaches the one meant for the chat server. The stream's own ops and tdata
// are set only after the attach, so earlier failures leave it unconnected.
int xmpp_stream_connect_via_proxy(xmpp_stream_record* s, const char* proxy_host, int proxy_port,
                                  const char* host, int port, const char* server,
                                  int tls_to_proxy, int tls_in_tunnel) {
    if (!s || !host) return XMPP_NET_UNSUPPORTED;
    if (s->tdata) return XMPP_NET_UNSUPPORTED;
    // A TLS link to the proxy ends at the proxy: it proves nothing about the
    // chat server, and STARTTLS inside it would need TLS inside TLS. Refused.
    if (tls_to_proxy) return XMPP_NET_UNSUPPORTED;
    if (!server) server = host;
    if (!EnsureBuffer(s)) return XMPP_NET_NOMEM;
    s->tls_failure[0] = '\0';
    const xmpp_transport_ops* pops = &xmpp_transport_plain;
    void* pd = nullptr;
    int r = pops->connect(&pd, proxy_host, proxy_port);
    if (r != XMPP_NET_OK) return r;
    char buf[2046];
    // For host "chat.example.org" and port 5222 the first line is "CONNECT chat.example.org:5222
    // HTTP/1.0".
    int len = snprintf(buf, sizeof buf, "CONNECT %s:%i HTTP/1.0\r\nHost: %s:%i\r\n\r\n", host, port,
                       host, port);
    // snprintf returns the length it needed, so a result of 2046 or more means the request was cut
    // and must not be sent.
    if (len <= 0 || len >= static_cast<int>(sizeof buf)) {
        pops->close(pd);
        return XMPP_NET_PROXYFAIL;
    }
    r = pops->send(pd, buf, len);
    if (r != XMPP_NET_OK) {
        pops->close(pd);
        return r;
    }
    size_t got = 0;
    bool headerEnd = false;
    while (!headerEnd) {
        // One byte is reserved for the terminator, so a reply header that does not end within 2045
        // bytes fails.
        if (got >= sizeof buf - 1) break;
        int n = pops->recv(pd, buf + got, static_cast<int>(sizeof buf - 1 - got), 1);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        // The buffer still holds the request, which itself ends in a blank line. Without this
        // terminator strstr could find that one instead of the reply's.
        buf[got] = '\0';
        if (got >= 5 && strstr(buf, "\r\n\r\n")) headerEnd = true;
    }
    // HTTP/1.1 proxies answer with their own version: both open the tunnel.
    bool ok = headerEnd && (strncmp(buf, "HTTP/1.0 200", 12) == 0 || strncmp(buf, "HTTP/1.1 200", 12) == 0) &&
              (buf[12] == ' ' || buf[12] == '\r');
    // The status must be followed by a blank or a carriage return, so "HTTP/1.0 2001" does not
    // pass as 200.
    if (!ok) {
        pops->close(pd);
        return XMPP_NET_PROXYFAIL;
    }
    int fd = pops->detach(pd);
    const xmpp_transport_ops* tops = tls_in_tunnel ? &xmpp_transport_openssl : &xmpp_transport_plain;
    void* td = nullptr;
    // The name passed on is the chat server's, not the proxy's, as the TLS session runs through
    // the tunnel to the chat server.
    r = tops->attach(fd, &td, server);
    if (r != XMPP_NET_OK) {
        if (fd >= 0) close(fd);
        if (r == XMPP_NET_TLSFAIL && tls_in_tunnel) NoteTlsFailure(s, io_openssl_last_failure());
        return r;
    }
    s->ops = tops;
    s->tdata = td;
    if (tls_in_tunnel) s->flags |= XMPP_STREAM_SECURE;
    return xmpp_stream_send_header(s, server);
}

// Takes over a connected socket. Unlike the connecting functions it sends no stream header, so the
// caller does that with xmpp_stream_send_header. On failure the descriptor is not closed here.
int xmpp_stream_attach_fd(xmpp_stream_record* s, int fd, const char* server, int tls) {
    if (!s) return XMPP_NET_UNSUPPORTED;
    if (s->tdata) return XMPP_NET_UNSUPPORTED;
    if (!EnsureBuffer(s)) return XMPP_NET_NOMEM;
    const xmpp_transport_ops* ops = tls ? &xmpp_transport_openssl : &xmpp_transport_plain;
    s->tls_failure[0] = '\0';
    int r = ops->attach(fd, &s->tdata, server);
    if (r != XMPP_NET_OK) {
        s->tdata = nullptr;
        if (r == XMPP_NET_TLSFAIL && tls) NoteTlsFailure(s, io_openssl_last_failure());
        return r;
    }
    s->ops = ops;
    s->flags |= XMPP_STREAM_FROM_FD;
    if (tls) s->flags |= XMPP_STREAM_SECURE;
    // Remembered so that xmpp_stream_send_header can be called without a name. The comparison
    // avoids another pool copy of the same text.
    if (server && (!s->server || strcmp(s->server, server) != 0))
        s->server = xmpp_pool_strdup(s->pool, server, 0);
    return XMPP_NET_OK;
}

// Reads and parses what has arrived and calls the hooks from inside. XMPP_TIMEOUT is the normal
// result: no more data for now, or the read limit was reached.
int xmpp_stream_recv(xmpp_stream_record* s, int wait) {
    if (!s) return XMPP_NET_NOCONN;
    if (s->in_recv) return XMPP_TIMEOUT;  // a hook polling again reads nothing
    if (!s->ops) return XMPP_NET_NOCONN;
    // The record is used again after the hooks return, so a hook may disconnect the stream but
    // must not destroy it. Later exits leave by break, so that the flag is cleared at the end.
    s->in_recv = true;
    int result = XMPP_TIMEOUT;
    // Only the first read waits; the others take what is already there. The limit keeps a steady
    // flow of data from holding the caller here.
    for (int reads = 0; reads < XMPP_RECV_MAX_READS; ++reads) {
        int n = s->ops->recv(s->tdata, s->buffer, kRecvBuffer - 1, reads == 0 ? wait : 0);
        if (n < 0) {
            result = XMPP_NET_RWERR;
            break;
        }
        if (n == 0) break;
        s->buffer[n] = '\0';
        if (s->log_hook) s->log_hook(s->user, s->buffer, n, 1);
        // Reset before each chunk, so that the flag tells only about a refusal in this one.
        s->policy = false;
        int r = xmpp_parser_feed(s->parser, s->buffer, static_cast<size_t>(n));
        // Must come before the error checks, since kProceed is non-zero and would otherwise be
        // returned to the caller as a failure.
        if (r == kProceed) {
            // Whatever followed "<proceed/>" in plaintext is dropped unparsed.
            r = SwitchToTls(s);
            if (r != XMPP_NET_OK) {
                result = r;
                break;
            }
            continue;
        }
        if (r == XMPP_NET_BADXML) {
            const char* why = xmpp_parser_error(s->parser);
            // Limits enforced by the parser itself show only in its message, so these texts and
            // the lengths 13 and 19 must match the wording of xmpp_parser_error.
            bool policy = s->policy || strncmp(why, "tag too large", 13) == 0 ||
                          strncmp(why, "too many attributes", 19) == 0;
            fprintf(stderr, "xmpp: closing the stream: %s\n",
                    why[0] ? why : policy ? "element over the limits" : "malformed element");
            const char* text = policy
                ? "<stream:error><policy-violation xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error></stream:stream>"
                : "<stream:error><not-well-formed xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error></stream:stream>";
            // Sent before the disconnect, which takes the transport away. The result is ignored
            // because the stream closes either way.
            SendText(s, text, strlen(text));
            xmpp_stream_disconnect(s);
            result = XMPP_NET_BADXML;
            break;
        }
        if (r != 0) {
            result = r;
            break;
        }
        // A hook may have disconnected the stream while the chunk was parsed; another round would
        // then call through a null ops.
        if (!s->ops) {
            result = XMPP_NET_NOCONN;
            break;
        }
    }
    s->in_recv = false;
    return result;
}

// Sends the opening tag of a stream, at the start and again after a restart. Without a server
// argument the remembered name is used. Namespace and server are escaped first, because both stand
// inside quoted attributes.
int xmpp_stream_send_header(xmpp_stream_record* s, const char* server) {
    if (!s) return XMPP_NET_NOCONN;
    if (!s->ops) return XMPP_NET_NOCONN;
    if (!server) server = s->server ? s->server : "";
    char* ns = xmpp_escape(s->ns, 0);
    char* to = xmpp_escape(server, 0);
    int r = XMPP_NET_NOMEM;
    if (ns && to) {
        static const char kFormat[] =
            "<?xml version='1.0'?><stream:stream xmlns:stream='%s' xmlns='%s' to='%s' version='1.0'>";
        // The first snprintf only measures; the buffer then gets one byte more for the terminator.
        int n = snprintf(nullptr, 0, kFormat, kStreamsNs, ns, to);
        char* text = n > 0 ? static_cast<char*>(xmpp_mem_alloc(static_cast<size_t>(n) + 1)) : nullptr;
        if (text) {
            snprintf(text, static_cast<size_t>(n) + 1, kFormat, kStreamsNs, ns, to);
            r = SendText(s, text, static_cast<size_t>(n));
            xmpp_mem_free(text);
        }
    }
    xmpp_mem_free(ns);
    xmpp_mem_free(to);
    // The name is remembered only once the header is out, and copied only when it differs, so
    // restarts do not fill the pool.
    if (r == XMPP_NET_OK && (!s->server || strcmp(s->server, server) != 0)) {
        char* copy = xmpp_pool_strdup(s->pool, server, 0);
        if (copy || !*server) s->server = copy ? copy : s->server;
    }
    return r;
}

// The caller keeps the node. A null node gives XMPP_NET_NOMEM, so the result of a stanza maker can
// be passed straight in and its failure shows up here.
int xmpp_stream_send_node(xmpp_stream_record* s, xmpp_node* node) {
    if (!s) return XMPP_NET_NOCONN;
    if (!s->ops) return XMPP_NET_NOCONN;
    if (!node) return XMPP_NET_NOMEM;
    char* text = xmpp_node_to_string(node->pool, node);
    if (!text) return XMPP_NET_NOMEM;
    return SendText(s, text, strlen(text));
}

int xmpp_stream_send_raw(xmpp_stream_record* s, const char* text) {
    if (!s) return XMPP_NET_NOCONN;
    if (!text) return XMPP_NET_OK;
    return SendText(s, text, strlen(text));
}

// Clears the parser but keeps it and the record, so the same stream can connect again.
void xmpp_stream_disconnect(xmpp_stream_record* s) {
    if (s) xmpp_parser_clear(s->parser);
}

int xmpp_stream_is_secure(xmpp_stream_record* s) {
    return s && (s->ops == &xmpp_transport_openssl || (s->flags & XMPP_STREAM_SECURE));
}

int xmpp_stream_is_connected(xmpp_stream_record* s) { return s && s->ops != nullptr; }
int xmpp_stream_flags(xmpp_stream_record* s) { return s ? s->flags : 0; }
const char* xmpp_stream_server(xmpp_stream_record* s) { return s ? s->server : nullptr; }
const char* xmpp_stream_tls_failure(xmpp_stream_record* s) { return s ? s->tls_failure : ""; }

// Only sends the request. The switch happens later in xmpp_stream_recv, when "proceed" arrives
// while the pending flag is set.
int xmpp_stream_start_tls(xmpp_stream_record* s) {
    if (!s) return XMPP_NET_NOCONN;
    if (xmpp_stream_is_secure(s)) return XMPP_NET_UNSUPPORTED;  // never TLS inside TLS
    static const char kStartTls[] = "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>";
    int r = SendText(s, kStartTls, sizeof kStartTls - 1);
    if (r == XMPP_NET_OK) s->flags |= XMPP_STREAM_TLS_PENDING;
    return r;
}

// Starts the login and returns once the first element is sent; the outcome comes through the node
// hook. PLAIN sends the credentials at once and only over TLS, DIGEST-MD5 waits for the server's
// challenge.
int xmpp_stream_start_sasl(xmpp_stream_record* s, int mechanism, const char* user,
                           const char* password) {
    if (!s) return XMPP_NET_NOCONN;
    if (mechanism != XMPP_SASL_PLAIN && mechanism != XMPP_SASL_DIGEST_MD5) return XMPP_NET_UNSUPPORTED;
    if (!s->ops) return XMPP_NET_NOCONN;
    if (!user) user = "";
    if (!password) password = "";
    // Clears what an earlier attempt left, so that an old proof cannot count for this login.
    s->rspauth[0] = '\0';
    s->proven = false;
    s->digest = false;
    xmpp_node* auth = xmpp_node_new("auth");
    if (!auth || !xmpp_set_attrib(auth, "xmlns", kSaslNs)) {
        xmpp_node_delete(auth);
        return XMPP_NET_NOMEM;
    }
    int r;
    if (mechanism == XMPP_SASL_DIGEST_MD5) {
        s->sasl_user = user;
        s->sasl_password = password;
        r = xmpp_set_attrib(auth, "mechanism", "DIGEST-MD5") ? xmpp_stream_send_node(s, auth) : XMPP_NET_NOMEM;
        s->digest = r == XMPP_NET_OK;
    } else if (!xmpp_stream_is_secure(s)) {
        // The password in PLAIN is readable by anyone on the path.
        r = XMPP_NET_UNSUPPORTED;
    } else {
        // PLAIN joins an empty authorisation identity, user and password with zero bytes. For
        // "ann" and "secret" that is 3 + 6 + 2 = 11 bytes: a zero, "ann", a zero, "secret". The
        // length is passed to the encoder, as the zeros would end a string early.
        size_t ul = strlen(user), pl = strlen(password);
        char* raw = static_cast<char*>(xmpp_mem_alloc(ul + pl + 2));
        char* b64 = nullptr;
        if (raw) {
            raw[0] = '\0';
            memcpy(raw + 1, user, ul);
            raw[1 + ul] = '\0';
            memcpy(raw + 2 + ul, password, pl);
            b64 = xmpp_b64_encode(raw, static_cast<long>(ul + pl + 2));
            memset(raw, 0, ul + pl + 2);
            xmpp_mem_free(raw);
        }
        if (!b64 || !xmpp_set_attrib(auth, "mechanism", "PLAIN") || !xmpp_add_text(auth, b64, 0))
            r = XMPP_NET_NOMEM;
        else
            r = SendSecret(s, auth, "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>[SASL data redacted]</auth>");
        if (b64) {
            // Base64 is only an encoding, so this copy reveals the password as much as raw does
            // and is wiped too.
            memset(b64, 0, strlen(b64));
            xmpp_mem_free(b64);
        }
    }
    xmpp_node_delete(auth);
    return r;
}

// Turns the server's feature list into XMPP_FEATURE_ bits. Another element, or a list without
// known entries, gives 0; unknown features and mechanisms are skipped.
int xmpp_stream_feature_bits(xmpp_node* node) {
    if (!node || node->kind != XMPP_KIND_TAG || strcmp(node->name, "stream:features") != 0) return 0;
    int bits = 0;
    for (xmpp_node* c = node->first_child; c; c = c->next) {
        if (c->kind != XMPP_KIND_TAG) continue;
        if (strcmp(c->name, "starttls") == 0) bits |= XMPP_FEATURE_STARTTLS;
        else if (strcmp(c->name, "session") == 0) bits |= XMPP_FEATURE_SESSION;
        else if (strcmp(c->name, "bind") == 0) bits |= XMPP_FEATURE_BIND;
        else if (strcmp(c->name, "mechanisms") == 0) {
            for (xmpp_node* m = c->first_child; m; m = m->next) {
                if (m->kind != XMPP_KIND_TAG || strcmp(m->name, "mechanism") != 0) continue;
                const char* t = m->first_child && m->first_child->kind == XMPP_KIND_TEXT ? m->first_child->value : "";
                if (strcmp(t, "PLAIN") == 0) bits |= XMPP_FEATURE_SASL_PLAIN;
                else if (strcmp(t, "DIGEST-MD5") == 0) bits |= XMPP_FEATURE_SASL_DIGEST_MD5;
            }
        }
    }
    return bits;
}

// Fills out with 32 lower-case hex digits from 16 random bytes, plus a terminator.
void xmpp_make_cnonce(char out[33]) {
    unsigned char r[16];
    size_t got = 0;
    while (got < sizeof r) {
        // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from
        // what it has.
        ssize_t n = getrandom(r + got, sizeof r - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    // Each step writes two digits and a terminator that the next step overwrites; the last one
    // lands in out[32]. The padding keeps small bytes at two digits, so 10 becomes "0a".
    for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", r[i]);
}
