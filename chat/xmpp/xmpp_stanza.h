// XMPP helpers on the tree: Jabber identifiers, classification of received
// elements, the stanzas the client sends, and the MD5 and Base64 the login uses.
#pragma once

#include "chat/xmpp/xmpp_xml.h"

#include <cstdint>

struct xmpp_jid {
    char* user;      // before "@", or none
    char* server;
    char* resource;  // after the first "/", or none
    char* bare;      // user@server, or the server alone
    char* full;      // the whole identifier without a leading "jabber:"
};

enum {
    XMPP_PACKET_NONE = 0,
    XMPP_PACKET_MESSAGE = 1,
    XMPP_PACKET_PRESENCE = 2,
    XMPP_PACKET_IQ = 3,
    XMPP_PACKET_SUBSCRIPTION = 4,
};

enum {
    XMPP_SUB_NONE = 0,
    XMPP_SUB_ERROR = 1,
    XMPP_SUB_CHAT = 2,
    XMPP_SUB_GROUPCHAT = 3,
    XMPP_SUB_HEADLINE = 4,
    XMPP_SUB_GET = 5,
    XMPP_SUB_SET = 6,
    XMPP_SUB_RESULT = 7,
    XMPP_SUB_SUBSCRIBE = 8,
    XMPP_SUB_SUBSCRIBED = 9,
    XMPP_SUB_UNSUBSCRIBE = 10,
    XMPP_SUB_UNSUBSCRIBED = 11,
    XMPP_SUB_PROBE = 12,
    XMPP_SUB_AVAILABLE = 13,
    XMPP_SUB_UNAVAILABLE = 14,
};

enum {
    XMPP_PRESENCE_UNAVAILABLE = 0,
    XMPP_PRESENCE_AVAILABLE = 1,
    XMPP_PRESENCE_CHAT = 2,
    XMPP_PRESENCE_AWAY = 3,
    XMPP_PRESENCE_XA = 4,
    XMPP_PRESENCE_DND = 5,
};

struct xmpp_packet_info {
    xmpp_node* node;
    xmpp_jid* from;   // none without a "from" attribute
    xmpp_node* query; // iq: first child tag with an "xmlns"
    char* ns;         // its "xmlns"
    char* id;
    int type;
    int subtype;
    int show;
};

xmpp_jid* xmpp_jid_parse(xmpp_pool* pool, const char* text);
xmpp_packet_info* xmpp_packet_classify(xmpp_node* node);

xmpp_node* xmpp_make_message(int subtype, const char* to, const char* body);
xmpp_node* xmpp_make_subscription(int subtype, const char* to, const char* status);
xmpp_node* xmpp_make_presence(int show, const char* status);
xmpp_node* xmpp_make_bind_iq(const xmpp_jid* jid);
xmpp_node* xmpp_make_session_iq();

// MD5 of RFC 1321, fed in pieces.
struct xmpp_md5_context {
    uint64_t bits;
    uint32_t state[4];
    unsigned char block[64];
    unsigned fill;
    unsigned char digest[16];
    char hex[33];
};

xmpp_md5_context* xmpp_md5_new();
void xmpp_md5_reset(xmpp_md5_context* ctx);
void xmpp_md5_hash(xmpp_md5_context* ctx, const void* bytes, size_t length, int finish);
const unsigned char* xmpp_md5_digest(xmpp_md5_context* ctx);
const char* xmpp_md5_hex(xmpp_md5_context* ctx);
void xmpp_md5_delete(xmpp_md5_context* ctx);

// Base64 of RFC 4648. Results come from xmpp_mem_alloc; the caller frees them.
char* xmpp_b64_encode(const void* bytes, long length);
// Characters outside the alphabet count as 0; the result is always zero-terminated.
// out_length, when given, receives the number of decoded bytes.
char* xmpp_b64_decode(const char* text, size_t* out_length = nullptr);

// DIGEST-MD5 (RFC 2831, qop "auth", no authorisation identity): the response
// and the rspauth the server must answer with, as 32 lower-case hex digits each.
void xmpp_digest_md5(const char* user, const char* realm, const char* password,
                     const char* nonce, const char* cnonce, const char* digest_uri,
                     char response[33], char rspauth[33]);

// The response text to a decoded DIGEST-MD5 challenge, into a new buffer of
// xmpp_mem_alloc; none when the challenge has no nonce. The realm defaults to
// the server name. rspauth (33 bytes) receives the answer to expect, when given.
char* xmpp_digest_md5_answer(const char* challenge, const char* user, const char* password,
                             const char* server, const char* cnonce, char* rspauth);
