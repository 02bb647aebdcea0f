// JIDs, packet classification and the stanza makers.
#include "chat/xmpp/xmpp_stanza.h"

#include <cstring>

xmpp_jid* xmpp_jid_parse(xmpp_pool* pool, const char* text) {
    if (!pool || !text) return nullptr;
    if (strncmp(text, "jabber:", 7) == 0) text += 7;
    xmpp_jid* j = static_cast<xmpp_jid*>(xmpp_pool_alloc(pool, sizeof(xmpp_jid)));
    if (!j) return nullptr;
    memset(j, 0, sizeof *j);
    size_t len = strlen(text);
    j->full = len ? xmpp_pool_strdup(pool, text, len) : xmpp_pool_strdup(pool, "", 0);
    if (!j->full) return nullptr;
    const char* slash = strchr(j->full, '/');
    if (slash) {
        size_t n = static_cast<size_t>(slash - j->full);
        // Length 0 is what this function passes to copy a whole string, as for the resource below,
        // so an empty front part such as in "/x" needs its own branch instead of a zero length.
        j->bare = n ? xmpp_pool_strdup(pool, j->full, n) : xmpp_pool_strdup(pool, "", 0);
        j->resource = slash[1] ? xmpp_pool_strdup(pool, slash + 1, 0) : xmpp_pool_strdup(pool, "", 0);
        if (!j->bare || !j->resource) return nullptr;
    } else {
        // Without a resource, bare is the same string as full and not a copy, so writing through
        // one changes the other. The server shares bare in the same way when there is no "@".
        j->bare = j->full;
    }
    // The search runs on bare, so an "@" in the resource does not count: "example.org/a@b" has no
    // user.
    const char* at = strchr(j->bare, '@');
    if (at) {
        size_t n = static_cast<size_t>(at - j->bare);
        j->user = n ? xmpp_pool_strdup(pool, j->bare, n) : xmpp_pool_strdup(pool, "", 0);
        j->server = at[1] ? xmpp_pool_strdup(pool, at + 1, 0) : xmpp_pool_strdup(pool, "", 0);
        if (!j->user || !j->server) return nullptr;
    } else {
        j->server = j->bare;
    }
    return j;
}

namespace {

struct Code { const char* text; int value; };

// The comparison is exact and case-sensitive. A missing attribute and an unknown text both give
// the fallback, so callers cannot tell them apart.
int Lookup(const Code* table, size_t n, const char* text, int otherwise) {
    if (!text) return otherwise;
    for (size_t i = 0; i < n; ++i)
        if (strcmp(table[i].text, text) == 0) return table[i].value;
    return otherwise;
}

// The entry count comes from sizeof, so table must be a real array; a pointer would give a wrong
// count.
#define LOOKUP(table, text, otherwise) Lookup(table, sizeof table / sizeof table[0], text, otherwise)

const Code kMessageTypes[] = {{"chat", XMPP_SUB_CHAT}, {"groupchat", XMPP_SUB_GROUPCHAT},
                              {"headline", XMPP_SUB_HEADLINE}, {"error", XMPP_SUB_ERROR}};
const Code kIqTypes[] = {{"get", XMPP_SUB_GET}, {"set", XMPP_SUB_SET},
                         {"result", XMPP_SUB_RESULT}, {"error", XMPP_SUB_ERROR}};
const Code kSubscriptionTypes[] = {{"subscribe", XMPP_SUB_SUBSCRIBE},
                                   {"subscribed", XMPP_SUB_SUBSCRIBED},
                                   {"unsubscribe", XMPP_SUB_UNSUBSCRIBE},
                                   {"unsubscribed", XMPP_SUB_UNSUBSCRIBED},
                                   {"error", XMPP_SUB_ERROR}};
const Code kShows[] = {{"chat", XMPP_PRESENCE_CHAT}, {"away", XMPP_PRESENCE_AWAY},
                       {"xa", XMPP_PRESENCE_XA}, {"dnd", XMPP_PRESENCE_DND}};

}  // namespace

// Sorts a received element by its tag name and "type" attribute. The result is allocated in the
// node's own pool, so it must not outlive the node. Elements other than message, presence and iq
// still get a result, with type XMPP_PACKET_NONE from the memset.
xmpp_packet_info* xmpp_packet_classify(xmpp_node* node) {
    if (!node || node->kind != XMPP_KIND_TAG) return nullptr;
    xmpp_packet_info* info =
        static_cast<xmpp_packet_info*>(xmpp_pool_alloc(node->pool, sizeof(xmpp_packet_info)));
    if (!info) return nullptr;
    memset(info, 0, sizeof *info);
    info->node = node;
    info->from = xmpp_jid_parse(node->pool, xmpp_get_attrib(node, "from"));
    info->id = xmpp_get_attrib(node, "id");
    const char* type = xmpp_get_attrib(node, "type");
    const char* name = node->name;
    if (strcmp(name, "message") == 0) {
        info->type = XMPP_PACKET_MESSAGE;
        info->subtype = LOOKUP(kMessageTypes, type, XMPP_SUB_NONE);
    } else if (strcmp(name, "presence") == 0) {
        info->type = XMPP_PACKET_PRESENCE;
        // Presence starts as unavailable, and only the branch without a "type" attribute raises
        // it. Probes and subscription packets therefore keep XMPP_PRESENCE_UNAVAILABLE.
        info->show = XMPP_PRESENCE_UNAVAILABLE;
        if (!type) {
            info->subtype = XMPP_SUB_AVAILABLE;
            // A missing or unknown show text counts as plain available.
            info->show = LOOKUP(kShows, xmpp_find_child_text(node, "show"), XMPP_PRESENCE_AVAILABLE);
        } else if (strcmp(type, "unavailable") == 0) {
            info->subtype = XMPP_SUB_UNAVAILABLE;
        } else if (strcmp(type, "probe") == 0) {
            info->subtype = XMPP_SUB_PROBE;
        } else {
            // Any other type makes this a subscription packet, including "error" (XMPP_SUB_ERROR)
            // and unknown texts (XMPP_SUB_NONE).
            info->type = XMPP_PACKET_SUBSCRIPTION;
            info->subtype = LOOKUP(kSubscriptionTypes, type, XMPP_SUB_NONE);
        }
    } else if (strcmp(name, "iq") == 0) {
        info->type = XMPP_PACKET_IQ;
        info->subtype = LOOKUP(kIqTypes, type, XMPP_SUB_NONE);
        // Child tags without an "xmlns" are passed over, so query and ns are either both set or
        // both null.
        for (xmpp_node* c = node->first_child; c; c = c->next) {
            if (c->kind != XMPP_KIND_TAG) continue;
            if (char* ns = xmpp_get_attrib(c, "xmlns")) {
                info->query = c;
                info->ns = ns;
                break;
            }
        }
    }
    return info;
}

namespace {

bool AddTextChild(xmpp_node* parent, const char* name, const char* text) {
    xmpp_node* c = xmpp_add_child(parent, name);
    // An empty text still gives the child a text node, so it is written with start and end tag.
    return c && xmpp_add_text(c, text, strlen(text)) != nullptr;
}

// Lets the makers drop a half-built stanza and return null in one statement, so a caller gets a
// complete tree or nothing.
xmpp_node* Fail(xmpp_node* n) {
    xmpp_node_delete(n);
    return nullptr;
}

}  // namespace

// The caller owns the returned tree. A subtype other than chat, groupchat or headline leaves out
// the "type" attribute, and a null to or body is left out as well.
xmpp_node* xmpp_make_message(int subtype, const char* to, const char* body) {
    xmpp_node* n = xmpp_node_new("message");
    if (!n) return nullptr;
    const char* type = subtype == XMPP_SUB_CHAT ? "chat"
                       : subtype == XMPP_SUB_GROUPCHAT ? "groupchat"
                       : subtype == XMPP_SUB_HEADLINE ? "headline" : nullptr;
    if (type && !xmpp_set_attrib(n, "type", type)) return Fail(n);
    if (to && !xmpp_set_attrib(n, "to", to)) return Fail(n);
    if (body && !AddTextChild(n, "body", body)) return Fail(n);
    return n;
}

// Expects one of the five subtypes tested below. Any other value leaves out "type", and
// xmpp_packet_classify reads a presence without a type as available.
xmpp_node* xmpp_make_subscription(int subtype, const char* to, const char* status) {
    xmpp_node* n = xmpp_node_new("presence");
    if (!n) return nullptr;
    const char* type = subtype == XMPP_SUB_SUBSCRIBE ? "subscribe"
                       : subtype == XMPP_SUB_SUBSCRIBED ? "subscribed"
                       : subtype == XMPP_SUB_UNSUBSCRIBE ? "unsubscribe"
                       : subtype == XMPP_SUB_UNSUBSCRIBED ? "unsubscribed"
                       : subtype == XMPP_SUB_PROBE ? "probe" : nullptr;
    if (type && !xmpp_set_attrib(n, "type", type)) return Fail(n);
    if (to && !xmpp_set_attrib(n, "to", to)) return Fail(n);
    if (status && !AddTextChild(n, "status", status)) return Fail(n);
    return n;
}

xmpp_node* xmpp_make_presence(int show, const char* status) {
    xmpp_node* n = xmpp_node_new("presence");
    if (!n) return nullptr;
    // Indexed by the XMPP_PRESENCE_ values, so the order must follow that enum: 4 is
    // XMPP_PRESENCE_XA and gives "xa". The range check below keeps the two null entries from being
    // used.
    static const char* const kShowText[] = {nullptr, nullptr, "chat", "away", "xa", "dnd"};
    if (show == XMPP_PRESENCE_UNAVAILABLE) {
        if (!xmpp_set_attrib(n, "type", "unavailable")) return Fail(n);
    } else if (show >= XMPP_PRESENCE_CHAT && show <= XMPP_PRESENCE_DND) {
        if (!AddTextChild(n, "show", kShowText[show])) return Fail(n);
    }
    if (status && !AddTextChild(n, "status", status)) return Fail(n);
    return n;
}

// Asks the server to bind a resource to the connection. The pointer bind is assigned inside the
// condition, and the short circuit keeps it from being used before it is set.
xmpp_node* xmpp_make_bind_iq(const xmpp_jid* jid) {
    xmpp_node* n = xmpp_node_new("iq");
    if (!n) return nullptr;
    xmpp_node* bind;
    if (!xmpp_set_attrib(n, "type", "set") || !(bind = xmpp_add_child(n, "bind")) ||
        !xmpp_set_attrib(bind, "xmlns", "urn:ietf:params:xml:ns:xmpp-bind"))
        return Fail(n);
    // With no resource, or an empty one, the request names none and the server chooses it.
    if (jid && jid->resource && jid->resource[0] && !AddTextChild(bind, "resource", jid->resource))
        return Fail(n);
    return n;
}

xmpp_node* xmpp_make_session_iq() {
    xmpp_node* n = xmpp_node_new("iq");
    if (!n) return nullptr;
    xmpp_node* s;
    if (!xmpp_set_attrib(n, "type", "set") || !(s = xmpp_add_child(n, "session")) ||
        !xmpp_set_attrib(s, "xmlns", "urn:ietf:params:xml:ns:xmpp-session"))
        return Fail(n);
    return n;
}
