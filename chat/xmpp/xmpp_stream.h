// The XMPP stream: a TCP connection (direct, through an HTTP CONNECT proxy, or
// on an open socket), the stream header, one tree per received top-level
// element handed to the owner's node hook, STARTTLS on the same socket, the
// start of SASL and the answers to DIGEST-MD5 challenges.
#pragma once

#include "chat/xmpp/xmpp_io.h"
#include "chat/xmpp/xmpp_stanza.h"
#include "chat/xmpp/xmpp_xml.h"

enum {
    XMPP_NODE_STREAM_START = 0,
    XMPP_NODE_STANZA = 1,
    XMPP_NODE_STREAM_ERROR = 2,
    XMPP_NODE_STREAM_END = 3,
};

enum {
    XMPP_STREAM_FROM_FD = 1,
    XMPP_STREAM_TLS_PENDING = 2,
    XMPP_STREAM_SECURE = 4,
};

enum {
    XMPP_FEATURE_STARTTLS = 1,
    XMPP_FEATURE_SESSION = 2,
    XMPP_FEATURE_BIND = 4,
    XMPP_FEATURE_SASL_PLAIN = 8,
    XMPP_FEATURE_SASL_DIGEST_MD5 = 16,
};

enum { XMPP_SASL_PLAIN = 0, XMPP_SASL_DIGEST_MD5 = 1 };

// Limits on one received element; beyond them the stream is closed with a
// stream error and the receive gives XMPP_NET_BADXML.
enum {
    XMPP_MAX_DEPTH = 64,
    XMPP_MAX_STANZA_BYTES = 1 << 20,  // pool bytes of one element's tree
    XMPP_RECV_MAX_READS = 16,         // reads per xmpp_stream_recv (64 KiB)
};

// The hook owns every node it is given and deletes it.
typedef int (*xmpp_node_hook)(void* user, int type, xmpp_node* node);
typedef void (*xmpp_log_hook)(void* user, const char* text, int length, int direction);

struct xmpp_stream_record;

// Returns the parser of the new stream; xmpp_stream_of reaches the stream.
xmpp_parser* xmpp_stream_create(const char* name_space, void* user, xmpp_node_hook node_hook);
xmpp_stream_record* xmpp_stream_of(xmpp_parser* parser);
xmpp_parser* xmpp_stream_parser(xmpp_stream_record* stream);
// Ends the stream: closes the transport and frees everything (xmpp_parser_free).
void xmpp_stream_destroy(xmpp_stream_record* stream);

void xmpp_stream_set_log_hook(xmpp_stream_record* stream, xmpp_log_hook hook);
int xmpp_stream_connect(xmpp_stream_record* stream, const char* host, int port,
                        const char* server, int tls);
int xmpp_stream_connect_with(xmpp_stream_record* stream, const char* host, int port,
                             const char* server, const xmpp_transport_ops* ops);
// Through an HTTP CONNECT proxy reached over plain TCP; the stream's security
// is TLS with the chat server inside the tunnel (tls_in_tunnel, or STARTTLS
// later). TLS to the proxy itself (tls_to_proxy) is refused: XMPP_NET_UNSUPPORTED.
int xmpp_stream_connect_via_proxy(xmpp_stream_record* stream, const char* proxy_host,
                                  int proxy_port, const char* host, int port,
                                  const char* server, int tls_to_proxy, int tls_in_tunnel);
int xmpp_stream_attach_fd(xmpp_stream_record* stream, int fd, const char* server, int tls);
int xmpp_stream_recv(xmpp_stream_record* stream, int wait);
int xmpp_stream_send_header(xmpp_stream_record* stream, const char* server);
int xmpp_stream_send_node(xmpp_stream_record* stream, xmpp_node* node);
int xmpp_stream_send_raw(xmpp_stream_record* stream, const char* text);
void xmpp_stream_disconnect(xmpp_stream_record* stream);
int xmpp_stream_is_secure(xmpp_stream_record* stream);
int xmpp_stream_is_connected(xmpp_stream_record* stream);
int xmpp_stream_flags(xmpp_stream_record* stream);
const char* xmpp_stream_server(xmpp_stream_record* stream);
// Why TLS with the server failed since the last connect, in words for the
// user; empty when it has not failed.
const char* xmpp_stream_tls_failure(xmpp_stream_record* stream);
int xmpp_stream_start_tls(xmpp_stream_record* stream);
// PLAIN is refused (XMPP_NET_UNSUPPORTED, nothing sent) unless the stream is secure.
int xmpp_stream_start_sasl(xmpp_stream_record* stream, int mechanism, const char* user,
                           const char* password);
int xmpp_stream_feature_bits(xmpp_node* node);

// Client nonce for DIGEST-MD5 from the system's random source: 32 hex digits.
void xmpp_make_cnonce(char out[33]);
