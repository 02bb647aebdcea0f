// The stream and transports against scripted loopback servers, for what real
// servers never do: split and bundled stanzas, a peer that closes or stays
// silent, hostile input, plaintext injected after "<proceed/>", proxies, and
// the DIGEST-MD5 exchange.
#include "tests/chat/xmpp/xmpp_test_support.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <memory>

namespace {

using xt::FakeServer;
using xt::Between;
using xt::DecodeB64;
using xt::ReadUntil;
using xt::SendAll;

// Runs the XMPP client stream over loopback sockets against scripted servers and checks result
// codes, the nodes handed to the hook and the bytes the server got back. A typical test gives a
// FakeServer a lambda to run on the accepted socket, connects a Client to its port and pumps it
// with Until, while Sink records what arrives. What a script stores in captured strings is read
// after srv.reset(), once the script has ended. The TLS tests share Certs and StartTlsServer, and
// set the process-wide CA file before connecting and clear it at the end.
const char kHeader[] = "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                       "xmlns:stream='http://etherx.jabber.org/streams' from='example.test' id='s1' version='1.0'>";

// Records what reaches the node hook.
struct Sink {
    // Type and serialised text in order of arrival; the text is empty when the hook was called
    // without a node.
    std::vector<std::pair<int, std::string>> nodes;
    // Filled in by Client after the stream exists, because the stream needs the sink's address
    // first.
    xmpp_stream_record* stream = nullptr;
    bool disconnectOnStanza = false;
    // The node belongs to the hook, so it is written out as text, recorded and then deleted. Tests
    // compare strings afterwards and hold no pointer into a tree.
    static int Hook(void* u, int type, xmpp_node* n) {
        Sink* s = static_cast<Sink*>(u);
        std::string text;
        if (n) {
            char* t = xmpp_node_to_string(nullptr, n);
            text = t;
            // Text written with a null pool is a separate allocation that the caller frees; the
            // std::string already has its copy.
            xmpp_mem_free(t);
        }
        s->nodes.emplace_back(type, text);
        xmpp_node_delete(n);
        // This runs inside the receive that is delivering the node. It comes last, when the node
        // is recorded and freed, so nothing here depends on the stream after the disconnect.
        if (type == XMPP_NODE_STANZA && s->disconnectOnStanza) xmpp_stream_disconnect(s->stream);
        return 0;
    }
    int Count(int type) const {
        int c = 0;
        for (const auto& n : nodes) c += n.first == type;
        return c;
    }
};

// The stream holds a pointer to the sink member, so a Client must stay where it was built and must
// not be copied. The destructor body destroys the stream before the members go, so a hook called
// during that teardown would still find a live sink.
struct Client {
    Sink sink;
    xmpp_stream_record* s;
    std::string sent;
    Client() {
        // Creation returns the parser; xmpp_stream_of gives the stream record behind it, which the
        // connect, send and receive calls take.
        s = xmpp_stream_of(xmpp_stream_create("jabber:client", &sink, Sink::Hook));
        sink.stream = s;
        xmpp_stream_set_log_hook(s, [](void* u, const char* t, int n, int dir) {
            (void)u; (void)t; (void)n; (void)dir;
        });
    }
    ~Client() { xmpp_stream_destroy(s); }
    // Receives until n nodes arrived or ms passed; the last result.
    int Until(size_t n, int ms = 3000) {
        // Receives in waits of one second and checks the deadline only between them, so it can run
        // past ms by about one wait. A result other than XMPP_TIMEOUT ends it at once.
        // XMPP_TIMEOUT therefore means either that n nodes are there or that time ran out, and
        // callers tell the two apart by looking at the nodes.
        long end = xt::NowMs() + ms;
        int r = XMPP_TIMEOUT;
        while (sink.nodes.size() < n && xt::NowMs() < end) {
            r = xmpp_stream_recv(s, 1);
            if (r != XMPP_TIMEOUT) break;
        }
        return r;
    }
};

TEST(Stream, BundledSplitAndBlankSeparatedStanzas) {
    // Keeps the script, and so its socket, alive until the client has read everything. A script
    // that returns early would turn the expected timeout into a read error, as the next test
    // shows. Declared before the server so that it outlives the script using it.
    std::atomic<bool> done{false};
    FakeServer srv([&](int fd) {
        std::string hdr = ReadUntil(fd, "version='1.0'>");
        // One write carries the stream header and three elements, with blanks and a newline before
        // the last. The blanks must not produce a node.
        SendAll(fd, std::string(kHeader) + "<a/><b>x</b>  \n<c/>");
        std::string stanza = "<message><body>split \xE6\x97\xA5 over reads</body></message>";
        // Sending single bytes cuts inside tags and inside the three-byte character E6 97 A5, so
        // the parser has to carry half a tag or half a character over to the next read.
        for (char ch : stanza) {
            SendAll(fd, std::string(1, ch));
            // The pause gives the client a chance to read each byte by itself instead of finding
            // them joined in the socket buffer.
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        SendAll(fd, "   ");  // the server's own keep-alive
        SendAll(fd, "<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error></stream:stream>");
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    Client c;
    ASSERT_EQ(xmpp_stream_connect(c.s, "127.0.0.1", srv.port(), "example.test", 0), 0);
    // XMPP_TIMEOUT says the wait ended with the stream still up, not that nothing came: the nodes
    // sent meanwhile have already gone to the hook.
    EXPECT_EQ(xmpp_stream_recv(c.s, 2), XMPP_TIMEOUT);
    EXPECT_EQ(c.Until(7), XMPP_TIMEOUT);
    done = true;
    // Stream start, a, b, c, the message, the stream error and the stream end make seven. The two
    // runs of blanks add none.
    ASSERT_EQ(c.sink.nodes.size(), 7u);
    EXPECT_EQ(c.sink.nodes[0].first, XMPP_NODE_STREAM_START);
    EXPECT_EQ(c.sink.nodes[1].second, "<a/>");
    EXPECT_EQ(c.sink.nodes[2].second, "<b>x</b>");
    EXPECT_EQ(c.sink.nodes[3].second, "<c/>");
    EXPECT_EQ(c.sink.nodes[4].second, "<message><body>split \xE6\x97\xA5 over reads</body></message>");
    EXPECT_EQ(c.sink.nodes[5].first, XMPP_NODE_STREAM_ERROR);
    EXPECT_EQ(c.sink.nodes[6].first, XMPP_NODE_STREAM_END);
}

TEST(Stream, PeerClosingMidStanzaGivesReadError) {
    FakeServer srv([&](int fd) {
        ReadUntil(fd, "version='1.0'>");
        // The script returns right after this, which closes the connection in the middle of a tag.
        SendAll(fd, std::string(kHeader) + "<message><bo");
    });
    Client c;
    ASSERT_EQ(xmpp_stream_connect(c.s, "127.0.0.1", srv.port(), "example.test", 0), 0);
    // Ten nodes can't arrive from this script, so the loop is ended by the read error and not by
    // the count.
    EXPECT_EQ(c.Until(10), XMPP_NET_RWERR);
    // Writing to the closed peer must not raise SIGPIPE, just fail.
    int last = 0;
    // The kernel may accept the first writes after the peer has closed, until the reset comes
    // back. Only the last of the twenty results is checked for that reason.
    for (int i = 0; i < 20; ++i) last = xmpp_stream_send_raw(c.s, "<presence/>");
    EXPECT_EQ(last, XMPP_NET_RWERR);
}

TEST(Stream, SilentServerTimesOutWithinTheWait) {
    // The client does not send this text, so the script just holds the socket open and silent for
    // up to 2500 ms, longer than the two receives below need.
    FakeServer srv([&](int fd) { ReadUntil(fd, "never", 2500); });
    Client c;
    ASSERT_EQ(xmpp_stream_connect(c.s, "127.0.0.1", srv.port(), "example.test", 0), 0);
    long t0 = xt::NowMs();
    EXPECT_EQ(xmpp_stream_recv(c.s, 1), XMPP_TIMEOUT);
    long took = xt::NowMs() - t0;
    // The second argument of the receive is in seconds: a wait of 1 must last about 1000 ms,
    // neither returning early nor running on past 1500.
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 1500);
    t0 = xt::NowMs();
    // A wait of 0 only looks at what is there and returns without blocking.
    EXPECT_EQ(xmpp_stream_recv(c.s, 0), XMPP_TIMEOUT);
    EXPECT_LT(xt::NowMs() - t0, 50);
}

TEST(Stream, ConnectFailuresAreBounded) {
    Client c;
    // The test counts on nothing listening on this port, so a connect to it is refused at once.
    int port = xt::FreePort();
    long t0 = xt::NowMs();
    EXPECT_EQ(xmpp_stream_connect(c.s, "127.0.0.1", port, nullptr, 0), XMPP_NET_NOCONN);
    // The .invalid domain is reserved and does not resolve, so this fails in the name lookup,
    // before there is a socket.
    EXPECT_EQ(xmpp_stream_connect(c.s, "no-such-host.invalid", 5222, nullptr, 0), XMPP_NET_NODNS);
    // With TLS asked for, the same two failures must keep their own codes and not turn into a TLS
    // failure.
    EXPECT_EQ(xmpp_stream_connect(c.s, "127.0.0.1", port, nullptr, 1), XMPP_NET_NOCONN);
    EXPECT_EQ(xmpp_stream_connect(c.s, "no-such-host.invalid", 5222, nullptr, 1), XMPP_NET_NODNS);
    EXPECT_LT(xt::NowMs() - t0, 3000);
    // After failed connects the stream has no transport, and both directions must say so instead
    // of waiting or touching an old socket.
    EXPECT_EQ(xmpp_stream_recv(c.s, 0), XMPP_NET_NOCONN);
    EXPECT_EQ(xmpp_stream_send_raw(c.s, "x"), XMPP_NET_NOCONN);
    void* data = nullptr;
    // A transport attached directly to descriptor -1 has to refuse it with its own code.
    EXPECT_EQ(xmpp_transport_openssl.attach(-1, &data, "example.test"), XMPP_NET_NOSOCK);
    EXPECT_EQ(xmpp_transport_plain.attach(-1, &data, "example.test"), XMPP_NET_NOSOCK);
}

TEST(Stream, TlsHandshakeWithASilentPeerEndsAtItsDeadline) {
    FakeServer srv([&](int fd) { ReadUntil(fd, "never", 2500); });
    // The timeout is a global shared by the whole process, so the old value is kept and put back
    // for the tests that follow.
    int saved = io_handshake_timeout_ms;
    io_handshake_timeout_ms = 700;
    Client c;
    long t0 = xt::NowMs();
    std::string out = zvtest::CaptureStdout([&] {
        EXPECT_EQ(xmpp_stream_connect(c.s, "127.0.0.1", srv.port(), "example.test", 1), XMPP_NET_TLSFAIL);
    });
    io_handshake_timeout_ms = saved;
    // The server holds its socket for 2500 ms. Ending before 2000 shows that the client's 700 ms
    // deadline stopped the handshake, not the server going away.
    EXPECT_LT(xt::NowMs() - t0, 2000);
    EXPECT_NE(out.find("io-openssl: SSL_connect:"), std::string::npos);
}

TEST(Stream, HookThatDisconnectsEndsTheReceive) {
    FakeServer srv([&](int fd) {
        ReadUntil(fd, "version='1.0'>");
        // Three stanzas in one write, so b and c are probably already in the client's buffer when
        // the hook disconnects on a.
        SendAll(fd, std::string(kHeader) + "<a/><b/><c/>");
        ReadUntil(fd, "never", 500);
    });
    Client c;
    c.sink.disconnectOnStanza = true;
    ASSERT_EQ(xmpp_stream_connect(c.s, "127.0.0.1", srv.port(), "example.test", 0), 0);
    // The receive under way must report the missing transport itself; a timeout here would hide
    // that the hook had disconnected.
    EXPECT_EQ(c.Until(10), XMPP_NET_NOCONN);
    // Only a was delivered. What was buffered behind it is dropped with the connection.
    EXPECT_EQ(c.sink.Count(XMPP_NODE_STANZA), 1);
}

TEST(Stream, HostileInputClosesTheStreamWithAStreamError) {
    struct Case { std::string input; const char* condition; };
    std::string deep;
    // 100000 open tags of three bytes each are only 300000 bytes, so it is the nesting and not the
    // size that has to be refused.
    for (int i = 0; i < 100000; ++i) deep += "<d>";
    const Case cases[] = {
        {deep, "policy-violation"},
        {"<m>" + std::string(3 << 20, 'x') + "</m>", "policy-violation"},
        {"<a>\xE9</a>", "not-well-formed"},
        {"</stray>", "not-well-formed"},
        {"<a></b>", "not-well-formed"},
    };
    for (const Case& k : cases) {
        std::string got;
        // Held by pointer so that reset() can end the server before got is read; the script writes
        // that string on its own thread.
        auto srv = std::make_unique<FakeServer>([&](int fd) {
            ReadUntil(fd, "version='1.0'>");
            SendAll(fd, kHeader);
            SendAll(fd, k.input);
            // Collects the client's answer up to its closing tag, so the stream error can be
            // checked as the peer sees it.
            got = ReadUntil(fd, "</stream:stream>", 5000);
        });
        Client c;
        ASSERT_EQ(xmpp_stream_connect(c.s, "127.0.0.1", srv->port(), "example.test", 0), 0);
        // Large inputs can take several receives, each ending in XMPP_TIMEOUT, before the limit is
        // hit. The loop goes on until another result comes or 8 seconds have passed.
        long t0 = xt::NowMs();
        int r = XMPP_TIMEOUT;
        while (r == XMPP_TIMEOUT && xt::NowMs() - t0 < 8000) r = xmpp_stream_recv(c.s, 1);
        EXPECT_EQ(r, XMPP_NET_BADXML) << k.condition;
        EXPECT_FALSE(xmpp_stream_is_connected(c.s));
        // The elements in these inputs are either unfinished or refused, so none may reach the
        // hook as a stanza.
        EXPECT_EQ(c.sink.Count(XMPP_NODE_STANZA), 0);
        srv.reset();  // the script has finished
        EXPECT_NE(got.find(std::string("<stream:error><") + k.condition), std::string::npos) << got.substr(0, 200);
    }
}

TEST(Stream, FloodReturnsAfterBoundedReads) {
    std::atomic<bool> stop{false};
    FakeServer srv([&](int fd) {
        ReadUntil(fd, "version='1.0'>");
        SendAll(fd, kHeader);
        std::string chunk;
        // 200 copies of a four-byte stanza make 800 bytes per write, sent without a pause so that
        // the socket does not run dry.
        for (int i = 0; i < 200; ++i) chunk += "<p/>";
        while (!stop) SendAll(fd, chunk);
    });
    Client c;
    ASSERT_EQ(xmpp_stream_connect(c.s, "127.0.0.1", srv.port(), "example.test", 0), 0);
    for (int i = 0; i < 5; ++i) {
        long t0 = xt::NowMs();
        EXPECT_EQ(xmpp_stream_recv(c.s, 1), XMPP_TIMEOUT);
        // Data keeps coming, so a receive that read until the socket was empty would not return.
        // Ending in under the full second shows that it stops after a limited amount of reading.
        EXPECT_LT(xt::NowMs() - t0, 1000);
    }
    // The flag goes first and the disconnect second: closing the socket releases a script blocked
    // in a send, and the script then finds the flag set and leaves its loop.
    stop = true;
    xmpp_stream_disconnect(c.s);
}

TEST(Stream, DigestMd5ChallengesAreAnsweredAndTheServerProofChecked) {
    // goodProof chooses whether the server answers with the right rspauth value or with zeros.
    // expect is text that must appear in the client's last answer.
    struct Case { const char* challenge; bool goodProof; const char* expect; };
    const Case cases[] = {
        {"realm=\"example.test\",nonce=\"abcdef123\",qop=\"auth\",charset=utf-8,algorithm=md5-sess", true, "<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"},
        {"realm=\"example.test\",nonce=\"abcdef123\",qop=\"auth\",charset=utf-8,algorithm=md5-sess", false, "<abort"},
        {"nonce=\"n0\",qop=\"auth\"", true, "<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"},
        {"realm=\"example.test\",qop=\"auth\"", true, "<abort"},  // no nonce: abort, never hang
    };
    for (const Case& k : cases) {
        // answer takes the reply to the first challenge, last the reply to the server's proof.
        // last stays empty when the client aborts at the first step.
        std::string answer, last;
        auto srv = std::make_unique<FakeServer>([&](int fd) {
            ReadUntil(fd, "mechanism='DIGEST-MD5'/>");  // header and auth, maybe in one read
            SendAll(fd, kHeader);
            char* ch = xmpp_b64_encode(k.challenge, 0);
            SendAll(fd, std::string("<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>") + ch + "</challenge>");
            xmpp_mem_free(ch);
            // An abort contains no closing response tag, so in that case this read ends by its
            // time limit or by the peer closing, and the next line looks at what came.
            answer = ReadUntil(fd, "</response>", 2000);
            if (answer.find("<abort") != std::string::npos) return;
            // The server works out the digest from the values the client itself sent. That covers
            // the challenge without a realm, where the realm used is whatever the response says.
            std::string resp = DecodeB64(Between(answer, "sasl'>", "</response>"));
            std::string cnonce = Between(resp, "cnonce=\"", "\"");
            std::string realm = Between(resp, "realm=\"", "\"");
            std::string nonce = Between(resp, "nonce=\"", "\"");
            // An MD5 digest as hex text is 32 characters, plus one for the terminator.
            char r[33], rsp[33];
            // Fills r with the response the client should have sent and rsp with the proof the
            // server must return for the same exchange.
            xmpp_digest_md5("alice", realm.c_str(), "s3cr3t", nonce.c_str(), cnonce.c_str(), "xmpp/example.test", r, rsp);
            EXPECT_EQ(Between(resp, "response=", ","), r);
            std::string proof = std::string("rspauth=") + (k.goodProof ? rsp : "00000000000000000000000000000000");
            char* p = xmpp_b64_encode(proof.c_str(), 0);
            SendAll(fd, std::string("<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>") + p + "</challenge>");
            xmpp_mem_free(p);
            // The empty response and the abort both end in an empty-element tag, so this stops at
            // either one.
            last = ReadUntil(fd, "/>", 2000);
        });
        Client c;
        ASSERT_EQ(xmpp_stream_connect(c.s, "127.0.0.1", srv->port(), "example.test", 0), 0);
        ASSERT_EQ(xmpp_stream_start_sasl(c.s, XMPP_SASL_DIGEST_MD5, "alice", "s3cr3t"), 0);
        // A hundred nodes will not arrive; the call just keeps the stream receiving, and so
        // answering challenges, until the time is up or the connection ends.
        c.Until(100, 1500);
        srv.reset();
        // An exchange aborted at the first challenge has its outcome in answer, the others have it
        // in last.
        std::string seen = answer.find("<abort") != std::string::npos ? answer : last;
        EXPECT_NE(seen.find(k.expect), std::string::npos) << k.challenge << " -> " << seen;
        EXPECT_EQ(c.sink.Count(XMPP_NODE_STANZA), 0);  // challenges never reach the owner
    }
}

TEST(Stream, ProxyAnswers) {
    // The answer is a list of pieces sent one at a time, so that a status line can be cut inside
    // its code, as in "2" and "00". An empty list is a proxy that says nothing.
    struct Case { std::vector<std::string> answer; int result; };
    const Case cases[] = {
        {{"HTTP/1.0 200 Connection established\r\n\r\n"}, XMPP_NET_OK},
        {{"HTTP/1.0 2", "00 Connection established\r", "\n\r\n"}, XMPP_NET_OK},
        {{"HTTP/1.1 200 Connection established\r\n\r\n"}, XMPP_NET_OK},
        {{"HTTP/1.0 403 Forbidden\r\n\r\n"}, XMPP_NET_PROXYFAIL},
        {{"HTTP/1.0 2000\r\n\r\n"}, XMPP_NET_PROXYFAIL},
        {{}, XMPP_NET_PROXYFAIL},  // silent proxy
    };
    for (const Case& k : cases) {
        std::string request, header;
        auto srv = std::make_unique<FakeServer>([&](int fd) {
            request = ReadUntil(fd, "\r\n\r\n");
            for (const std::string& a : k.answer) {
                SendAll(fd, a);
                // The gap lets the pieces arrive in separate reads. Without it they could be
                // joined, and the split case would test nothing new.
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
            }
            // With a silent proxy this holds the socket for at most 1500 ms, which together with
            // the 2500 ms bound below limits how long the connect can take.
            header = ReadUntil(fd, "version='1.0'>", k.answer.empty() ? 1500 : 2000);
        });
        Client c;
        long t0 = xt::NowMs();
        EXPECT_EQ(xmpp_stream_connect_via_proxy(c.s, "127.0.0.1", srv->port(), "xmpp.example.test", 5222,
                                                "example.test", 0, 0), k.result);
        EXPECT_LT(xt::NowMs() - t0, 2500);
        srv.reset();
        // An exact comparison: the request names the chat server and its port, not the proxy, and
        // nothing may follow the blank line before the proxy has answered.
        EXPECT_EQ(request, "CONNECT xmpp.example.test:5222 HTTP/1.0\r\nHost: xmpp.example.test:5222\r\n\r\n");
        if (k.result == XMPP_NET_OK)
            EXPECT_NE(header.find("to='example.test'"), std::string::npos);
        else
            EXPECT_FALSE(xmpp_stream_is_connected(c.s));
    }
}

// ---- STARTTLS against a scripted TLS server ------------------------------------

struct Certs {
    // The directory has to be declared first, because members are initialised in order and ok is
    // computed by writing the certificates into it.
    zvtest::TempDir dir;
    bool ok = xt::MakeCerts(dir.path());
};

// Serves STARTTLS: what follows "<proceed/>" in the same write is plaintext injection.
void StartTlsServer(int fd, const Certs& certs, const char* cert, const std::string& afterProceed,
                    bool failure, std::string* secureIn, int maxVersion = 0) {
    // cert is the base name of a .crt and .key pair in the certificate directory. secureIn may be
    // null, and maxVersion 0 leaves OpenSSL's defaults in place.
    ReadUntil(fd, "version='1.0'>");
    SendAll(fd, std::string(kHeader) +
                "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls></stream:features>");
    ReadUntil(fd, "<starttls");
    // The refusal ends the script before a TLS context is made, so the certificate name is not
    // used in this case.
    if (failure) {
        SendAll(fd, "<failure xmlns='urn:ietf:params:xml:ns:xmpp-tls'/></stream:stream>");
        return;
    }
    // Joined into one string so that the extra text goes out in the same send as the go-ahead,
    // ahead of the handshake.
    SendAll(fd, "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>" + afterProceed);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (maxVersion) {
        // An old server: allow what OpenSSL's defaults forbid, up to maxVersion.
        SSL_CTX_set_security_level(ctx, 0);
        // Without the lowered level the server side itself could refuse an old version, and the
        // test would not show that it is the client that refuses.
        SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0");
        SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(ctx, maxVersion);
    }
    SSL_CTX_use_certificate_chain_file(ctx, certs.dir.file(std::string(cert) + ".crt").c_str());
    SSL_CTX_use_PrivateKey_file(ctx, certs.dir.file(std::string(cert) + ".key").c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(ctx);
    // SSL_set_fd does not hand over the descriptor: SSL_free leaves it open, and closing it stays
    // with the caller.
    SSL_set_fd(ssl, fd);
    // A client that refuses the certificate makes this fail. Nothing is then read, and *secureIn
    // keeps its old value, which the callers use as a sign that no stream data came through.
    if (SSL_accept(ssl) == 1) {
        std::string got;
        char buf[4096];
        long end = xt::NowMs() + 2000;
        while (got.find("version='1.0'>") == std::string::npos && xt::NowMs() < end) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        // The stream starts afresh inside TLS, so the server sends a complete new header before
        // the stanza.
        std::string reply = std::string(kHeader) + "<message><body>secure</body></message>";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        int n = SSL_read(ssl, buf, sizeof buf);  // until the client goes
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        // Stored only once the client has gone, so a test must disconnect and wait for the script
        // before reading it.
        if (secureIn) *secureIn = got;
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

TEST(StartTls, PlaintextAfterProceedIsNeverParsed) {
    Certs certs;
    ASSERT_TRUE(certs.ok);
    io_openssl_set_ca_file(certs.dir.file("ca.pem").c_str());
    std::string secureIn;
    auto srv = std::make_unique<FakeServer>([&](int fd) {
        StartTlsServer(fd, certs, "good", "<message><body>injected</body></message>", false, &secureIn);
    });
    Client c;
    ASSERT_EQ(xmpp_stream_connect(c.s, "127.0.0.1", srv->port(), "example.test", 0), 0);
    c.Until(2);  // stream start, features
    // The features element is delivered as an ordinary stanza, so one is counted before TLS
    // starts.
    ASSERT_EQ(c.sink.Count(XMPP_NODE_STANZA), 1);
    // A result of 0 only means that the request is on its way. The handshake happens in a later
    // receive, when the server's answer is read, and until then the pending flag is set.
    ASSERT_EQ(xmpp_stream_start_tls(c.s), 0);
    EXPECT_TRUE(xmpp_stream_flags(c.s) & XMPP_STREAM_TLS_PENDING);
    // Four nodes cover the plain start and features, then the new start and the message from
    // inside TLS.
    zvtest::CaptureStdout([&] { c.Until(4); });
    EXPECT_TRUE(xmpp_stream_is_secure(c.s));
    EXPECT_EQ(xmpp_stream_start_tls(c.s), XMPP_NET_UNSUPPORTED);  // never TLS inside TLS
    for (const auto& n : c.sink.nodes) EXPECT_EQ(n.second.find("injected"), std::string::npos);
    EXPECT_EQ(c.sink.nodes.back().second, "<message><body>secure</body></message>");
    // Disconnecting lets the server's last SSL_read return. Resetting before that would leave the
    // script waiting for a client that is still connected.
    xmpp_stream_disconnect(c.s);
    srv.reset();
    EXPECT_NE(secureIn.find("to='example.test'"), std::string::npos);  // the new header went inside TLS
    io_openssl_set_ca_file(nullptr);
}

TEST(StartTls, FailureAndWrongNameLeaveNoTransport) {
    Certs certs;
    ASSERT_TRUE(certs.ok);
    io_openssl_set_ca_file(certs.dir.file("ca.pem").c_str());
    // One round has the server decline STARTTLS, the other has it go ahead with a certificate for
    // another name. Both must end in the same result code.
    for (bool failure : {true, false}) {
        FakeServer srv([&](int fd) { StartTlsServer(fd, certs, "wrongname", "", failure, nullptr); });
        Client c;
        ASSERT_EQ(xmpp_stream_connect(c.s, "127.0.0.1", srv.port(), "example.test", 0), 0);
        c.Until(2);
        ASSERT_EQ(xmpp_stream_start_tls(c.s), 0);
        int r = 0;
        zvtest::CaptureStdout([&] { r = c.Until(10); });
        EXPECT_EQ(r, XMPP_NET_TLSFAIL) << failure;
        if (!failure) {
            EXPECT_FALSE(xmpp_stream_is_connected(c.s));
            // Once the handshake is refused there must be no way back to plain text on the old
            // socket, so a send reports that there is no connection.
            EXPECT_EQ(xmpp_stream_send_raw(c.s, "<presence/>"), XMPP_NET_NOCONN);
            EXPECT_EQ(xmpp_stream_recv(c.s, 0), XMPP_NET_NOCONN);
        }
    }
    io_openssl_set_ca_file(nullptr);
}

// The certificate's common name is the server's to choose: printed with the
// handshake, it stays on one line that its controls cannot bend.
TEST(StartTls, CertificateNameCannotBendALine) {
    Certs certs;
    ASSERT_TRUE(certs.ok);
    const zvtest::TempDir& d = certs.dir;
    // Holds an escape sequence, a bell, a line break followed by a false log line, the
    // right-to-left override U+202E and the zero-width space U+200B. The literal is split before
    // "end" because a hex escape would otherwise swallow the letter e.
    const std::string cn = "evil\x1B[2J\x07\r\nio-openssl: forged\xE2\x80\xAE\xE2\x80\x8B" "end";
    // The alternative name carries the host that the client checks, so this certificate is
    // accepted and its odd common name really gets printed.
    zvtest::WriteFile(d.file("hostile.ext"),
                      "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:example.test\n");
    ASSERT_EQ(zvtest::RunProcess({"/usr/bin/openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-utf8", "-keyout",
                                  d.file("hostile.key"), "-out", d.file("hostile.csr"), "-subj", "/CN=" + cn},
                                 {}, 60)
                  .exitCode,
              0);
    // Signed by the test CA, the one the client is told to trust below.
    ASSERT_EQ(zvtest::RunProcess({"/usr/bin/openssl", "x509", "-req", "-in", d.file("hostile.csr"), "-CA", d.file("ca.pem"),
                                  "-CAkey", d.file("ca.key"), "-set_serial", "4242", "-days", "2", "-extfile",
                                  d.file("hostile.ext"), "-out", d.file("hostile.crt")},
                                 {}, 60)
                  .exitCode,
              0);
    io_openssl_set_ca_file(certs.dir.file("ca.pem").c_str());
    auto srv = std::make_unique<FakeServer>([&](int fd) { StartTlsServer(fd, certs, "hostile", "", false, nullptr); });
    Client c;
    ASSERT_EQ(xmpp_stream_connect(c.s, "127.0.0.1", srv->port(), "example.test", 0), 0);
    c.Until(2);
    ASSERT_EQ(xmpp_stream_start_tls(c.s), 0);
    const std::string out = zvtest::CaptureStdout([&] { c.Until(4); });
    EXPECT_TRUE(xmpp_stream_is_secure(c.s));  // the name is valid: only its text is hostile
    // One question mark stands for one character, not one byte: the bell, CR and LF give three,
    // and the two Unicode characters of three bytes each give two.
    EXPECT_NE(out.find("server = 'example.test', cn = 'evil?[2J???io-openssl: forged??end'\n"), std::string::npos)
        << out;
    // A line break is looked for together with the forged text, since the output has proper line
    // ends of its own.
    for (const char* never : {"\x1B", "\x07", "\r", "\nio-openssl: forged", "\xE2\x80\xAE", "\xE2\x80\x8B"})
        EXPECT_EQ(out.find(never), std::string::npos) << testing::PrintToString(std::string(never)) << out;
    xmpp_stream_disconnect(c.s);
    srv.reset();
    io_openssl_set_ca_file(nullptr);
}

}  // namespace

namespace {

// The server's highest TLS version capped: below 1.2 is refused.
TEST(StartTls, OnlyTls12OrLater) {
    Certs certs;
    ASSERT_TRUE(certs.ok);
    io_openssl_set_ca_file(certs.dir.file("ca.pem").c_str());
    struct Case { int maxVersion; int result; };
    // Capped at 1.1 the handshake must fail. Capped at 1.2 it succeeds, and Until then returns
    // XMPP_TIMEOUT because the stream is still open.
    for (Case k : {Case{TLS1_1_VERSION, XMPP_NET_TLSFAIL}, Case{TLS1_2_VERSION, XMPP_TIMEOUT}}) {
        auto srv = std::make_unique<FakeServer>([&](int fd) {
            StartTlsServer(fd, certs, "good", "", false, nullptr, k.maxVersion);
        });
        Client c;
        ASSERT_EQ(xmpp_stream_connect(c.s, "127.0.0.1", srv->port(), "example.test", 0), 0);
        c.Until(2);
        ASSERT_EQ(xmpp_stream_start_tls(c.s), 0);
        int r = 0;
        std::string out = zvtest::CaptureStdout([&] { r = c.Until(4); });
        EXPECT_EQ(r, k.result) << k.maxVersion;
        if (k.result == XMPP_NET_TLSFAIL) {
            // The certificate is the same in both rounds; the word in the output ties the failure
            // to the version.
            EXPECT_NE(out.find("protocol"), std::string::npos) << out;
        }
        EXPECT_EQ(xmpp_stream_is_secure(c.s) != 0, k.result != XMPP_NET_TLSFAIL);
        xmpp_stream_disconnect(c.s);
        srv.reset();
    }
    io_openssl_set_ca_file(nullptr);
}

}  // namespace

namespace {

// Each refused certificate says which check failed; the server never sees a
// byte of the stream through the refused session.
TEST(StartTls, RefusedCertificatesSayWhy) {
    Certs certs;
    ASSERT_TRUE(certs.ok);
    io_openssl_set_ca_file(certs.dir.file("ca.pem").c_str());
    struct Case { const char* cert; const char* server; const char* why; };  // why empty: accepted
    // The wildcard rows fix how far the star reaches: exactly one label, so chat.example.test
    // passes while a.b.example.test and the bare example.test do not. A null certificate makes the
    // server answer with a failure element instead of starting TLS.
    const Case cases[] = {
        {"good", "example.test", ""},
        {"wildcard", "chat.example.test", ""},
        {"wildcard", "a.b.example.test", "the chat server's certificate is not valid for a.b.example.test"},
        {"wildcard", "example.test", "the chat server's certificate is not valid for example.test"},
        {"partial", "chat.example.test", "the chat server's certificate is not valid for chat.example.test"},
        {"cnonly", "example.test", "the chat server's certificate is not valid for example.test"},
        {"wrongname", "example.test", "the chat server's certificate is not valid for example.test"},
        {"expired", "expired.test", "the chat server's certificate has expired"},
        {"untrusted", "untrusted.test", "the chat server's certificate is not issued by a trusted authority"},
        {nullptr, "example.test", "the chat server refused to start TLS"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.cert ? k.cert : "<failure/>") + " for " + k.server);
        std::string secureIn;
        auto srv = std::make_unique<FakeServer>([&](int fd) {
            // "good" is only a filler for the null case, where the script returns before loading a
            // certificate.
            StartTlsServer(fd, certs, k.cert ? k.cert : "good", "", !k.cert, &secureIn);
        });
        Client c;
        // The socket goes to the loopback address, while the name given last is the one the
        // certificate is checked against.
        ASSERT_EQ(xmpp_stream_connect(c.s, "127.0.0.1", srv->port(), k.server, 0), 0);
        c.Until(2);
        ASSERT_EQ(xmpp_stream_start_tls(c.s), 0);
        int r = 0;
        std::string out = zvtest::CaptureStdout([&] { r = c.Until(4); });
        const bool accepted = !*k.why;
        EXPECT_EQ(r, accepted ? XMPP_TIMEOUT : XMPP_NET_TLSFAIL);
        EXPECT_EQ(std::string(xmpp_stream_tls_failure(c.s)), k.why);
        EXPECT_EQ(xmpp_stream_is_secure(c.s) != 0, accepted);
        // The printed line is required only when a certificate was refused. When the server
        // declined, just the reason kept by the stream is checked.
        if (k.cert && !accepted) {
            EXPECT_NE(out.find(std::string("io-openssl: ") + k.why), std::string::npos) << out;
        }
        xmpp_stream_disconnect(c.s);
        srv.reset();
        // The client's stream header carries the to attribute, so finding it in the decrypted
        // input shows whether the stream went on inside the session.
        EXPECT_EQ(secureIn.find("to='") != std::string::npos, accepted) << secureIn;
    }
    io_openssl_set_ca_file(nullptr);
}

// A tunnel through an HTTP proxy is no security of its own: PLAIN waits for
// STARTTLS with the chat server inside it, and TLS to the proxy is refused.
TEST(Proxy, TunnelNeedsStartTlsWithTheServersCertificate) {
    Certs certs;
    ASSERT_TRUE(certs.ok);
    io_openssl_set_ca_file(certs.dir.file("ca.pem").c_str());
    {
        int port = 0;
        // This listener does not accept. A connection attempt would still show up as readable in
        // the poll below, so silence there proves that none was made.
        int listener = xt::ListenOnLoopback(&port);
        Client c;
        EXPECT_EQ(xmpp_stream_connect_via_proxy(c.s, "127.0.0.1", port, "127.0.0.1", 5222, "example.test", 1, 0),
                  XMPP_NET_UNSUPPORTED);
        EXPECT_EQ(xmpp_stream_connect_via_proxy(c.s, "127.0.0.1", port, "127.0.0.1", 5222, "example.test", 1, 1),
                  XMPP_NET_UNSUPPORTED);
        pollfd p{listener, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 200), 0);  // the proxy was never asked
        EXPECT_FALSE(xmpp_stream_is_connected(c.s));
        close(listener);
    }
    for (const char* cert : {"good", "wrongname"}) {
        SCOPED_TRACE(cert);
        std::string request, secureIn;
        auto srv = std::make_unique<FakeServer>([&](int fd) {
            // The same socket plays both parts: first the proxy that answers CONNECT, then the
            // chat server reached through the tunnel.
            request = ReadUntil(fd, "\r\n\r\n");
            SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
            StartTlsServer(fd, certs, cert, "", false, &secureIn);
        });
        Client c;
        ASSERT_EQ(xmpp_stream_connect_via_proxy(c.s, "127.0.0.1", srv->port(), "xmpp.example.test", 5222,
                                                "example.test", 0, 0), 0);
        c.Until(2);
        EXPECT_FALSE(xmpp_stream_is_secure(c.s));
        // The password must not go out while only the tunnel is up. The refusal leaves the stream
        // usable, as the STARTTLS that follows shows.
        EXPECT_EQ(xmpp_stream_start_sasl(c.s, XMPP_SASL_PLAIN, "alice", "s3cr3t"), XMPP_NET_UNSUPPORTED);
        ASSERT_EQ(xmpp_stream_start_tls(c.s), 0);
        int r = 0;
        zvtest::CaptureStdout([&] { r = c.Until(4); });
        const bool good = std::string(cert) == "good";
        EXPECT_EQ(r, good ? XMPP_TIMEOUT : XMPP_NET_TLSFAIL);
        EXPECT_EQ(xmpp_stream_is_secure(c.s) != 0, good);
        // The certificate has to match the chat domain, not the address of the proxy or the host
        // named in CONNECT.
        EXPECT_EQ(std::string(xmpp_stream_tls_failure(c.s)),
                  good ? "" : "the chat server's certificate is not valid for example.test");
        xmpp_stream_disconnect(c.s);
        srv.reset();
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the request begins with the text.
        EXPECT_EQ(request.rfind("CONNECT xmpp.example.test:5222 ", 0), 0u);
        EXPECT_EQ(secureIn.find("to='example.test'") != std::string::npos, good);
    }
    io_openssl_set_ca_file(nullptr);
}

}  // namespace
