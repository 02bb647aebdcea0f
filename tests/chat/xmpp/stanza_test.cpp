// JIDs, classification, stanza makers, MD5, Base64 and DIGEST-MD5.
#include "chat/xmpp/xmpp_stanza.h"
#include "chat/xmpp/xmpp_stream.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string Str(const char* s) { return s ? s : "<none>"; }

TEST(Jid, Parse) {
    // A null column means that the part must be absent. The first slash splits off the resource
    // before '@' is looked for: "a/b@c" gives server "a" and resource "b@c", with no user, and
    // "a@b/c/d" keeps "c/d" whole. A leading "jabber:" is dropped from the full form too.
    struct Case { const char* in; const char* user; const char* server; const char* resource; const char* bare; const char* full; };
    const Case cases[] = {
        {"alice@example.test/Zorvelin", "alice", "example.test", "Zorvelin", "alice@example.test", "alice@example.test/Zorvelin"},
        {"jabber:alice@example.test", "alice", "example.test", nullptr, "alice@example.test", "alice@example.test"},
        {"example.test", nullptr, "example.test", nullptr, "example.test", "example.test"},
        {"a@b/c/d", "a", "b", "c/d", "a@b", "a@b/c/d"},
        {"a/b@c", nullptr, "a", "b@c", "a", "a/b@c"},
    };
    // The parsed JIDs are allocated from this pool and go away with it, so none is freed singly
    // and none may be read after the pool is deleted.
    xmpp_pool* pool = xmpp_pool_new(64, 64);
    for (const Case& c : cases) {
        xmpp_jid* j = xmpp_jid_parse(pool, c.in);
        ASSERT_TRUE(j) << c.in;
        EXPECT_EQ(Str(j->user), Str(c.user)) << c.in;
        EXPECT_EQ(Str(j->server), Str(c.server)) << c.in;
        EXPECT_EQ(Str(j->resource), Str(c.resource)) << c.in;
        EXPECT_EQ(Str(j->bare), Str(c.bare)) << c.in;
        EXPECT_EQ(Str(j->full), Str(c.full)) << c.in;
    }
    EXPECT_EQ(xmpp_jid_parse(pool, nullptr), nullptr);
    xmpp_pool_delete(pool);
}

// Returns the node the hook received last, or null if none came, so the text should hold one
// top-level element. The hook keeps the node instead of deleting it; it outlives the parser, and
// the caller must delete it.
xmpp_node* ParseOne(const std::string& text) {
    struct Sink { xmpp_node* node = nullptr; };
    static Sink sink;
    sink.node = nullptr;
    auto hook = [](void* u, int, xmpp_node* n) -> int {
        static_cast<Sink*>(u)->node = n;
        return 0;
    };
    xmpp_parser* p = xmpp_stream_create("jabber:client", &sink, hook);
    EXPECT_EQ(xmpp_parser_feed(p, text.data(), text.size()), 0);
    xmpp_parser_free(p);
    return sink.node;
}

TEST(Packet, Classify) {
    // The columns after the XML are type, subtype, show and namespace. Presence splits in two:
    // available, unavailable and probe give type 2, while subscription requests, errors and
    // unknown types give 4. An available presence with no show, or an unknown one such as "busy",
    // counts as 1. For an iq the namespace comes from the first child that has one, so the text
    // and the bare x element before ping are passed over.
    struct Case { const char* xml; int type; int subtype; int show; const char* ns; };
    const Case cases[] = {
        {"<message type='chat' from='b@x/r' id='7'><body>hi</body></message>", 1, 2, 0, nullptr},
        {"<message type='groupchat'/>", 1, 3, 0, nullptr},
        {"<message type='headline'/>", 1, 4, 0, nullptr},
        {"<message type='error'/>", 1, 1, 0, nullptr},
        {"<message type='normal'/>", 1, 0, 0, nullptr},
        {"<presence/>", 2, 13, 1, nullptr},
        {"<presence><show>dnd</show></presence>", 2, 13, 5, nullptr},
        {"<presence><show>xa</show></presence>", 2, 13, 4, nullptr},
        {"<presence><show>busy</show></presence>", 2, 13, 1, nullptr},
        {"<presence type='unavailable'/>", 2, 14, 0, nullptr},
        {"<presence type='probe'/>", 2, 12, 0, nullptr},
        {"<presence type='subscribe'/>", 4, 8, 0, nullptr},
        {"<presence type='unsubscribed'/>", 4, 11, 0, nullptr},
        {"<presence type='error'/>", 4, 1, 0, nullptr},
        {"<presence type='weird'/>", 4, 0, 0, nullptr},
        {"<iq type='get'><query xmlns='jabber:iq:version'/></iq>", 3, 5, 0, "jabber:iq:version"},
        {"<iq type='set'>text<x/><ping xmlns='urn:xmpp:ping'/></iq>", 3, 6, 0, "urn:xmpp:ping"},
        {"<iq type='result'/>", 3, 7, 0, nullptr},
        {"<iq/>", 3, 0, 0, nullptr},
        {"<other type='chat'/>", 0, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        xmpp_node* n = ParseOne(c.xml);
        ASSERT_TRUE(n) << c.xml;
        // Nothing here releases info separately, and it is read before its node is deleted; keep
        // that order.
        xmpp_packet_info* info = xmpp_packet_classify(n);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->type, c.type) << c.xml;
        EXPECT_EQ(info->subtype, c.subtype) << c.xml;
        EXPECT_EQ(info->show, c.show) << c.xml;
        EXPECT_EQ(Str(info->ns), Str(c.ns)) << c.xml;
        xmpp_node_delete(n);
    }
    xmpp_node* n = ParseOne("<message type='chat' from='b@x/r' id='7'/>");
    xmpp_packet_info* info = xmpp_packet_classify(n);
    EXPECT_STREQ(info->from->bare, "b@x");
    EXPECT_STREQ(info->id, "7");
    xmpp_node_delete(n);
}

// Consumes the node: it is deleted here, which lets a maker's result be passed straight in. The
// serialised text is a separate allocation with its own free, and a null text becomes an empty
// string.
std::string Text(xmpp_node* n) {
    char* s = xmpp_node_to_string(nullptr, n);
    std::string r = s ? s : "";
    xmpp_mem_free(s);
    xmpp_node_delete(n);
    return r;
}

TEST(Makers, ExactText) {
    xmpp_pool* pool = xmpp_pool_new(64, 64);
    // The numbers are the ones classification reports: 2 is chat, and 0 leaves the type attribute
    // out. Null arguments drop their attribute or element.
    EXPECT_EQ(Text(xmpp_make_message(2, "bob@x", "hi")), "<message type='chat' to='bob@x'><body>hi</body></message>");
    EXPECT_EQ(Text(xmpp_make_message(0, nullptr, nullptr)), "<message/>");
    // An empty status still produces an empty status element; the null in the next check leaves it
    // out altogether.
    EXPECT_EQ(Text(xmpp_make_subscription(9, "bob@x", "")), "<presence type='subscribed' to='bob@x'><status></status></presence>");
    EXPECT_EQ(Text(xmpp_make_subscription(12, "bob@x", nullptr)), "<presence type='probe' to='bob@x'/>");
    EXPECT_EQ(Text(xmpp_make_presence(0, nullptr)), "<presence type='unavailable'/>");
    EXPECT_EQ(Text(xmpp_make_presence(3, "s")), "<presence><show>away</show><status>s</status></presence>");
    EXPECT_EQ(Text(xmpp_make_presence(1, nullptr)), "<presence/>");
    EXPECT_EQ(Text(xmpp_make_bind_iq(xmpp_jid_parse(pool, "a@x/Zorvelin"))),
              "<iq type='set'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>Zorvelin</resource></bind></iq>");
    EXPECT_EQ(Text(xmpp_make_bind_iq(xmpp_jid_parse(pool, "a@x"))),
              "<iq type='set'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></iq>");
    EXPECT_EQ(Text(xmpp_make_session_iq()), "<iq type='set'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>");
    xmpp_pool_delete(pool);
}

// Hashes s in chunks of at most piece bytes, so "message digest" with 5 goes in as 5, 5 and 4. The
// last call passes no data and only closes the hash, which also covers an empty s. piece must not
// be 0, or the loop would never advance.
std::string Md5Hex(const std::string& s, size_t piece) {
    xmpp_md5_context* c = xmpp_md5_new();
    for (size_t at = 0; at < s.size(); at += piece) xmpp_md5_hash(c, s.data() + at, std::min(piece, s.size() - at), 0);
    xmpp_md5_hash(c, nullptr, 0, 1);
    std::string r = xmpp_md5_hex(c);
    xmpp_md5_delete(c);
    return r;
}

TEST(Md5, VectorsAndEveryLengthAgainstOpenSsl) {
    EXPECT_EQ(Md5Hex("", 1), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Md5Hex("abc", 1), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Md5Hex("message digest", 5), "f96b697d7cb7938d525a2f31aaf161d0");
    std::string eighty;
    for (int i = 0; i < 8; ++i) eighty += "1234567890";
    EXPECT_EQ(Md5Hex(eighty, 7), "57edf4a22be3c955ac49da2e2107b67a");
    std::mt19937 rng(7);
    // Lengths 0 to 300 cross the 64-byte block limit several times, and the padding limit as well:
    // 55 bytes plus the marker byte and the 8-byte length fill exactly one block, while 56 need a
    // second. The fixed seed makes a failure repeatable.
    for (size_t len = 0; len <= 300; ++len) {
        std::string s;
        for (size_t i = 0; i < len; ++i) s += static_cast<char>(rng());
        unsigned char md[16];
        unsigned int mdlen = 0;
        EVP_Digest(s.data(), s.size(), md, &mdlen, EVP_md5(), nullptr);
        char hex[33];
        for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", md[i]);
        // The chunk size runs from 1 to 70, so chunks shorter than, equal to and longer than a
        // block are all possible.
        ASSERT_EQ(Md5Hex(s, 1 + rng() % 70), hex) << len;
    }
}

TEST(Base64, VectorsRoundTripAndShortInput) {
    // The lengths cover no padding, one and two signs. The last pair guards against sign extension
    // of high bytes: 0x80 0xFF splits into the six-bit values 32, 15 and 60, which are "gP8".
    const std::pair<std::string, std::string> v[] = {{"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\x80\xFF", "gP8="}};
    for (const auto& p : v) {
        char* e = xmpp_b64_encode(p.first.data(), static_cast<long>(p.first.size()));
        EXPECT_STREQ(e, p.second.c_str());
        size_t n = 0;
        char* d = xmpp_b64_decode(e, &n);
        // Built from the returned length, because decoded data may contain zero bytes.
        EXPECT_EQ(std::string(d, n), p.first);
        xmpp_mem_free(e);
        xmpp_mem_free(d);
    }
    std::mt19937 rng(3);
    for (int round = 0; round < 200; ++round) {
        std::string s;
        for (size_t i = rng() % 100; i > 0; --i) s += static_cast<char>(rng());
        char* e = xmpp_b64_encode(s.data(), static_cast<long>(s.size()));
        // For empty input the encoder's result is freed but not judged, so the test does not fix
        // what it returns there.
        if (s.empty()) { xmpp_mem_free(e); continue; }
        size_t n = 0;
        char* d = xmpp_b64_decode(e, &n);
        ASSERT_EQ(std::string(d, n), s);
        xmpp_mem_free(e);
        xmpp_mem_free(d);
    }
    // Lengths not a multiple of four and foreign characters stay inside the buffer.
    for (const char* in : {"Z", "Zm", "Zm9", "Zm9vY", "!!!!!", "Zm9v\r\nYmFy"}) {
        char* d = xmpp_b64_decode(in);
        ASSERT_TRUE(d);
        xmpp_mem_free(d);
    }
    // The length is given by hand because the data starts with a zero byte: 1 + 5 + 1 + 6 = 13.
    // That is four groups of three and one byte over, hence 20 characters ending in "==".
    char* plain = xmpp_b64_encode("\0alice\0s3cr3t", 13);
    EXPECT_STREQ(plain, "AGFsaWNlAHMzY3IzdA==");
    xmpp_mem_free(plain);
}

TEST(DigestMd5, Rfc2831AndXmppCases) {
    // Room for 32 hex digits and the terminating zero. resp is the client's answer, rsp the value
    // the server must send back to prove that it knows the password too.
    char resp[33], rsp[33];
    xmpp_digest_md5("chris", "elwood.innosoft.com", "secret", "OA6MG9tEQGm2hh", "OA6MHXh6VqTrRk",
                    "imap/elwood.innosoft.com", resp, rsp);
    EXPECT_STREQ(resp, "d388dad90d4bbd760a152321f2143af7");
    EXPECT_STREQ(rsp, "ea40f60335c427b5527b84dbabcdfffd");
    xmpp_digest_md5("chris", "elwood.innosoft.com", "secret", "OA9BSXrbuRhWay", "OA9BSuZWMSpW8m",
                    "acap/elwood.innosoft.com", resp, rsp);
    EXPECT_STREQ(resp, "6084c6db3fede7352c551284490fd0fc");
    EXPECT_STREQ(rsp, "2f0b3d7c3c2e486600ef710726aa2eae");
    xmpp_digest_md5("alice", "example.test", "s3cr3t", "abcdef123", "0123456789abcdef0123456789abcdef",
                    "xmpp/example.test", resp, rsp);
    EXPECT_STREQ(resp, "15a2c9e31d67fa0b3c70e8c7693623a8");
    EXPECT_STREQ(rsp, "bbac38113576ec4893010d9a032c13b6");

    const char* cn = "0123456789abcdef0123456789abcdef";
    char expect[33];
    // Uses the same user, realm, password and nonces as the direct call above, so the response and
    // the expected server value must match those results.
    char* a = xmpp_digest_md5_answer("realm=\"example.test\",nonce=\"abcdef123\",qop=\"auth\",charset=utf-8,algorithm=md5-sess",
                                     "alice", "s3cr3t", "example.test", cn, expect);
    EXPECT_STREQ(a, "username=\"alice\",realm=\"example.test\",nonce=\"abcdef123\",cnonce=\"0123456789abcdef0123456789abcdef\","
                    "nc=00000001,qop=auth,digest-uri=\"xmpp/example.test\",response=15a2c9e31d67fa0b3c70e8c7693623a8,charset=utf-8");
    EXPECT_STREQ(expect, "bbac38113576ec4893010d9a032c13b6");
    xmpp_mem_free(a);
    // Without a realm the server name is the realm.
    a = xmpp_digest_md5_answer("nonce=\"abcdef123\",qop=\"auth\"", "alice", "s3cr3t", "example.test", cn, nullptr);
    EXPECT_NE(std::string(a).find("realm=\"example.test\""), std::string::npos);
    EXPECT_NE(std::string(a).find("response=15a2c9e31d67fa0b3c70e8c7693623a8"), std::string::npos);
    xmpp_mem_free(a);
    // A challenge without a nonce, or with a quote that never closes, yields null instead of an
    // answer.
    EXPECT_EQ(xmpp_digest_md5_answer("realm=\"x\",qop=\"auth\"", "a", "b", "x", cn, nullptr), nullptr);
    EXPECT_EQ(xmpp_digest_md5_answer("nonce=\"unterminated", "a", "b", "x", cn, nullptr), nullptr);

    char c1[33], c2[33];
    xmpp_make_cnonce(c1);
    xmpp_make_cnonce(c2);
    EXPECT_EQ(strlen(c1), 32u);
    EXPECT_STRNE(c1, c2);
}

TEST(Features, Bits) {
    xmpp_node* f = ParseOne("<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>"
                            "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>SCRAM-SHA-1</mechanism>"
                            "<mechanism>PLAIN</mechanism><mechanism>DIGEST-MD5</mechanism></mechanisms><bind/><session/></stream:features>");
    // An exact comparison, so a mechanism outside the known set must not add a further bit.
    EXPECT_EQ(xmpp_stream_feature_bits(f), 1 | 2 | 4 | 8 | 16);
    xmpp_node_delete(f);
    // Here starttls lacks its namespace, and the name alone must not count as an offer of TLS.
    xmpp_node* m = ParseOne("<features><starttls/></features>");
    EXPECT_EQ(xmpp_stream_feature_bits(m), 0);
    xmpp_node_delete(m);
}

}  // namespace
