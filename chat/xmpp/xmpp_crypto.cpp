// MD5 (RFC 1321), Base64 (RFC 4648) and the DIGEST-MD5 response (RFC 2831).
#include "chat/xmpp/xmpp_stanza.h"

#include <cstdio>
#include <cstring>

namespace {

// Hashes byte streams with MD5, converts between bytes and Base64 text, and builds a client's
// answer to a DIGEST-MD5 challenge on top of the hash. A context is reset, fed piece by piece and
// finished once; its digest and hex then hold the result, and another hash needs a reset first.
// xmpp_digest_md5_answer picks nonce and realm out of a challenge in plain text and has
// xmpp_digest_md5 chain the hashes; it neither decodes nor encodes Base64 itself. Returned strings
// come from xmpp_mem_alloc and belong to the caller.
uint32_t Rotl(uint32_t x, unsigned s) { return (x << s) | (x >> (32 - s)); }

const uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
const unsigned kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                         5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                         4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                         6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Mixes one 64-byte block into st. The words are assembled low byte first whatever the machine's
// own byte order, so bytes 01 02 00 00 become 0x201, and b needs no alignment.
void Transform(uint32_t st[4], const unsigned char* b) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = static_cast<uint32_t>(b[i * 4]) | (static_cast<uint32_t>(b[i * 4 + 1]) << 8) |
               (static_cast<uint32_t>(b[i * 4 + 2]) << 16) | (static_cast<uint32_t>(b[i * 4 + 3]) << 24);
    uint32_t a = st[0], bb = st[1], c = st[2], d = st[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        // Each group of 16 steps has its own mixing function and its own order of message words:
        // step 17 takes word (5*17+1)%16 = 6, step 33 word (3*33+5)%16 = 8, step 49 word (7*49)%16
        // = 7.
        if (i < 16) { f = (bb & c) | (~bb & d); g = i; }
        else if (i < 32) { f = (d & bb) | (~d & c); g = (5 * i + 1) % 16; }
        else if (i < 48) { f = bb ^ c ^ d; g = (3 * i + 5) % 16; }
        else { f = c ^ (bb | ~d); g = (7 * i) % 16; }
        // The old d is saved because it becomes the new a. The sum for bb still reads the old a,
        // so a must be assigned last.
        uint32_t t = d;
        d = c;
        c = bb;
        bb = bb + Rotl(a + f + kK[i] + m[g], kS[i]);
        a = t;
    }
    // Adding to the previous state, instead of replacing it, chains the blocks.
    st[0] += a;
    st[1] += bb;
    st[2] += c;
    st[3] += d;
}

// Collects input in ctx->block and runs Transform whenever 64 bytes are there. fill stays within 0
// to 63 between calls, so take is at least 1 and the loop ends. With fill at 60, ten bytes go in
// as 4, a Transform, then 6.
void Update(xmpp_md5_context* ctx, const unsigned char* p, size_t n) {
    ctx->bits += static_cast<uint64_t>(n) * 8;
    while (n) {
        size_t take = 64 - ctx->fill;
        if (take > n) take = n;
        memcpy(ctx->block + ctx->fill, p, take);
        ctx->fill += static_cast<unsigned>(take);
        p += take;
        n -= take;
        if (ctx->fill == 64) {
            Transform(ctx->state, ctx->block);
            ctx->fill = 0;
        }
    }
}

}  // namespace

void xmpp_md5_reset(xmpp_md5_context* ctx) {
    if (!ctx) return;
    memset(ctx, 0, sizeof *ctx);
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

xmpp_md5_context* xmpp_md5_new() {
    xmpp_md5_context* ctx = static_cast<xmpp_md5_context*>(xmpp_mem_alloc(sizeof(xmpp_md5_context)));
    // After a failed allocation ctx is null, which the reset ignores, so the caller simply gets
    // null.
    xmpp_md5_reset(ctx);
    return ctx;
}

// Feeds bytes and, when finish is non-zero, closes the hash. Null bytes or a zero length add
// nothing, so a call may do the finishing alone.
void xmpp_md5_hash(xmpp_md5_context* ctx, const void* bytes, size_t length, int finish) {
    if (!ctx) return;
    if (bytes && length) Update(ctx, static_cast<const unsigned char*>(bytes), length);
    if (!finish) return;
    // Saved before padding, because Update counts the padding bytes too.
    uint64_t bits = ctx->bits;
    unsigned char pad[72] = {0x80};
    // Pads up to 56 bytes modulo 64, which leaves room for the 8-byte length, and always by at
    // least the 0x80 byte. A fill of 10 takes 46 bytes; a fill of 56 has no room left and takes
    // 64, running into another block.
    size_t padLen = ctx->fill < 56 ? 56 - ctx->fill : 120 - ctx->fill;
    Update(ctx, pad, padLen);
    unsigned char len[8];
    // Low byte first: after "abc" the count is 24 bits, stored as 18 00 00 00 00 00 00 00 in hex.
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(bits >> (8 * i));
    Update(ctx, len, 8);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) ctx->digest[i * 4 + j] = static_cast<unsigned char>(ctx->state[i] >> (8 * j));
    // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands at
    // hex[32].
    for (int i = 0; i < 16; ++i) snprintf(ctx->hex + 2 * i, 3, "%02x", ctx->digest[i]);
}

// The pointer leads into ctx and lives no longer than it; the bytes are the hash once a finishing
// call has been made.
const unsigned char* xmpp_md5_digest(xmpp_md5_context* ctx) { return ctx ? ctx->digest : nullptr; }
const char* xmpp_md5_hex(xmpp_md5_context* ctx) { return ctx ? ctx->hex : nullptr; }
void xmpp_md5_delete(xmpp_md5_context* ctx) { xmpp_mem_free(ctx); }

// ---- Base64 ----------------------------------------------------------------

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

unsigned Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // Characters outside the alphabet count as zero bits, '=' included, so padding passes through
    // the decoder's loop without a special case.
    return 0;
}
}  // namespace

char* xmpp_b64_encode(const void* bytes, long length) {
    if (!bytes) return nullptr;
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    // A length of zero or less means NUL-terminated text, measured here; binary data has to come
    // with its length.
    size_t n = length > 0 ? static_cast<size_t>(length) : strlen(static_cast<const char*>(bytes));
    // Keeps the output size computed below from overflowing.
    if (n > (static_cast<size_t>(-1) / 4) - 4) return nullptr;
    char* out = static_cast<char*>(xmpp_mem_alloc((n + 2) / 3 * 4 + 1));
    if (!out) return nullptr;
    char* o = out;
    for (size_t i = 0; i < n; i += 3) {
        // Three bytes fill 24 bits, read out as four 6-bit indexes. A lone 'M' (0x4D) gives
        // indexes 19 and 16 and two pads: "TQ==".
        unsigned v = static_cast<unsigned>(p[i]) << 16;
        if (i + 1 < n) v |= static_cast<unsigned>(p[i + 1]) << 8;
        if (i + 2 < n) v |= p[i + 2];
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        *o++ = i + 2 < n ? kAlphabet[v & 63] : '=';
    }
    *o = '\0';
    return out;
}

// The result may hold zero bytes, so binary content needs out_length; the NUL behind it is a
// convenience for text.
char* xmpp_b64_decode(const char* text, size_t* out_length) {
    if (!text) return nullptr;
    size_t n = strlen(text);
    // Whole groups of four, the last one short when the input is: never read past it.
    size_t groups = (n + 3) / 4;
    size_t cap = groups * 3 + 1;
    char* out = static_cast<char*>(xmpp_mem_alloc(cap));
    if (!out) return nullptr;
    memset(out, 0, cap);
    size_t o = 0;
    for (size_t i = 0; i < n; i += 4) {
        unsigned v = 0;
        size_t have = n - i < 4 ? n - i : 4;
        for (size_t k = 0; k < 4; ++k)
            v = (v << 6) | (k < have ? Value(static_cast<unsigned char>(text[i + k])) : 0);
        out[o++] = static_cast<char>((v >> 16) & 0xFF);
        out[o++] = static_cast<char>((v >> 8) & 0xFF);
        out[o++] = static_cast<char>(v & 0xFF);
    }
    // Padding gives no bytes: trim them from the count.
    size_t pad = 0;
    // "TQ==" has decoded to 'M' and two zero bytes; its two '=' bring the count from 3 down to 1.
    if (n >= 1 && text[n - 1] == '=') ++pad;
    if (n >= 2 && text[n - 2] == '=') ++pad;
    if (n % 4 == 0 && o >= pad) o -= pad;
    out[o < cap ? o : cap - 1] = '\0';
    if (out_length) *out_length = o;
    return out;
}

// ---- DIGEST-MD5 --------------------------------------------------------------

namespace {

// Hashes the parts as one run of text, without separators, into 32 hex digits and a NUL. Lengths
// come from strlen, so raw digests cannot be passed.
void HexOf(const char* parts[], size_t n, char out[33]) {
    xmpp_md5_context ctx;
    xmpp_md5_reset(&ctx);
    for (size_t i = 0; i < n; ++i) xmpp_md5_hash(&ctx, parts[i], strlen(parts[i]), 0);
    xmpp_md5_hash(&ctx, nullptr, 0, 1);
    memcpy(out, ctx.hex, 33);
}

// A quoted value after key="; runs to the next '"' not after a backslash. Null when absent.
char* QuotedValue(const char* text, const char* key) {
    const char* p = strstr(text, key);
    if (!p) return nullptr;
    // The key carries its '=' and opening quote, so the value starts right behind it.
    p += strlen(key);
    const char* e = p;
    while (*e && !(*e == '"' && (e == p || e[-1] != '\\'))) ++e;
    // Without a closing quote the value counts as absent.
    if (!*e) return nullptr;
    size_t n = static_cast<size_t>(e - p);
    char* v = static_cast<char*>(xmpp_mem_alloc(n + 1));
    if (!v) return nullptr;
    // Backslashes are copied as they stand, so a nonce goes back to the server just as it came.
    memcpy(v, p, n);
    v[n] = '\0';
    return v;
}

}  // namespace

// Computes response, the client's proof, and, if rspauth is not null, the value the server must
// return to prove that it knows the password too. The input strings must not be null.
void xmpp_digest_md5(const char* user, const char* realm, const char* password,
                     const char* nonce, const char* cnonce, const char* digest_uri,
                     char response[33], char rspauth[33]) {
    xmpp_md5_context ctx;
    xmpp_md5_reset(&ctx);
    const char* up[] = {user, ":", realm, ":", password};
    for (const char* s : up) xmpp_md5_hash(&ctx, s, strlen(s), 0);
    xmpp_md5_hash(&ctx, nullptr, 0, 1);
    unsigned char a1raw[16];
    memcpy(a1raw, ctx.digest, 16);

    // The first hash goes in as 16 raw bytes, not as hex. They may contain zeros, hence the
    // explicit length.
    xmpp_md5_reset(&ctx);
    xmpp_md5_hash(&ctx, a1raw, 16, 0);
    const char* rest[] = {":", nonce, ":", cnonce};
    for (const char* s : rest) xmpp_md5_hash(&ctx, s, strlen(s), 0);
    xmpp_md5_hash(&ctx, nullptr, 0, 1);
    char ha1[33];
    memcpy(ha1, ctx.hex, 33);

    char ha2[33];
    const char* a2[] = {"AUTHENTICATE:", digest_uri};
    HexOf(a2, 2, ha2);
    // The count 00000001 is hashed here and also sent as nc in the answer; the two must agree.
    const char* kd[] = {ha1, ":", nonce, ":00000001:", cnonce, ":auth:", ha2};
    HexOf(kd, 7, response);

    if (rspauth) {
        char ha2s[33];
        // The server's proof differs in this one input: nothing stands before the colon where the
        // client has AUTHENTICATE.
        const char* a2s[] = {":", digest_uri};
        HexOf(a2s, 2, ha2s);
        const char* kds[] = {ha1, ":", nonce, ":00000001:", cnonce, ":auth:", ha2s};
        HexOf(kds, 7, rspauth);
    }
}

char* xmpp_digest_md5_answer(const char* challenge, const char* user, const char* password,
                             const char* server, const char* cnonce, char* rspauth) {
    if (!challenge || !user || !password || !server || !cnonce) return nullptr;
    char* nonce = QuotedValue(challenge, "nonce=\"");
    if (!nonce) return nullptr;
    char* realm = QuotedValue(challenge, "realm=\"");
    // A challenge without a realm falls back to the server name, for the hash and the answer
    // alike.
    const char* r = realm ? realm : server;
    // Six more than the name: five for "xmpp/" and one for the NUL.
    size_t uriLen = strlen(server) + 6;
    char* uri = static_cast<char*>(xmpp_mem_alloc(uriLen));
    char response[33];
    char expected[33];
    char* out = nullptr;
    if (uri) {
        snprintf(uri, uriLen, "xmpp/%s", server);
        xmpp_digest_md5(user, r, password, nonce, cnonce, uri, response, expected);
        static const char kFormat[] =
            "username=\"%s\",realm=\"%s\",nonce=\"%s\",cnonce=\"%s\",nc=00000001,qop=auth,"
            "digest-uri=\"%s\",response=%s,charset=utf-8";
        // This first call just measures; the second one writes into a buffer of exactly that size
        // plus the NUL.
        int n = snprintf(nullptr, 0, kFormat, user, r, nonce, cnonce, uri, response);
        if (n > 0 && (out = static_cast<char*>(xmpp_mem_alloc(static_cast<size_t>(n) + 1))))
            snprintf(out, static_cast<size_t>(n) + 1, kFormat, user, r, nonce, cnonce, uri, response);
        // rspauth needs room for 33 bytes. It stays untouched when an earlier step returned or the
        // uri could not be allocated.
        if (rspauth) memcpy(rspauth, expected, 33);
    }
    xmpp_mem_free(uri);
    xmpp_mem_free(realm);
    xmpp_mem_free(nonce);
    return out;
}
