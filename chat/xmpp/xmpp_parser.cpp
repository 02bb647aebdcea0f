// Incremental SAX parser for the XMPP stream. A document may be cut anywhere:
// all state is carried between feeds. Text is handed out as pointers into the
// caller's chunk; only tag names and attribute values are copied (into one
// growing buffer addressed by offsets, so growing it never leaves a stale pointer).
#include "chat/xmpp/xmpp_xml.h"
#include "engine/text/Utf8.h"

#include <cstdio>
#include <cstring>

namespace {

enum State {
    S_TEXT = 0, S_TAG_START = 1, S_TAG_NAME = 2, S_TAG_END = 3, S_ATTR = 4, S_ATTR_NAME = 5,
    S_AFTER_VALUE = 6, S_VALUE_START = 7, S_VALUE_APOS = 8, S_VALUE_QUOT = 9, S_BLANKS = 10,
    S_ENTITY = 11, S_COMMENT_START = 12, S_COMMENT = 13, S_COMMENT_DASH = 14,
    S_COMMENT_END = 15, S_MARKUP = 16, S_DECL = 17, S_CDATA_C = 18, S_CDATA_D = 19,
    S_CDATA_A = 20, S_CDATA_T = 21, S_CDATA_A2 = 22, S_CDATA_OPEN = 23, S_SECTION = 24,
    S_ONE_BRACKET = 25, S_TWO_BRACKETS = 26, S_PI = 27,
    S_VALUE_ENTITY = 28,  // an entity inside an attribute value
};

const size_t kNone = static_cast<size_t>(-1);

bool IsBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

struct xmpp_parser {
    xmpp_pool* pool;
    void* user;
    xmpp_tag_hook tag_hook;
    xmpp_text_hook text_hook;
    xmpp_delete_hook delete_hook;

    char* buf;
    size_t used;
    size_t capacity;

    int state;
    int resume;
    size_t name_start;  // offset of the tag name, kNone before it starts
    int tag_type;

    size_t attr_capacity;  // in pairs
    size_t attr_count;     // entries used (names and values)
    size_t* attr_offsets;
    char** attr_ptrs;
    int value_state;       // S_VALUE_APOS or S_VALUE_QUOT while in an entity

    char entity[12];  // a name, or '#' with the digits after any leading zeros
    int entity_len;
    bool entity_zeros;  // leading zeros of a character reference were skipped

    unsigned long bytes;
    unsigned long lines;

    int utf8_need;  // bytes still expected in the sequence
    int utf8_lo, utf8_hi;  // allowed range of the next continuation byte

    unsigned generation;  // grows on every clear, so a feed notices one from a hook
    char error[96];
};

xmpp_parser* xmpp_parser_new(xmpp_pool* pool, void* user, xmpp_tag_hook tag_hook,
                             xmpp_text_hook text_hook, xmpp_delete_hook delete_hook) {
    xmpp_parser* p = pool ? static_cast<xmpp_parser*>(xmpp_pool_alloc(pool, sizeof(xmpp_parser)))
                          : static_cast<xmpp_parser*>(xmpp_mem_alloc(sizeof(xmpp_parser)));
    if (!p) return nullptr;
    memset(p, 0, sizeof *p);
    p->pool = pool;
    p->user = user;
    p->tag_hook = tag_hook;
    p->text_hook = text_hook;
    p->delete_hook = delete_hook;
    p->name_start = kNone;
    return p;
}

xmpp_pool* xmpp_parser_pool(xmpp_parser* p) { return p ? p->pool : nullptr; }
void* xmpp_parser_user_data(xmpp_parser* p) { return p ? p->user : nullptr; }
const char* xmpp_parser_error(xmpp_parser* p) { return p ? p->error : ""; }
unsigned long xmpp_parser_bytes(xmpp_parser* p) { return p ? p->bytes : 0; }
unsigned long xmpp_parser_lines(xmpp_parser* p) { return p ? p->lines : 0; }

namespace {

// Forgets the tag being read; its name and attributes live at the buffer start.
void ClearTag(xmpp_parser* p) {
    p->used = 0;
    p->attr_count = 0;
    p->name_start = kNone;
    p->tag_type = XMPP_TAG_OPEN;
}

void ResetState(xmpp_parser* p) {
    ClearTag(p);
    p->state = S_TEXT;
    p->resume = S_TEXT;
    p->entity_len = 0;
    p->entity_zeros = false;
    p->utf8_need = 0;
    p->bytes = 0;
    p->lines = 0;
    p->error[0] = '\0';
}

int Fail(xmpp_parser* p, const char* why) {
    snprintf(p->error, sizeof p->error, "%s at byte %lu, line %lu", why, p->bytes, p->lines + 1);
    return XMPP_NET_BADXML;
}

// Room for n more bytes in the name buffer.
int Reserve(xmpp_parser* p, size_t n) {
    if (p->capacity - p->used >= n) return 0;
    if (p->used + n > XMPP_MAX_TAG_BYTES) return Fail(p, "tag too large");
    size_t need = n - (p->capacity - p->used);
    size_t cap = p->capacity == 0 ? 128
                 : need < p->capacity ? p->capacity * 2
                                      : p->capacity + need * 6 / 5 + 1;
    if (cap < p->used + n) cap = p->used + n;
    char* nb = static_cast<char*>(xmpp_mem_alloc(cap));
    if (!nb) return XMPP_NET_NOMEM;
    if (p->used) memcpy(nb, p->buf, p->used);
    xmpp_mem_free(p->buf);
    p->buf = nb;
    p->capacity = cap;
    return 0;
}

int PutByte(xmpp_parser* p, char c) {
    if (int r = Reserve(p, 1)) return r;
    p->buf[p->used++] = c;
    return 0;
}

int PutBytes(xmpp_parser* p, const char* s, size_t n) {
    if (int r = Reserve(p, n)) return r;
    memcpy(p->buf + p->used, s, n);
    p->used += n;
    return 0;
}

// A new name/value entry starting at the buffer's end; keeps room for the final null.
int NewEntry(xmpp_parser* p) {
    if (p->attr_count + 1 > XMPP_MAX_ATTRIBUTES * 2) return Fail(p, "too many attributes");
    if (p->attr_count + 3 > p->attr_capacity * 2) {
        size_t cap = p->attr_capacity + 12;
        size_t* no = static_cast<size_t*>(xmpp_mem_alloc(cap * 2 * sizeof(size_t)));
        char** np = static_cast<char**>(xmpp_mem_alloc((cap * 2 + 1) * sizeof(char*)));
        if (!no || !np) {
            xmpp_mem_free(no);
            xmpp_mem_free(np);
            return XMPP_NET_NOMEM;
        }
        if (p->attr_count) memcpy(no, p->attr_offsets, p->attr_count * sizeof(size_t));
        xmpp_mem_free(p->attr_offsets);
        xmpp_mem_free(p->attr_ptrs);
        p->attr_offsets = no;
        p->attr_ptrs = np;
        p->attr_capacity = cap;
    }
    p->attr_offsets[p->attr_count++] = p->used;
    return 0;
}

// The character an entity name stands for, as UTF-8 into out; its length, 0 when refused.
int DecodeEntity(const char* name, int len, char* out) {
    struct Named { const char* n; char c; };
    static const Named kNamed[] = {{"amp", '&'}, {"quot", '"'}, {"apos", '\''}, {"lt", '<'}, {"gt", '>'}};
    for (const Named& e : kNamed)
        if (static_cast<int>(strlen(e.n)) == len && memcmp(e.n, name, static_cast<size_t>(len)) == 0) {
            out[0] = e.c;
            return 1;
        }
    if (len >= 1 && name[0] == '#') {
        unsigned long v = 0;
        int i = 1, base = 10;
        if (len > 1 && name[1] == 'x') { base = 16; i = 2; }
        if (i >= len) return 0;
        for (; i < len; ++i) {
            char c = name[i];
            int d = c >= '0' && c <= '9' ? c - '0'
                  : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return 0;
            v = v * static_cast<unsigned long>(base) + static_cast<unsigned long>(d);
            if (v > 0x10FFFF) return 0;
        }
        // Characters XML does not allow, and UTF-16 surrogates, are refused.
        if (v == 0 || (v < 0x20 && v != 9 && v != 10 && v != 13) || (v >= 0xD800 && v <= 0xDFFF) ||
            v == 0xFFFE || v == 0xFFFF)
            return 0;
        if (v < 0x80) { out[0] = static_cast<char>(v); return 1; }
        if (v < 0x800) {
            out[0] = static_cast<char>(0xC0 | (v >> 6));
            out[1] = static_cast<char>(0x80 | (v & 0x3F));
            return 2;
        }
        if (v < 0x10000) {
            out[0] = static_cast<char>(0xE0 | (v >> 12));
            out[1] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
            out[2] = static_cast<char>(0x80 | (v & 0x3F));
            return 3;
        }
        out[0] = static_cast<char>(0xF0 | (v >> 18));
        out[1] = static_cast<char>(0x80 | ((v >> 12) & 0x3F));
        out[2] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        out[3] = static_cast<char>(0x80 | (v & 0x3F));
        return 4;
    }
    // Any other name: a placeholder, never an expansion.
    out[0] = '?';
    return 1;
}

// RFC 3629: lead bytes C2-F4 only, no overlongs, no surrogates, nothing above U+10FFFF.
int CheckUtf8(xmpp_parser* p, unsigned char c) {
    if (p->utf8_need) {
        if (c < p->utf8_lo || c > p->utf8_hi) return Fail(p, "invalid UTF-8");
        p->utf8_lo = 0x80;
        p->utf8_hi = 0xBF;
        --p->utf8_need;
        return 0;
    }
    if (!Utf8Lead(c, &p->utf8_need, &p->utf8_lo, &p->utf8_hi)) return Fail(p, "invalid UTF-8");
    return 0;
}

// Calls the tag hook with pointers made from the offsets, then empties the tag.
int EmitTag(xmpp_parser* p) {
    char** attrs = nullptr;
    if (p->attr_count) {
        for (size_t i = 0; i < p->attr_count; ++i) p->attr_ptrs[i] = p->buf + p->attr_offsets[i];
        p->attr_ptrs[p->attr_count] = nullptr;
        attrs = p->attr_ptrs;
    }
    char* name = p->buf + p->name_start;
    int type = p->tag_type;
    p->state = S_TEXT;
    int r = p->tag_hook ? p->tag_hook(p->user, name, attrs, type) : 0;
    ClearTag(p);
    return r;
}

// Tells the owner the parsed state is gone; a feed running in a hook sees the
// new generation and returns without touching the parser again.
void DropState(xmpp_parser* p) {
    ++p->generation;
    if (p->delete_hook) p->delete_hook(p->user);
}

}  // namespace

int xmpp_parser_feed(xmpp_parser* p, const char* bytes, size_t length) {
    if (!p || !bytes) return 0;
    if (length == 0) length = strlen(bytes);
    const unsigned gen = p->generation;
    size_t text_start = (p->state == S_TEXT || p->state == S_SECTION) ? 0 : kNone;
    int r = 0;

#define DELIVER(end)                                                                  \
    do {                                                                              \
        if (text_start != kNone && (end) > text_start && p->text_hook) {              \
            r = p->text_hook(p->user, const_cast<char*>(bytes) + text_start,          \
                             (end) - text_start);                                     \
            if (p->generation != gen) return r;                                       \
            if (r) return r;                                                          \
        }                                                                             \
        text_start = kNone;                                                           \
    } while (0)
#define TEXT_PIECE(s, n)                                                              \
    do {                                                                              \
        if (p->text_hook) {                                                           \
            r = p->text_hook(p->user, const_cast<char*>(s), (n));                     \
            if (p->generation != gen) return r;                                       \
            if (r) return r;                                                          \
        }                                                                             \
    } while (0)
#define CHECK(expr)                \
    do {                           \
        r = (expr);                \
        if (r) return r;           \
    } while (0)

    size_t i = 0;
    size_t checked = kNone;
    bool multi = false;
    while (i < length) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        bool again = false;
        if (checked != i) {  // a byte examined again is not validated twice
            if (c == 0x00 || c == 0xFE || c == 0xFF) return Fail(p, "forbidden byte");
            multi = p->utf8_need > 0 || c >= 0x80;
            CHECK(CheckUtf8(p, c));
            checked = i;
        }
        // Bytes of multi-byte characters are content: they never act as markup.
        const int ch = multi ? 0x100 : c;

        switch (p->state) {
            case S_TEXT:
                if (ch == '&') {
                    DELIVER(i);
                    p->entity_len = 0;
                    p->entity_zeros = false;
                    p->state = S_ENTITY;
                } else if (ch == '<') {
                    DELIVER(i);
                    ClearTag(p);
                    p->state = S_TAG_START;
                } else if (text_start == kNone) {
                    text_start = i;
                }
                break;
            case S_TAG_START:
                if (ch == '/') {
                    p->tag_type = XMPP_TAG_CLOSE;
                    p->state = S_TAG_NAME;
                } else if (ch == '?') {
                    p->state = S_PI;
                } else if (ch == '!') {
                    p->state = S_MARKUP;
                } else if (ch == '>' || ch == '<' || ch == '=' || (ch < 0x100 && IsBlank(c))) {
                    return Fail(p, "bad tag name");
                } else {
                    p->name_start = p->used;
                    CHECK(PutByte(p, static_cast<char>(c)));
                    p->state = S_TAG_NAME;
                }
                break;
            case S_TAG_NAME:
                if (ch < 0x100 && IsBlank(c)) {
                    if (p->name_start == kNone) return Fail(p, "bad tag name");
                    CHECK(PutByte(p, '\0'));
                    p->resume = p->tag_type == XMPP_TAG_CLOSE ? S_TAG_END : S_ATTR;
                    p->state = S_BLANKS;
                } else if (ch == '/') {
                    if (p->tag_type == XMPP_TAG_CLOSE || p->name_start == kNone)
                        return Fail(p, "misplaced '/'");
                    CHECK(PutByte(p, '\0'));
                    p->tag_type = XMPP_TAG_SINGLE;
                    p->state = S_TAG_END;
                } else if (ch == '>') {
                    if (p->name_start == kNone) return Fail(p, "bad tag name");
                    CHECK(PutByte(p, '\0'));
                    p->state = S_TAG_END;
                    again = true;
                } else if (ch == '<' || ch == '=') {
                    return Fail(p, "bad tag name");
                } else {
                    if (p->name_start == kNone) p->name_start = p->used;
                    CHECK(PutByte(p, static_cast<char>(c)));
                }
                break;
            case S_TAG_END:
                if (ch != '>') return Fail(p, "expected '>'");
                r = EmitTag(p);
                if (p->generation != gen) return r;
                if (r) {
                    ++p->bytes;  // the '>' has been taken
                    return r;
                }
                break;
            case S_ATTR:
                if (ch == '/') {
                    p->tag_type = XMPP_TAG_SINGLE;
                    p->state = S_TAG_END;
                } else if (ch == '>') {
                    p->state = S_TAG_END;
                    again = true;
                } else if (ch == '=' || ch == '<' || ch == '\'' || ch == '"') {
                    return Fail(p, "bad attribute name");
                } else {
                    CHECK(NewEntry(p));
                    CHECK(PutByte(p, static_cast<char>(c)));
                    p->state = S_ATTR_NAME;
                }
                break;
            case S_ATTR_NAME:
                if (ch == '=') {
                    CHECK(PutByte(p, '\0'));
                    p->state = S_VALUE_START;
                } else if (ch == '<' || ch == '>') {
                    return Fail(p, "bad attribute name");
                } else {
                    CHECK(PutByte(p, static_cast<char>(c)));
                }
                break;
            case S_AFTER_VALUE:
                if (ch == '/') {
                    p->tag_type = XMPP_TAG_SINGLE;
                    p->state = S_TAG_END;
                } else if (ch == '>') {
                    p->state = S_TAG_END;
                    again = true;
                } else {
                    p->state = S_ATTR;
                    again = true;
                }
                break;
            case S_VALUE_START:
                if (ch == '\'' || ch == '"') {
                    CHECK(NewEntry(p));
                    p->state = ch == '\'' ? S_VALUE_APOS : S_VALUE_QUOT;
                } else {
                    return Fail(p, "expected a quote");
                }
                break;
            case S_VALUE_APOS:
            case S_VALUE_QUOT:
                if ((ch == '\'' && p->state == S_VALUE_APOS) || (ch == '"' && p->state == S_VALUE_QUOT)) {
                    CHECK(PutByte(p, '\0'));
                    p->resume = S_AFTER_VALUE;
                    p->state = S_BLANKS;
                } else if (ch == '&') {
                    p->value_state = p->state;
                    p->entity_len = 0;
                    p->entity_zeros = false;
                    p->state = S_VALUE_ENTITY;
                } else {
                    CHECK(PutByte(p, static_cast<char>(c)));
                }
                break;
            case S_BLANKS:
                if (!(ch < 0x100 && IsBlank(c))) {
                    p->state = p->resume;
                    again = true;
                }
                break;
            case S_ENTITY:
            case S_VALUE_ENTITY:
                if (ch == ';') {
                    char out[4];
                    int n = DecodeEntity(p->entity, p->entity_len, out);
                    if (n == 0) return Fail(p, "bad character reference");
                    if (p->state == S_ENTITY) {
                        p->state = S_TEXT;
                        TEXT_PIECE(out, static_cast<size_t>(n));
                    } else {
                        CHECK(PutBytes(p, out, static_cast<size_t>(n)));
                        p->state = p->value_state;
                    }
                } else {
                    if (ch >= 0x100) return Fail(p, "bad entity");
                    // A character reference may carry any number of leading zeros:
                    // they are skipped, so only the significant digits need room.
                    const bool numeric = p->entity_len > 0 && p->entity[0] == '#';
                    const int digitsAt = numeric && p->entity_len > 1 && p->entity[1] == 'x' ? 2 : 1;
                    if (numeric && c == '0' && p->entity_len == digitsAt) {
                        p->entity_zeros = true;
                        break;
                    }
                    if (numeric && c == 'x' && p->entity_zeros) return Fail(p, "bad character reference");
                    const int room = numeric || (p->entity_len == 0 && c == '#') ? 11 : 7;
                    if (p->entity_len >= room) return Fail(p, "bad entity");
                    p->entity[p->entity_len++] = static_cast<char>(c);
                }
                break;
            case S_COMMENT_START:
                if (ch != '-') return Fail(p, "bad comment");
                p->state = S_COMMENT;
                break;
            case S_COMMENT:
                if (ch == '-') p->state = S_COMMENT_DASH;
                break;
            case S_COMMENT_DASH:
                p->state = ch == '-' ? S_COMMENT_END : S_COMMENT;
                break;
            case S_COMMENT_END:
                if (ch != '>') return Fail(p, "'--' inside a comment");
                p->state = S_TEXT;
                break;
            case S_MARKUP:
                if (ch == '[') p->state = S_CDATA_C;
                else if (ch == '-') p->state = S_COMMENT_START;
                else {
                    p->state = S_DECL;
                    again = true;
                }
                break;
            case S_DECL:
            case S_PI:
                if (ch == '>') p->state = S_TEXT;
                break;
            case S_CDATA_C: case S_CDATA_D: case S_CDATA_A: case S_CDATA_T: case S_CDATA_A2:
            case S_CDATA_OPEN: {
                static const char kWord[] = "CDATA[";
                if (ch != kWord[p->state - S_CDATA_C]) return Fail(p, "bad CDATA section");
                p->state = p->state == S_CDATA_OPEN ? S_SECTION : p->state + 1;
                break;
            }
            case S_SECTION:
                if (ch == ']') {
                    DELIVER(i);
                    p->state = S_ONE_BRACKET;
                } else if (text_start == kNone) {
                    text_start = i;
                }
                break;
            case S_ONE_BRACKET:
                if (ch == ']') {
                    p->state = S_TWO_BRACKETS;
                } else {
                    TEXT_PIECE("]", 1);
                    text_start = i;
                    p->state = S_SECTION;
                }
                break;
            case S_TWO_BRACKETS:
                if (ch == '>') {
                    p->state = S_TEXT;
                } else if (ch == ']') {
                    TEXT_PIECE("]", 1);  // "]]]>": one bracket of content, then the end
                } else {
                    TEXT_PIECE("]]", 2);
                    text_start = i;
                    p->state = S_SECTION;
                }
                break;
            default:
                return Fail(p, "parser state");
        }
        if (!again) {
            ++p->bytes;
            if (c == '\n') ++p->lines;
            ++i;
        }
    }
    DELIVER(length);
    return XMPP_NET_OK;
#undef DELIVER
#undef TEXT_PIECE
#undef CHECK
}

void xmpp_parser_clear(xmpp_parser* p) {
    if (!p) return;
    DropState(p);
    ResetState(p);
}

void xmpp_parser_free(xmpp_parser* p) {
    if (!p) return;
    DropState(p);
    xmpp_mem_free(p->buf);
    xmpp_mem_free(p->attr_offsets);
    xmpp_mem_free(p->attr_ptrs);
    if (p->pool)
        xmpp_pool_delete(p->pool);
    else
        xmpp_mem_free(p);
}
