// The stream against a real prosody on loopback: STARTTLS, SASL PLAIN, bind and
// session; certificate refusals; UTF-8 text; stream errors. One server for all.
#include "tests/chat/xmpp/server_fixture.h"

namespace {

// Runs client logins, and one hand-built stream, against a single server process that the global
// environment owns. The fixture sets the test CA before a case and clears it afterwards, so a case
// may change that process-wide setting without harming the next. Input arrives only while a case
// pumps its stream, through RunUntil or direct receives, and hooks then collect stanzas, stream
// errors and the end of the stream. Outcomes are read from return codes, those collected items and
// the recorded outgoing text.
constexpr char kProsody[] = "prosody";
::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new xt::ServerEnv<xt::Prosody>);
using ProsodyTest = xt::ServerTest<xt::Prosody, kProsody>;

TEST_F(ProsodyTest, StartTlsPlainBindAndSession) {
    xt::Login l("alice", "s3cr3t", "example.test", "desk");
    ASSERT_EQ(l.Connect("127.0.0.1", port()), 0) << l.sent;
    EXPECT_TRUE(xmpp_stream_is_secure(l.stream));
    EXPECT_EQ(l.boundJid, "alice@example.test/desk");
    EXPECT_TRUE(l.featureBits & XMPP_FEATURE_SASL_PLAIN);
    // The traffic log never carries the credentials (Base64 of "\0alice\0s3cr3t").
    EXPECT_NE(l.sent.find("mechanism='PLAIN'>[SASL data redacted]</auth>"), std::string::npos);
    EXPECT_EQ(l.sent.find("AGFsaWNlAHMzY3IzdA=="), std::string::npos);
    // Position 0 matters here: the stream header must be the very first thing recorded as sent,
    // not merely present somewhere.
    EXPECT_EQ(l.sent.find("<?xml version='1.0'?><stream:stream xmlns:stream='http://etherx.jabber.org/streams' "
                          "xmlns='jabber:client' to='example.test' version='1.0'>"), 0u);
    // An idle receive with no wait comes back at once.
    long t0 = xt::NowMs();
    EXPECT_EQ(xmpp_stream_recv(l.stream, 0), XMPP_TIMEOUT);
    EXPECT_LT(xt::NowMs() - t0, 200);
    xmpp_stream_send_raw(l.stream, "</stream:stream>");
    // The server's answering end tag has to be taken as a normal end of stream. Reporting it as
    // bad XML would fail here even though the stream is over.
    EXPECT_NE(l.RunUntil([&] { return l.ended; }, 3000), XMPP_NET_BADXML);
    EXPECT_TRUE(l.ended);
}

TEST_F(ProsodyTest, WrongPasswordIsRefused) {
    xt::Login l("alice", "wrong", "example.test");
    EXPECT_EQ(l.Connect("127.0.0.1", port()), 102);
}

TEST_F(ProsodyTest, PlainIsNeverSentOnAPlainStream) {
    struct Ctx { xmpp_stream_record* s; int r = -1; };
    Ctx ctx;
    // The hook tries PLAIN on the first stanza to arrive, before any TLS has started. r stays at
    // -1 until then, so the attempt is made once and the receive loop can tell that it happened.
    auto hook = [](void* u, int type, xmpp_node* n) -> int {
        Ctx* c = static_cast<Ctx*>(u);
        if (type == XMPP_NODE_STANZA && c->r < 0) c->r = xmpp_stream_start_sasl(c->s, XMPP_SASL_PLAIN, "alice", "s3cr3t");
        xmpp_node_delete(n);
        return 0;
    };
    // ctx.s must be set before connecting, because the hook uses it as soon as a stanza comes in.
    ctx.s = xmpp_stream_of(xmpp_stream_create("jabber:client", &ctx, hook));
    std::string sent;
    xmpp_stream_set_log_hook(ctx.s, nullptr);
    ASSERT_EQ(xmpp_stream_connect(ctx.s, "127.0.0.1", port(), "example.test", 0), 0);
    // Bounded at 50 receives, so a silent server ends in a failed check on r, which is still -1,
    // instead of a hang.
    for (int i = 0; i < 50 && ctx.r < 0; ++i) xmpp_stream_recv(ctx.s, 1);
    EXPECT_EQ(ctx.r, XMPP_NET_UNSUPPORTED);
    EXPECT_FALSE(xmpp_stream_is_secure(ctx.s));
    xmpp_stream_destroy(ctx.s);
}

TEST_F(ProsodyTest, BadCertificatesAreRefusedBeforeAnyStreamData) {
    struct Case { const char* server; bool withCa; };
    const Case cases[] = {
        {"wrongname.test", true},   // certificate for other.test
        {"expired.test", true},     // expired in 2020
        {"untrusted.test", true},   // signed by a CA nobody trusts
        {"example.test", false},    // the test CA is not among the system's
    };
    for (const Case& c : cases) {
        // Set anew for each row, since the last row runs without the test CA and the setting
        // outlives a login.
        io_openssl_set_ca_file(c.withCa ? server()->ca().c_str() : nullptr);
        xt::Login l("alice", "s3cr3t", c.server);
        // The refusal prints its reason to standard output, so the connect runs inside the capture
        // and the text is checked afterwards.
        std::string out = zvtest::CaptureStdout([&] { EXPECT_EQ(l.Connect("127.0.0.1", port()), XMPP_NET_TLSFAIL) << c.server; });
        EXPECT_NE(out.find("io-openssl: "), std::string::npos);
        EXPECT_EQ(l.sent.find("<auth"), std::string::npos) << c.server;
        EXPECT_FALSE(xmpp_stream_is_connected(l.stream));
        // After a refused certificate both directions must report that there is no connection,
        // rather than fall back to the unencrypted socket.
        EXPECT_EQ(xmpp_stream_send_raw(l.stream, "<presence/>"), XMPP_NET_NOCONN);
        EXPECT_EQ(xmpp_stream_recv(l.stream, 0), XMPP_NET_NOCONN);
    }
}

TEST_F(ProsodyTest, NonAsciiTextCrossesAsUtf8) {
    xt::Login alice("alice", "s3cr3t", "example.test", "\xD0\xB4\xD0\xBE\xD0\xBC");  // resource "дом"
    xt::Login bob("bob", "s3cr3t", "example.test");
    ASSERT_EQ(alice.Connect("127.0.0.1", port()), 0);
    ASSERT_EQ(bob.Connect("127.0.0.1", port()), 0);
    // The body mixes two-, three- and four-byte UTF-8 sequences with the characters XML has to
    // escape, so both encoding and escaping must survive the trip.
    const std::string body = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E "
                             "\xF0\x9F\x98\x80 caf\xC3\xA9 <&> 'q' \"d\"";
    xmpp_node* m = xmpp_make_message(XMPP_SUB_CHAT, "bob@example.test/Zorvelin", body.c_str());
    ASSERT_EQ(xmpp_stream_send_node(alice.stream, m), 0);
    // Sending does not take over the node; the caller still deletes it.
    xmpp_node_delete(m);
    bob.RunUntil([&] { return !bob.stanzas.empty(); }, 5000);
    ASSERT_EQ(bob.stanzas.size(), 1u);
    // parse what bob got and compare the body bytes exactly
    struct Sink { std::string body, from; };
    Sink sink;
    // A second parser undoes the escaping in the recorded stanza text. The hook copies body and
    // from into strings before it deletes the node they were read from.
    xmpp_parser* p = xmpp_stream_create("jabber:client", &sink, [](void* u, int, xmpp_node* n) -> int {
        const char* b = xmpp_find_child_text(n, "body");
        static_cast<Sink*>(u)->body = b ? b : "";
        const char* f = xmpp_get_attrib(n, "from");
        static_cast<Sink*>(u)->from = f ? f : "";
        xmpp_node_delete(n);
        return 0;
    });
    ASSERT_EQ(xmpp_parser_feed(p, bob.stanzas[0].data(), bob.stanzas[0].size()), 0);
    xmpp_parser_free(p);
    EXPECT_EQ(sink.body, body);
    EXPECT_EQ(sink.from, "alice@example.test/\xD0\xB4\xD0\xBE\xD0\xBC");
    // Both streams are still up: the server answers a ping on each.
    for (xt::Login* l : {&alice, &bob}) {
        // Emptied first, so the size check below counts the ping's answer and not the earlier chat
        // message.
        l->stanzas.clear();
        xmpp_stream_send_raw(l->stream, "<iq type='get' id='p1'><ping xmlns='urn:xmpp:ping'/></iq>");
        l->RunUntil([&] { return !l->stanzas.empty(); }, 5000);
        ASSERT_EQ(l->stanzas.size(), 1u);
        EXPECT_NE(l->stanzas[0].find("type='result'"), std::string::npos);
        EXPECT_TRUE(l->streamErrors.empty());
    }
}

TEST_F(ProsodyTest, ConflictStreamErrorThenTheServerCloses) {
    xt::Login first("bob", "s3cr3t", "example.test", "same");
    ASSERT_EQ(first.Connect("127.0.0.1", port()), 0);
    xt::Login second("bob", "s3cr3t", "example.test", "same");
    ASSERT_EQ(second.Connect("127.0.0.1", port()), 0);
    long t0 = xt::NowMs();
    // The condition is never true, so the loop can stop only on an error or at the time limit;
    // finishing under 5000 ms shows that it was the error.
    int r = first.RunUntil([&] { return false; }, 5000);
    EXPECT_LT(xt::NowMs() - t0, 5000);
    ASSERT_EQ(first.streamErrors.size(), 1u);
    EXPECT_NE(first.streamErrors[0].find("<conflict"), std::string::npos);
    EXPECT_TRUE(first.ended);
    EXPECT_EQ(r, XMPP_NET_RWERR);  // the server closed after its end tag
}

TEST_F(ProsodyTest, StreamErrorOnALatin1ByteReachesTheHook) {
    // What prosody does with a Latin-1 byte: a stream error and the end of the stream.
    xt::Login l("alice", "s3cr3t", "example.test", "latin");
    ASSERT_EQ(l.Connect("127.0.0.1", port()), 0);
    // 0xE9 opens a three-byte UTF-8 sequence, but the next byte is '<' (0x3C), which cannot
    // continue it, so the text is not valid UTF-8.
    xmpp_stream_send_raw(l.stream, "<message to='bob@example.test'><body>caf\xE9</body></message>");
    l.RunUntil([&] { return false; }, 3000);
    ASSERT_EQ(l.streamErrors.size(), 1u);
    EXPECT_NE(l.streamErrors[0].find("not-well-formed"), std::string::npos);
}

}  // namespace
