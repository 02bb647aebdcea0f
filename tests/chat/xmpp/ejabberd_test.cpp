// The stream against a real ejabberd on loopback: SASL DIGEST-MD5 after STARTTLS.
#include "tests/chat/xmpp/server_fixture.h"

namespace {

// Logs in to a real server that the global environment starts before the first case and the cases
// share. A case sets up a login, connects, and then judges the return code, with the bound JID and
// the recorded outgoing text where those matter.
constexpr char kEjabberd[] = "ejabberd";
::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new xt::ServerEnv<xt::Ejabberd>);
using EjabberdTest = xt::ServerTest<xt::Ejabberd, kEjabberd>;

TEST_F(EjabberdTest, DigestMd5LoginBindAndSession) {
    xt::Login l("alice", "s3cr3t", "example.test", "desk");
    l.mechanism = XMPP_SASL_DIGEST_MD5;
    ASSERT_EQ(l.Connect("127.0.0.1", port()), 0) << l.sent;
    EXPECT_TRUE(l.featureBits & XMPP_FEATURE_SASL_DIGEST_MD5);
    EXPECT_TRUE(xmpp_stream_is_secure(l.stream));
    EXPECT_EQ(l.boundJid, "alice@example.test/desk");
    // The self-closing tag proves that auth carries no initial data: in DIGEST-MD5 the server's
    // challenge has to come first.
    EXPECT_NE(l.sent.find("mechanism='DIGEST-MD5'/>"), std::string::npos);
    // The traffic log never carries the credentials.
    EXPECT_NE(l.sent.find("<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>[SASL data redacted]</response>"), std::string::npos);
    EXPECT_EQ(l.sent.find("username="), std::string::npos);
}

TEST_F(EjabberdTest, DigestMd5WrongPasswordIsRefused) {
    xt::Login l("bob", "not-the-password", "example.test");
    l.mechanism = XMPP_SASL_DIGEST_MD5;
    EXPECT_EQ(l.Connect("127.0.0.1", port()), 102);
}

TEST_F(EjabberdTest, PlainAfterStartTls) {
    xt::Login l("bob", "s3cr3t", "example.test");
    ASSERT_EQ(l.Connect("127.0.0.1", port()), 0);
    // No resource was passed to the login, so this pins the default one.
    EXPECT_EQ(l.boundJid, "bob@example.test/Zorvelin");
}

}  // namespace
