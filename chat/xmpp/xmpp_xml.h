// The bottom of the XMPP library: result codes, a region memory pool, the XML
// node tree every stanza lives in, its serialisation, and an incremental SAX
// parser for the bytes of the stream.
#pragma once

#include <cstddef>

// Result codes shared by the whole library.
enum {
    XMPP_NET_OK = 0,
    XMPP_NET_NOMEM = 1,
    XMPP_NET_BADXML = 2,
    XMPP_TIMEOUT = 4,
    XMPP_NET_NODNS = 8,
    XMPP_NET_NOSOCK = 9,
    XMPP_NET_NOCONN = 10,
    XMPP_NET_RWERR = 11,
    XMPP_NET_UNSUPPORTED = 12,
    XMPP_NET_TLSFAIL = 13,
    XMPP_NET_DROPPED = 14,  // the server ended the stream
    XMPP_NET_PROXYFAIL = 15,
};

// Limits on what one peer can make the parser hold. Input beyond them is
// malformed for us: the parse stops with XMPP_NET_BADXML.
enum {
    XMPP_MAX_TAG_BYTES = 65536,  // a tag's names and values together
    XMPP_MAX_ATTRIBUTES = 64,    // per tag
};

// ---- memory ----------------------------------------------------------------

struct xmpp_pool;

void* xmpp_mem_alloc(size_t size);
void xmpp_mem_free(void* p);
// Allocations made through xmpp_mem_alloc since the start (for the benchmarks).
unsigned long xmpp_mem_alloc_count();

xmpp_pool* xmpp_pool_new(size_t record_capacity, size_t text_capacity);
void* xmpp_pool_alloc(xmpp_pool* pool, size_t size);
char* xmpp_pool_strdup(xmpp_pool* pool, const char* text, size_t length);
char* xmpp_pool_strcat(xmpp_pool* pool, char* old, size_t old_length, const char* added,
                       size_t added_length);
void xmpp_pool_delete(xmpp_pool* pool);
size_t xmpp_pool_total(const xmpp_pool* pool);

int xmpp_str_compare(const char* a, const char* b);
size_t xmpp_str_length(const char* text);

// ---- tree -----------------------------------------------------------------

enum { XMPP_KIND_TAG = 1, XMPP_KIND_ATTRIBUTE = 2, XMPP_KIND_TEXT = 3 };

struct xmpp_node {
    xmpp_node* next;
    xmpp_node* prev;
    xmpp_node* parent;
    int kind;
    xmpp_pool* pool;
    // tag
    xmpp_node* first_child;
    xmpp_node* last_child;
    xmpp_node* first_attr;
    xmpp_node* last_attr;
    char* name;  // tag or attribute name
    // text node: text; attribute: value
    char* value;
    size_t length;
};

xmpp_node* xmpp_node_new(const char* name);
xmpp_node* xmpp_node_new_in_pool(const char* name, xmpp_pool* pool);
xmpp_node* xmpp_add_child(xmpp_node* parent, const char* name);
xmpp_node* xmpp_add_text(xmpp_node* parent, const char* text, size_t length);
xmpp_node* xmpp_set_attrib(xmpp_node* tag, const char* name, const char* value);
void xmpp_node_delete(xmpp_node* node);

xmpp_node* xmpp_next_sibling(xmpp_node* node);
xmpp_node* xmpp_next_tag_sibling(xmpp_node* node);
xmpp_node* xmpp_parent(xmpp_node* node);
xmpp_node* xmpp_first_child(xmpp_node* node);
xmpp_node* xmpp_first_tag_child(xmpp_node* node);
xmpp_node* xmpp_find_child(xmpp_node* tag, const char* name);
char* xmpp_find_child_text(xmpp_node* tag, const char* name);
char* xmpp_get_attrib(xmpp_node* tag, const char* name);
xmpp_pool* xmpp_node_pool(xmpp_node* node);
int xmpp_node_type(xmpp_node* node);
char* xmpp_node_name(xmpp_node* node);
char* xmpp_node_text(xmpp_node* node);

// The node and its descendants as text. With a pool the text lives there,
// without one it comes from xmpp_mem_alloc and the caller frees it.
char* xmpp_node_to_string(xmpp_pool* pool, xmpp_node* node);
// Escapes the five XML characters of text into a new buffer of xmpp_mem_alloc.
char* xmpp_escape(const char* text, size_t length);

// ---- parser ---------------------------------------------------------------

enum { XMPP_TAG_OPEN = 0, XMPP_TAG_CLOSE = 1, XMPP_TAG_SINGLE = 2 };

typedef int (*xmpp_tag_hook)(void* user, char* name, char** attributes, int type);
typedef int (*xmpp_text_hook)(void* user, char* text, size_t length);
typedef void (*xmpp_delete_hook)(void* user);

struct xmpp_parser;

xmpp_parser* xmpp_parser_new(xmpp_pool* pool, void* user, xmpp_tag_hook tag_hook,
                             xmpp_text_hook text_hook, xmpp_delete_hook delete_hook);
xmpp_pool* xmpp_parser_pool(xmpp_parser* parser);
void* xmpp_parser_user_data(xmpp_parser* parser);
int xmpp_parser_feed(xmpp_parser* parser, const char* bytes, size_t length);
void xmpp_parser_clear(xmpp_parser* parser);
void xmpp_parser_free(xmpp_parser* parser);
// Why the last feed gave XMPP_NET_BADXML ("" when it did not), and where.
const char* xmpp_parser_error(xmpp_parser* parser);
unsigned long xmpp_parser_bytes(xmpp_parser* parser);
unsigned long xmpp_parser_lines(xmpp_parser* parser);
