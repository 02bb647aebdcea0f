// The chat account against a real ejabberd, which offers DIGEST-MD5: the
// login takes it, ends with the roster, a message reaches a second client,
// and the server's stop never ends the stream cleanly.
#include "chat/client/JabberClient.h"
#include "tests/chat/client/server_stop.h"
#include "tests/chat/xmpp/xmpp_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace XmppNs;

struct Bob : EmptyJabberEventHandler {
    XmppSession session{"bob@example.test/phone", true, this, "t", "1"};
    std::vector<std::string> chats;
    void OnChatMessage(xmpp_packet_info*, const char* body, const char* jid) override {
        if (body) chats.push_back(std::string(jid) + "|" + body);
    }
    void OnLoginSuccess(const char*) override {}
};

std::string gSent, gReceived;

struct Ends : IIMClientToAppCallback {
    std::vector<IMEventInfo> errors;
    void OnIMClientEvent(int state, IMEventInfo* info) override {
        if (state == IMSTATE_ERROR && info) errors.push_back(*info);
        delete info;
    }
};

TEST(EjabberdSession, DigestMd5LoginRosterAndMessage) {
    xt::Ejabberd server;
    ASSERT_TRUE(server.ok) << "ejabberd did not start";
    io_openssl_set_ca_file(server.ca().c_str());

    JabberClient alice(nullptr, nullptr, "alice@example.test/Zorvelin", "s3cr3t", 1, UOS_ONLINE, "", 5);
    alice.Connect("127.0.0.1", server.port, false);
    alice.Session()->SetLogHook([](void*, const char* t, int n, int dir) {
        if (dir == 0) gSent.append(t, static_cast<size_t>(n));
    });
    Bob bob;
    ASSERT_EQ(bob.session.Connect("127.0.0.1", server.port, "s3cr3t", false), 0);
    long end = xt::NowMs() + 10000;
    while ((alice.GetState() != IMSTATE_CONNECTED || !bob.session.IsRosterReceived()) && xt::NowMs() < end) {
        IMEventInfo info;
        alice.Poll(0, &info);
        bob.session.Receive(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(alice.GetState(), IMSTATE_CONNECTED) << gSent;
    EXPECT_NE(gSent.find("mechanism='DIGEST-MD5'"), std::string::npos) << gSent;
    EXPECT_EQ(gSent.find("username="), std::string::npos);

    const std::string text = "gr\xC3\xBC\xC3\x9F \xE4\xBD\xA0\xE5\xA5\xBD";
    ASSERT_TRUE(alice.SendMsg("bob@example.test", QString::fromStdString(text)));
    end = xt::NowMs() + 5000;
    while (bob.chats.empty() && xt::NowMs() < end) {
        IMEventInfo info;
        alice.Poll(0, &info);
        bob.session.Receive(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(bob.chats.size(), 1u);
    EXPECT_EQ(bob.chats[0], "alice@example.test|" + text);

    // Stopped as a service manager stops it (SIGTERM).
    alice.Session()->SetLogHook([](void*, const char* t, int n, int dir) {
        if (dir == 1) gReceived.append(t, static_cast<size_t>(n));
    });
    Ends ends;
    alice.SetAppCallback(&ends);
    xt::Stop(server.pid);
    server.pid = -1;
    end = xt::NowMs() + 10000;
    while (ends.errors.empty() && xt::NowMs() < end) {
        IMEventInfo info;
        alice.Poll(0, &info);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Never a clean end of the stream (the scripted server's case): mostly a
    // system-shutdown stream error, and now and then (about one stop in eight
    // here) the TLS connection breaks off before it.
    ASSERT_FALSE(ends.errors.empty());
    xt::ExpectStopError(ends.errors[0], gReceived);
    EXPECT_TRUE(alice.ReconnectCounter().Active());
    io_openssl_set_ca_file(nullptr);
}

}  // namespace
