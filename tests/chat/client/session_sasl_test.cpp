// The client session's DIGEST-MD5 log-in against a scripted server, in each
// form the server's proof (rspauth) can take: as a challenge, inside
// <success/>, or missing. Only a proof that matches lets the log-in go on.
#include "chat/client/XmppSession.h"
#include "tests/chat/xmpp/xmpp_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

using namespace XmppNs;
using xt::Between;
using xt::DecodeB64;
using xt::ReadUntil;
using xt::SendAll;

// Sent twice on one connection: at the start, and again after the success, when the client opens a
// new stream.
const char kHeader[] = "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                       "xmlns:stream='http://etherx.jabber.org/streams' from='example.test' id='s1' version='1.0'>";
const char kSasl[] = "urn:ietf:params:xml:ns:xmpp-sasl";

// A failed encode gives an empty string; the encoder's buffer is copied before it is released.
std::string B64(const std::string& s) {
    char* e = xmpp_b64_encode(s.c_str(), static_cast<long>(s.size()));
    std::string r = e ? e : "";
    xmpp_mem_free(e);
    return r;
}

struct Events : EmptyJabberEventHandler {
    std::vector<std::pair<int, int>> loginErrors;
    bool loggedIn = false;
    void OnLoginError(int state, int code) override { loginErrors.push_back({state, code}); }
    void OnLoginSuccess(const char*) override { loggedIn = true; }
};

// Only ProofAsChallenge and ProofInSuccess let the client log in. ProofAndWrongSuccessData sends
// the right proof as a challenge and then a wrong one with the success, so an earlier match must
// not excuse what comes later.
enum Form { ProofAsChallenge, ProofInSuccess, NoProof, WrongProofInSuccess, WrongProofAsChallenge, ProofAndWrongSuccessData };

// A server offering DIGEST-MD5 only; after its success, bind and session.
void Serve(int fd, Form form, std::string* afterSuccess) {
    ReadUntil(fd, "version='1.0'>");
    SendAll(fd, std::string(kHeader) + "<stream:features><mechanisms xmlns='" + kSasl +
                    "'><mechanism>DIGEST-MD5</mechanism></mechanisms></stream:features>");
    ReadUntil(fd, "mechanism='DIGEST-MD5'/>");
    SendAll(fd, std::string("<challenge xmlns='") + kSasl + "'>" +
                    B64("realm=\"example.test\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",charset=utf-8,algorithm=md5-sess") +
                    "</challenge>");
    const std::string answer = DecodeB64(Between(ReadUntil(fd, "</response>"), "'>", "</response>"));
    char response[33], proof[33];
    // The server's side works out both hashes from the same password and nonce and the cnonce the
    // client chose; 33 bytes hold 32 hex digits and the terminator. response checks the client's
    // answer, and proof is what the server has to return.
    xmpp_digest_md5("alice", "example.test", "s3cr3t", "OA6MG9tEQGm2hh", Between(answer, "cnonce=\"", "\"").c_str(),
                    "xmpp/example.test", response, proof);
    EXPECT_EQ(Between(answer, "response=", ","), response) << answer;
    const std::string good = std::string("rspauth=") + proof, wrong = "rspauth=0123456789abcdef0123456789abcdef";
    const std::string challenge = std::string("<challenge xmlns='") + kSasl + "'>";
    const std::string success = std::string("<success xmlns='") + kSasl + "'";
    switch (form) {
        case ProofAsChallenge:
        case ProofAndWrongSuccessData:
            SendAll(fd, challenge + B64(good) + "</challenge>");
            // The client has to acknowledge the proof with a response element of its own; without
            // one the script ends and no success follows.
            if (ReadUntil(fd, "/>").find("<response") == std::string::npos) return;
            SendAll(fd, form == ProofAsChallenge ? success + "/>" : success + ">" + B64(wrong) + "</success>");
            break;
        case WrongProofAsChallenge:
            SendAll(fd, challenge + B64(wrong) + "</challenge>");
            // The client gives up; a server answers an abort with a failure.
            if (ReadUntil(fd, "/>").find("<abort") != std::string::npos)
                SendAll(fd, std::string("<failure xmlns='") + kSasl + "'><aborted/></failure>");
            break;
        case ProofInSuccess: SendAll(fd, success + ">" + B64(good) + "</success>"); break;
        case NoProof: SendAll(fd, success + "/>"); break;
        case WrongProofInSuccess: SendAll(fd, success + ">" + B64(wrong) + "</success>"); break;
    }
    // In the refused forms no new stream comes, so this wait is short. What was read is stored
    // even then, because the test searches it for a new stream or a bind.
    std::string got = ReadUntil(fd, "version='1.0'>", 1500);
    *afterSuccess = got;
    if (got.find("version='1.0'>") == std::string::npos) return;
    SendAll(fd, std::string(kHeader) + "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
                                       "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></stream:features>");
    got = ReadUntil(fd, "</iq>");
    // The answer repeats the id taken from the request, as the client goes by it to recognise its
    // answer.
    SendAll(fd, "<iq type='result' id='" + Between(got, "id='", "'") +
                    "'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>alice@example.test/Zorvelin</jid></bind></iq>");
    got = ReadUntil(fd, "</iq>");
    SendAll(fd, "<iq type='result' id='" + Between(got, "id='", "'") + "'/>");
    // Keeps the connection open until the client closes its stream, so a finished log-in is not
    // cut off by the server going away.
    ReadUntil(fd, "</stream:stream>", 3000);
}

TEST(SessionDigestMd5, TheServersProofIsRequiredInEveryForm) {
    struct Case { const char* name; Form form; bool logsIn; };
    const Case cases[] = {
        {"proof as a challenge", ProofAsChallenge, true},
        {"proof inside success", ProofInSuccess, true},
        {"success without a proof", NoProof, false},
        {"wrong proof inside success", WrongProofInSuccess, false},
        {"wrong proof as a challenge", WrongProofAsChallenge, false},
        {"proof, then success with other data", ProofAndWrongSuccessData, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string afterSuccess;
        // The script writes afterSuccess through the pointer while the client runs, so the string
        // is declared before srv and read only after srv.reset().
        auto srv = std::make_unique<xt::FakeServer>([&](int fd) { Serve(fd, k.form, &afterSuccess); });
        Events events;
        // TLS is not required here, since the script offers no STARTTLS.
        XmppSession session("alice@example.test/Zorvelin", false, &events, "ZorvelinSoftphone", "4.0.1119");
        ASSERT_EQ(session.Connect("127.0.0.1", srv->port(), "s3cr3t", false), 0);
        long end = xt::NowMs() + 8000;
        int r = XMPP_TIMEOUT;
        while (!events.loggedIn && events.loginErrors.empty() && xt::NowMs() < end) {
            r = session.Receive(1);
            // r keeps the result that ended the loop, and the refused forms compare it with
            // LOGINERR_AUTHFAIL. Unlike in a strict poll, 0 does not end the loop.
            if (r != XMPP_TIMEOUT && r != 0) break;
        }
        if (k.logsIn) {
            EXPECT_TRUE(events.loggedIn) << r;
            EXPECT_TRUE(events.loginErrors.empty());
            EXPECT_TRUE(session.IsLoggedIn());
        } else {
            EXPECT_FALSE(events.loggedIn);
            // Fatal, because the next line reads element 0.
            ASSERT_EQ(events.loginErrors.size(), 1u) << r;
            EXPECT_EQ(events.loginErrors[0], std::make_pair(int(LOGINSTATE_AUTHENTICATING), int(LOGINERR_AUTHFAIL)));
            EXPECT_EQ(r, LOGINERR_AUTHFAIL);
            EXPECT_FALSE(session.IsLoggedIn());
        }
        session.Disconnect();
        srv.reset();
        // After a refused proof the client sends no new stream and no bind.
        if (!k.logsIn) {
            EXPECT_EQ(afterSuccess.find("<stream:stream"), std::string::npos) << afterSuccess;
            EXPECT_EQ(afterSuccess.find("<iq"), std::string::npos) << afterSuccess;
        }
    }
}

}  // namespace
