// Region pool, node tree and serialisation.
#include "chat/xmpp/xmpp_xml.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Relaxed order is enough here: the number stands alone and orders no other memory between
// threads.
std::atomic<unsigned long> gAllocCount{0};

// Records hold pointers and sizes: keep them 8-byte aligned on LP64.
const size_t kAlign = 8;

size_t RoundUp(size_t n, size_t a) { return (n + a - 1) / a * a; }

// Header of one region; its capacity bytes follow directly in the same allocation. Space is handed
// out by moving used forward and is never given back singly, so used stays at or below capacity.
struct Block {
    Block* next;
    size_t capacity;
    size_t used;
    long last_text;  // offset of the last text started here, -1 when none
};

// Rounding the header up keeps the first data byte as aligned as the block itself; on LP64 the
// four 8-byte fields make 32.
const size_t kHeader = (sizeof(Block) + kAlign - 1) / kAlign * kAlign;

char* Data(Block* b) { return reinterpret_cast<char*>(b) + kHeader; }

}  // namespace

// Records and texts grow in separate chains: records stay aligned, texts are packed without gaps.
// Nodes made between two text pieces therefore don't move the text fill mark, which lets
// xmpp_pool_strcat extend in place.
struct xmpp_pool {
    Block* records;
    Block* texts;
    size_t total;
};

// A zero size asks for one byte, so null means failure only. The count goes up before malloc and
// so includes failed attempts.
void* xmpp_mem_alloc(size_t size) {
    gAllocCount.fetch_add(1, std::memory_order_relaxed);
    return malloc(size ? size : 1);
}

void xmpp_mem_free(void* p) { free(p); }

unsigned long xmpp_mem_alloc_count() { return gAllocCount.load(std::memory_order_relaxed); }

// One allocation holds the pool record and the first block of both chains, so a small tree costs a
// single malloc. Capacities below 32 are raised to 32. Null when memory runs out.
xmpp_pool* xmpp_pool_new(size_t record_capacity, size_t text_capacity) {
    size_t rc = RoundUp(record_capacity < 32 ? 32 : record_capacity, kAlign);
    size_t tc = RoundUp(text_capacity < 32 ? 32 : text_capacity, 4);
    size_t head = RoundUp(sizeof(xmpp_pool), kAlign);
    size_t size = head + kHeader + rc + kHeader + tc;
    char* mem = static_cast<char*>(xmpp_mem_alloc(size));
    if (!mem) return nullptr;
    xmpp_pool* pool = reinterpret_cast<xmpp_pool*>(mem);
    Block* r = reinterpret_cast<Block*>(mem + head);
    Block* t = reinterpret_cast<Block*>(mem + head + kHeader + rc);
    *r = Block{nullptr, rc, 0, -1};
    *t = Block{nullptr, tc, 0, -1};
    pool->records = r;
    pool->texts = t;
    // Includes the headers; Room adds each later block the same way.
    pool->total = size;
    return pool;
}

size_t xmpp_pool_total(const xmpp_pool* pool) { return pool ? pool->total : 0; }

namespace {

// First block of the chain with room for n bytes, or a new one at its end.
Block* Room(xmpp_pool* pool, Block* first, size_t n) {
    Block* last = first;
    for (Block* b = first; b; b = b->next) {
        if (b->capacity - b->used >= n) return b;
        last = b;
    }
    // Each new block doubles the last one, unless the request is larger: after a 256-byte block a
    // request for 100 gets 512, one for 700 gets exactly 700. The first test keeps the doubling
    // from overflowing.
    size_t cap = last->capacity > SIZE_MAX / 4 ? n : last->capacity * 2;
    if (cap < n) cap = n;
    if (cap > SIZE_MAX - kHeader) return nullptr;
    Block* b = static_cast<Block*>(xmpp_mem_alloc(kHeader + cap));
    if (!b) return nullptr;
    *b = Block{nullptr, cap, 0, -1};
    last->next = b;
    pool->total += kHeader + cap;
    return b;
}

// The embedded block lies inside the pool's own allocation, so it must not be freed by itself.
// next is read first because the free destroys it.
void FreeChain(Block* b, Block* embedded) {
    while (b) {
        Block* next = b->next;
        if (b != embedded) xmpp_mem_free(b);
        b = next;
    }
}

}  // namespace

void* xmpp_pool_alloc(xmpp_pool* pool, size_t size) {
    if (!pool || size > SIZE_MAX / 2) return nullptr;
    // Rounding every request keeps used a multiple of 8, and with it the address of the next
    // record.
    size_t n = RoundUp(size ? size : 1, kAlign);
    Block* b = Room(pool, pool->records, n);
    if (!b) return nullptr;
    void* p = Data(b) + b->used;
    b->used += n;
    return p;
}

// Length 0 means the text is terminated and gets measured; any other length copies exactly that
// many bytes, so the source then needs no terminator.
char* xmpp_pool_strdup(xmpp_pool* pool, const char* text, size_t length) {
    if (!pool || !text) return nullptr;
    if (length == 0) length = strlen(text);
    if (length > SIZE_MAX / 2) return nullptr;
    Block* b = Room(pool, pool->texts, length + 1);
    if (!b) return nullptr;
    char* p = Data(b) + b->used;
    memcpy(p, text, length);
    p[length] = '\0';
    // Marks this text as the newest in its block, the only one xmpp_pool_strcat may grow where it
    // stands.
    b->last_text = static_cast<long>(b->used);
    b->used += length + 1;
    return p;
}

// Gives the joined text, which may be at a new address, so the caller must store the result. On
// failure it gives null and old stays intact. A length of 0 means measure, as in xmpp_pool_strdup.
char* xmpp_pool_strcat(xmpp_pool* pool, char* old, size_t old_length, const char* added,
                       size_t added_length) {
    if (!pool || !added) return old;
    if (!old) return xmpp_pool_strdup(pool, added, added_length);
    if (old_length == 0) old_length = strlen(old);
    if (added_length == 0) added_length = strlen(added);
    if (added_length == 0) return old;
    if (old_length > SIZE_MAX / 4 || added_length > SIZE_MAX / 4) return nullptr;
    // In place when old is the newest text of its block and ends at its fill mark.
    for (Block* b = pool->texts; b; b = b->next) {
        char* d = Data(b);
        if (b->last_text >= 0 && d + b->last_text == old &&
            static_cast<size_t>(b->last_text) + old_length + 1 == b->used) {
            // The old terminator is overwritten, so only the added bytes need room. With "ab" at
            // offset 0, used is 3; adding "cd" writes from offset 2 and leaves used at 5.
            if (b->capacity - b->used >= added_length) {
                memcpy(old + old_length, added, added_length);
                old[old_length + added_length] = '\0';
                b->used += added_length;
                return old;
            }
            // The text lies in this block but can't grow here, so it is copied below. The old
            // bytes stay in the pool until it is deleted.
            break;
        }
    }
    size_t n = old_length + added_length;
    Block* b = Room(pool, pool->texts, n + 1);
    if (!b) return nullptr;
    char* p = Data(b) + b->used;
    memcpy(p, old, old_length);
    memcpy(p + old_length, added, added_length);
    p[n] = '\0';
    b->last_text = static_cast<long>(b->used);
    b->used += n + 1;
    return p;
}

// The first blocks are part of the pool's allocation, so the chains are released before the pool
// itself. Every node and text taken from the pool ends here.
void xmpp_pool_delete(xmpp_pool* pool) {
    if (!pool) return;
    Block* firstRecords = pool->records;
    Block* firstTexts = pool->texts;
    FreeChain(firstRecords, firstRecords);
    FreeChain(firstTexts, firstTexts);
    xmpp_mem_free(pool);
}

// A null on either side, or on both, counts as different.
int xmpp_str_compare(const char* a, const char* b) {
    if (!a || !b) return -1;
    return strcmp(a, b);
}

size_t xmpp_str_length(const char* text) { return text ? strlen(text) : 0; }

// ---- tree -----------------------------------------------------------------

namespace {

// The zeroed record has null links and length 0, which AppendChild and the tree walks rely on. It
// belongs to the pool and is never freed alone.
xmpp_node* NewNode(xmpp_pool* pool, int kind) {
    xmpp_node* n = static_cast<xmpp_node*>(xmpp_pool_alloc(pool, sizeof(xmpp_node)));
    if (!n) return nullptr;
    memset(n, 0, sizeof *n);
    n->kind = kind;
    n->pool = pool;
    return n;
}

// Expects a child that is not linked yet: its next is left as it is and must be null, as NewNode
// makes it.
void AppendChild(xmpp_node* parent, xmpp_node* child) {
    child->parent = parent;
    child->prev = parent->last_child;
    if (parent->last_child)
        parent->last_child->next = child;
    else
        parent->first_child = child;
    parent->last_child = child;
}

bool IsTag(const xmpp_node* n) { return n && n->kind == XMPP_KIND_TAG; }

}  // namespace

// The name is copied, so the caller's string may go away. The tag is not linked to a parent.
xmpp_node* xmpp_node_new_in_pool(const char* name, xmpp_pool* pool) {
    if (!name || !pool) return nullptr;
    xmpp_node* n = NewNode(pool, XMPP_KIND_TAG);
    if (!n) return nullptr;
    n->name = xmpp_pool_strdup(pool, name, 0);
    return n->name ? n : nullptr;
}

xmpp_node* xmpp_node_new(const char* name) {
    if (!name) return nullptr;
    // On LP64 a node takes 96 bytes, so 240 holds two of them; a third opens a 480-byte block.
    xmpp_pool* pool = xmpp_pool_new(240, 256);
    if (!pool) return nullptr;
    xmpp_node* n = xmpp_node_new_in_pool(name, pool);
    // Without a node nothing else would hold the pool, so it is released here.
    if (!n) xmpp_pool_delete(pool);
    return n;
}

// The child shares its parent's pool and so lives exactly as long as the whole tree.
xmpp_node* xmpp_add_child(xmpp_node* parent, const char* name) {
    if (!IsTag(parent)) return nullptr;
    xmpp_node* n = xmpp_node_new_in_pool(name, parent->pool);
    if (!n) return nullptr;
    AppendChild(parent, n);
    return n;
}

// Text added right after text joins the existing node: "He" and then "llo" give one node of length
// 5. Readers that look at a single text child thus see the whole run, however it was split.
xmpp_node* xmpp_add_text(xmpp_node* parent, const char* text, size_t length) {
    if (!IsTag(parent) || !text) return nullptr;
    if (length == 0) length = strlen(text);
    xmpp_node* last = parent->last_child;
    if (last && last->kind == XMPP_KIND_TEXT) {
        char* joined = xmpp_pool_strcat(parent->pool, last->value, last->length, text, length);
        // The node is changed only after the join worked, so a failure leaves its text and length
        // as they were.
        if (!joined) return nullptr;
        last->value = joined;
        last->length += length;
        return last;
    }
    xmpp_node* n = NewNode(parent->pool, XMPP_KIND_TEXT);
    if (!n) return nullptr;
    // An empty text still makes a node: the tag then writes start and end tags.
    n->value = length ? xmpp_pool_strdup(parent->pool, text, length)
                      : xmpp_pool_strdup(parent->pool, "", 0);
    if (!n->value) return nullptr;
    n->length = length;
    AppendChild(parent, n);
    return n;
}

// Sets, replaces or, with a null value, removes an attribute. Replacing keeps its place in the
// list and so in the output. Removal also returns null, so null alone doesn't tell a failure.
xmpp_node* xmpp_set_attrib(xmpp_node* tag, const char* name, const char* value) {
    if (!IsTag(tag) || !name) return nullptr;
    xmpp_node* a = tag->first_attr;
    while (a && strcmp(a->name, name) != 0) a = a->next;
    if (!a) {
        if (!value) return nullptr;
        a = NewNode(tag->pool, XMPP_KIND_ATTRIBUTE);
        if (!a) return nullptr;
        a->name = xmpp_pool_strdup(tag->pool, name, 0);
        if (!a->name) return nullptr;
        a->parent = tag;
        a->prev = tag->last_attr;
        if (tag->last_attr)
            tag->last_attr->next = a;
        else
            tag->first_attr = a;
        tag->last_attr = a;
    } else if (!value) {
        // Only the links change; the record and its strings remain in the pool until the tree is
        // deleted.
        if (a->prev) a->prev->next = a->next; else tag->first_attr = a->next;
        if (a->next) a->next->prev = a->prev; else tag->last_attr = a->prev;
        return nullptr;
    }
    size_t len = strlen(value);
    char* v = len ? xmpp_pool_strdup(tag->pool, value, len) : xmpp_pool_strdup(tag->pool, "", 0);
    // An attribute that already had a value keeps it when the copy fails.
    if (!v) return nullptr;
    a->value = v;
    a->length = len;
    return a;
}

// Frees the pool and with it the whole tree, whichever of its nodes is given. Don't call it for a
// child that should merely be dropped, nor for a second node of the same tree.
void xmpp_node_delete(xmpp_node* node) {
    if (node) xmpp_pool_delete(node->pool);
}

xmpp_node* xmpp_next_sibling(xmpp_node* node) { return node ? node->next : nullptr; }

xmpp_node* xmpp_next_tag_sibling(xmpp_node* node) {
    if (!node) return nullptr;
    for (xmpp_node* n = node->next; n; n = n->next)
        if (n->kind == XMPP_KIND_TAG) return n;
    return nullptr;
}

xmpp_node* xmpp_parent(xmpp_node* node) { return node ? node->parent : nullptr; }

xmpp_node* xmpp_first_child(xmpp_node* node) { return IsTag(node) ? node->first_child : nullptr; }

// Passes over text nodes, such as whitespace between elements.
xmpp_node* xmpp_first_tag_child(xmpp_node* node) {
    if (!IsTag(node)) return nullptr;
    for (xmpp_node* n = node->first_child; n; n = n->next)
        if (n->kind == XMPP_KIND_TAG) return n;
    return nullptr;
}

// Looks at direct children only and gives the first match; names are compared exactly, including
// case.
xmpp_node* xmpp_find_child(xmpp_node* tag, const char* name) {
    if (!IsTag(tag) || !name) return nullptr;
    for (xmpp_node* n = tag->first_child; n; n = n->next)
        if (n->kind == XMPP_KIND_TAG && strcmp(n->name, name) == 0) return n;
    return nullptr;
}

// Only the very first child counts: text that follows a nested tag is not found. The result points
// into the tree and dies with its pool.
char* xmpp_find_child_text(xmpp_node* tag, const char* name) {
    xmpp_node* c = xmpp_find_child(tag, name);
    if (c && c->first_child && c->first_child->kind == XMPP_KIND_TEXT) return c->first_child->value;
    return nullptr;
}

// Gives the tree's own string, not a copy; replacing the attribute later leaves this pointer on
// the old value.
char* xmpp_get_attrib(xmpp_node* tag, const char* name) {
    if (!IsTag(tag) || !name) return nullptr;
    for (xmpp_node* a = tag->first_attr; a; a = a->next)
        if (strcmp(a->name, name) == 0) return a->value;
    return nullptr;
}

xmpp_pool* xmpp_node_pool(xmpp_node* node) { return node ? node->pool : nullptr; }
// 0 stands for no node, as the kinds start at 1.
int xmpp_node_type(xmpp_node* node) { return node ? node->kind : 0; }

// For a text node this is the text itself, since such nodes have no name.
char* xmpp_node_name(xmpp_node* node) {
    if (!node) return nullptr;
    return node->kind == XMPP_KIND_TEXT ? node->value : node->name;
}

char* xmpp_node_text(xmpp_node* node) {
    if (!node || node->kind == XMPP_KIND_TAG) return nullptr;
    return node->value;
}

// ---- serialisation ----------------------------------------------------------

namespace {

// Measures (out == nullptr) or writes the escaped form; returns its length.
size_t Escape(char* out, const char* s, size_t n) {
    size_t len = 0;
    for (size_t i = 0; i < n; ++i) {
        const char* rep = nullptr;
        switch (s[i]) {
            case '&': rep = "&amp;"; break;
            case '\'': rep = "&apos;"; break;
            case '"': rep = "&quot;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            default: break;
        }
        // Both passes count the replacement's length: the three bytes of "a&b" come to 7, as the
        // ampersand alone becomes five.
        if (rep) {
            size_t r = strlen(rep);
            if (out) memcpy(out + len, rep, r);
            len += r;
        } else {
            if (out) out[len] = s[i];
            ++len;
        }
    }
    return len;
}

// Returns n even when nothing is written, so measuring and writing advance alike.
size_t Put(char* out, size_t at, const char* s, size_t n) {
    if (out) memcpy(out + at, s, n);
    return n;
}

// Document order without recursion: deep trees cannot exhaust the stack.
size_t Write(char* out, xmpp_node* root) {
    size_t len = 0;
    xmpp_node* n = root;
    while (n) {
        if (n->kind == XMPP_KIND_TEXT) {
            len += Escape(out ? out + len : nullptr, n->value, n->length);
        } else {
            size_t nl = strlen(n->name);
            len += Put(out, len, "<", 1);
            len += Put(out, len, n->name, nl);
            for (xmpp_node* a = n->first_attr; a; a = a->next) {
                len += Put(out, len, " ", 1);
                len += Put(out, len, a->name, strlen(a->name));
                len += Put(out, len, "='", 2);
                len += Escape(out ? out + len : nullptr, a->value, a->length);
                len += Put(out, len, "'", 1);
            }
            if (n->first_child) {
                len += Put(out, len, ">", 1);
                n = n->first_child;
                // The end tag is still owed; the climb below writes it once the last child is
                // done.
                continue;
            }
            len += Put(out, len, "/>", 2);
        }
        // Climb to the next node, closing finished tags on the way.
        while (n != root && !n->next) {
            // The node had no next sibling, so its parent is complete and gets its end tag. For
            // tag a holding b holding a text, the text's turn closes b, then a, and stops at the
            // root.
            n = n->parent;
            len += Put(out, len, "</", 2);
            len += Put(out, len, n->name, strlen(n->name));
            len += Put(out, len, ">", 1);
        }
        // The root's own siblings are not followed, so a subtree prints alone.
        n = n == root ? nullptr : n->next;
    }
    return len;
}

}  // namespace

char* xmpp_node_to_string(xmpp_pool* pool, xmpp_node* node) {
    if (!node) return nullptr;
    // A single text or attribute comes back raw, without escaping; only tags go through Write.
    if (node->kind == XMPP_KIND_TEXT || node->kind == XMPP_KIND_ATTRIBUTE) {
        size_t n = node->length;
        char* out = pool ? static_cast<char*>(xmpp_pool_alloc(pool, n + 1))
                         : static_cast<char*>(xmpp_mem_alloc(n + 1));
        if (!out) return nullptr;
        memcpy(out, node->value, n);
        out[n] = '\0';
        return out;
    }
    // The first pass measures, the second fills a buffer of exactly that size, so the tree must
    // not change in between.
    size_t n = Write(nullptr, node);
    char* out = pool ? static_cast<char*>(xmpp_pool_alloc(pool, n + 1))
                     : static_cast<char*>(xmpp_mem_alloc(n + 1));
    if (!out) return nullptr;
    Write(out, node);
    out[n] = '\0';
    return out;
}

// Null text is treated as empty and gives an empty string, so a null result means memory ran out.
// The caller releases the buffer with xmpp_mem_free.
char* xmpp_escape(const char* text, size_t length) {
    if (!text) text = "";
    if (length == 0) length = strlen(text);
    size_t n = Escape(nullptr, text, length);
    char* out = static_cast<char*>(xmpp_mem_alloc(n + 1));
    if (!out) return nullptr;
    Escape(out, text, length);
    out[n] = '\0';
    return out;
}
