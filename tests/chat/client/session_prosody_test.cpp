// The client session against a real prosody on loopback with two accounts:
// login ids, roster, presence of contacts already online, subscriptions both
// ways, messages with non-ASCII text, version replies, refused roster pushes
// and a second login elsewhere. The cases share one server and run in order.
#include "chat/client/XmppSession.h"
#include "tests/chat/xmpp/server_fixture.h"
#include "tests/chat/xmpp/xmpp_test_support.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace XmppNs;

// A reference to the shared pointer itself, not a copy, so a server stored there after static
// initialisation is seen through gServer too. It can be null, which SetUp checks before a case
// gets to use it.
xt::Prosody*& gServer = xt::SharedServer<xt::Prosody>();
::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new xt::ServerEnv<xt::Prosody>);

// Holds the text each session sent, under the user pointer the log hook is called with; sent()
// finds it by the session's address. The hook captures nothing, so that pointer is how it tells
// the clients apart. References into a std::map survive inserts, which lets the first case keep
// `out` while bob's client adds an entry.
std::map<void*, std::string>& Traffic() {
    static std::map<void*, std::string> t;
    return t;
}

struct Recorder : EmptyJabberEventHandler {
    std::vector<std::string> chats, presences, subscriptions, errors;
    std::vector<std::pair<int, int>> loginErrors;
    bool acceptSubscriptions = true;
    bool loggedIn = false, roster = false, conflict = false, disconnected = false;
    std::string bound;
    void OnChatMessage(xmpp_packet_info*, const char* body, const char* jid) override {
        chats.push_back(std::string(jid) + "|" + (body ? body : "<none>"));
    }
    void OnPresence(xmpp_packet_info*, const char* jid, int show, const char* status) override {
        presences.push_back(std::string(jid) + "|" + std::to_string(show) + "|" + (status ? status : "<none>"));
    }
    bool OnSubscriptionRequest(xmpp_packet_info*, const char* jid, const char*) override {
        subscriptions.push_back(std::string("subscribe|") + jid);
        return acceptSubscriptions;
    }
    void OnSubscribed(xmpp_packet_info*, const char* jid, const char*) override {
        subscriptions.push_back(std::string("subscribed|") + jid);
    }
    void OnLoginError(int state, int code) override { loginErrors.push_back({state, code}); }
    void OnLoginSuccess(const char* jid) override {
        loggedIn = true;
        bound = jid;
    }
    void OnRosterReceived() override { roster = true; }
    void OnResourceConflict(xmpp_node*) override { conflict = true; }
    void OnStreamError(xmpp_node* n) override {
        char* s = xmpp_node_to_string(nullptr, n);
        errors.push_back(s ? s : "");
        xmpp_mem_free(s);
    }
    void OnDisconnected() override { disconnected = true; }
};

// Ties a session to its recorder and puts waits on top of polling. events is declared before
// session, so it exists when the session's constructor is given its address, and it is destroyed
// after the session.
struct Client {
    Recorder events;
    XmppSession session;
    explicit Client(const std::string& jid) : session(jid.c_str(), true, &events, "ZorvelinSoftphone", "4.0.1119") {
        session.SetLogHook([](void* u, const char* t, int n, int dir) {
            // Direction 0 is the text this side sends. The length comes separately, so the text is
            // not taken to be null-terminated.
            if (dir == 0) Traffic()[u].append(t, static_cast<size_t>(n));
        });
    }
    ~Client() { Traffic().erase(&session); }
    const std::string& sent() { return Traffic()[&session]; }
    // Connects, then polls until the roster is in or a log-in error was recorded, since waiting on
    // after an error would only use up the time. A refused password comes back as
    // LOGINERR_AUTHFAIL, because Until hands on what Receive returned before it tests the
    // predicate again.
    int Login(const char* password = "s3cr3t") {
        int r = session.Connect("127.0.0.1", gServer->port, password, false);
        if (r) return r;
        return Until([&] { return session.IsRosterReceived() || !events.loginErrors.empty(); });
    }
    // Polls until pred holds; 0, or the first receive result other than a timeout.
    int Until(const std::function<bool()>& pred, int ms = 5000) {
        long end = xt::NowMs() + ms;
        while (!pred()) {
            if (xt::NowMs() > end) return -1;
            int r = session.Receive(0);
            // XMPP_TIMEOUT is the ordinary result here, also while a log-in makes progress;
            // anything else, 0 included, ends the wait.
            if (r != XMPP_TIMEOUT) return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return 0;
    }
};

// Polls both clients until pred holds.
bool Both(Client& a, Client& b, const std::function<bool()>& pred, int ms = 5000) {
    long end = xt::NowMs() + ms;
    while (!pred()) {
        if (xt::NowMs() > end) return false;
        // Both sessions run on this thread, so a request from one is answered only while the other
        // is polled as well. Any result but XMPP_TIMEOUT on either side gives up at once.
        if (a.session.Receive(0) != XMPP_TIMEOUT || b.session.Receive(0) != XMPP_TIMEOUT) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so Login can use gServer without
        // a check of its own.
        ASSERT_TRUE(gServer && gServer->ok) << "prosody did not start";
        io_openssl_set_ca_file(gServer->ca().c_str());
    }
    void TearDown() override { io_openssl_set_ca_file(nullptr); }
};

TEST_F(SessionTest, LoginSubscribeChatVersionAndRoster) {
    Client alice("alice@example.test/desk"), bob("bob@example.test/phone");
    ASSERT_EQ(alice.Login(), 0) << alice.sent();
    EXPECT_EQ(alice.session.GetLoginState(), LOGINSTATE_LOGGED_IN);
    EXPECT_EQ(alice.events.bound, "alice@example.test/desk");
    // Holds only while the two have no subscription on the server yet, so this case cannot run
    // after one that leaves them subscribed.
    EXPECT_EQ(alice.session.GetRoster().count("bob@example.test"), 0u);
    const std::string& out = alice.sent();
    size_t bind = out.find("id='bind_1'"), session = out.find("id='session_2'"),
           presence = out.find("<presence><priority>0</priority></presence>"),
           roster = out.find("<iq id='rosterquery3' type='get'><query xmlns='jabber:iq:roster'/></iq>");
    // npos is the largest size_t, so a missing roster request would satisfy presence < roster
    // below; the positions are therefore checked first.
    ASSERT_NE(bind, std::string::npos) << out;
    ASSERT_NE(session, std::string::npos) << out;
    ASSERT_NE(presence, std::string::npos) << out;
    ASSERT_NE(roster, std::string::npos) << out;
    EXPECT_TRUE(bind < session && session < presence && presence < roster);
    // out is what the log hook was given, so these two lines limit what the log may show, not what
    // goes to the server.
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(out.find("AGFsaWNlAHMzY3IzdA=="), std::string::npos);

    // Own presence with a status text, set before bob logs in.
    ASSERT_EQ(alice.session.SetPresence(XMPP_PRESENCE_AWAY, "at lunch \xC3\xA0 la caf\xC3\xA9", 5), 0);
    ASSERT_EQ(bob.Login(), 0) << bob.sent();

    // Subscriptions both ways, each answered by the other's handler.
    ASSERT_EQ(alice.session.Subscribe("bob@example.test", ""), 0);
    ASSERT_TRUE(Both(alice, bob, [&] {
        auto it = alice.session.GetRoster().find("bob@example.test");
        return it != alice.session.GetRoster().end() && it->second.subscrTo == 2;
    }));
    EXPECT_EQ(bob.events.subscriptions.at(0), "subscribe|alice@example.test");
    ASSERT_EQ(bob.session.Subscribe("alice@example.test", ""), 0);
    // The roster change and alice's presence arrive as separate stanzas, so the wait covers both;
    // subscrTo could be 2 before show and status are in.
    ASSERT_TRUE(Both(alice, bob, [&] {
        auto it = bob.session.GetRoster().find("alice@example.test");
        return it != bob.session.GetRoster().end() && it->second.subscrTo == 2 && it->second.presIsKnows;
    }));
    const Contact& a = bob.session.GetRoster().at("alice@example.test");
    EXPECT_EQ(a.show, XMPP_PRESENCE_AWAY);
    EXPECT_EQ(a.status, "at lunch \xC3\xA0 la caf\xC3\xA9");

    // Messages both ways, UTF-8 intact.
    const std::string text = "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80 <&'\">";
    // The text has characters of two, three and four UTF-8 bytes and the five that XML escapes, so
    // encoding and escaping must both survive the trip. One message goes to a bare JID and the
    // other to a full one, yet both handlers report the bare sender.
    ASSERT_EQ(alice.session.SendChatMessage("bob@example.test", text.c_str()), 0);
    ASSERT_EQ(bob.session.SendChatMessage("alice@example.test/desk", ("re: " + text).c_str()), 0);
    ASSERT_TRUE(Both(alice, bob, [&] { return !alice.events.chats.empty() && !bob.events.chats.empty(); }));
    EXPECT_EQ(bob.events.chats[0], "alice@example.test|" + text);
    EXPECT_EQ(alice.events.chats[0], "bob@example.test|re: " + text);

    // The keep-alive ping comes back as a chat message without body text.
    ASSERT_EQ(alice.session.SendPing(), 0);
    ASSERT_TRUE(Both(alice, bob, [&] { return alice.events.chats.size() == 2; }));
    EXPECT_EQ(alice.events.chats[1], "alice@example.test|<none>");

    // A version query with an apostrophe in its id; bob reads the raw answer.
    ASSERT_EQ(bob.session.SendRaw("<iq type='get' to='alice@example.test/desk' id='v&apos;1'>"
                                  "<query xmlns='jabber:iq:version'/></iq>"), 0);
    // A roster push from bob is refused and changes nothing.
    ASSERT_EQ(bob.session.SendRaw("<iq type='set' to='alice@example.test/desk' id='evil1'>"
                                  "<query xmlns='jabber:iq:roster'><item jid='mallory@example.test' "
                                  "subscription='both' name='Tom &amp; Jerry'/></query></iq>"), 0);
    // alice's own sent text shows both answers, so bob's side need not parse them. Once the
    // refusal is out, the roster check below cannot pass merely by being too early.
    ASSERT_TRUE(Both(alice, bob, [&] {
        const std::string& s = alice.sent();
        return s.find("id='v&apos;1'") != std::string::npos && s.find("id='evil1'") != std::string::npos;
    }));
    // The id is v'1 after parsing and must be escaped again, or its apostrophe would end the
    // single-quoted attribute.
    EXPECT_NE(alice.sent().find("<iq type='result' to='bob@example.test/phone' from='alice@example.test/desk' "
                                "id='v&apos;1'> <query xmlns='jabber:iq:version'> <name>ZorvelinSoftphone</name>"
                                "<version>4.0.1119</version> <os> </os> </query> </iq>"),
              std::string::npos) << alice.sent();
    EXPECT_NE(alice.sent().find("<iq type='error' to='bob@example.test/phone' id='evil1'>"), std::string::npos);
    EXPECT_EQ(alice.session.GetRoster().count("mallory@example.test"), 0u);

    // A presence without status text clears the one before.
    ASSERT_EQ(alice.session.SetPresence(XMPP_PRESENCE_DND, nullptr, 0), 0);
    ASSERT_TRUE(Both(alice, bob, [&] {
        return bob.session.GetRoster().at("alice@example.test").show == XMPP_PRESENCE_DND;
    }));
    EXPECT_EQ(bob.session.GetRoster().at("alice@example.test").status, "");

    // Bob stays online; a new alice session knows his presence once its roster is in.
    alice.session.Disconnect();
    // Same full JID as alice, who has just gone offline; with both online the server would end the
    // older session, as the next case shows.
    Client alice2("alice@example.test/desk");
    ASSERT_EQ(alice2.Login(), 0);
    ASSERT_TRUE(Both(alice2, bob, [&] {
        auto it = alice2.session.GetRoster().find("bob@example.test");
        return it != alice2.session.GetRoster().end() && it->second.presIsKnows;
    }));
    const Contact& b = alice2.session.GetRoster().at("bob@example.test");
    EXPECT_TRUE(b.inRoster);
    EXPECT_EQ(b.subscrTo, 2);
    EXPECT_EQ(b.subscrFrom, 2);
    EXPECT_EQ(b.show, XMPP_PRESENCE_AVAILABLE);

    // Not logged in: nothing goes out.
    alice2.session.Disconnect();
    EXPECT_EQ(alice2.session.SendChatMessage("bob@example.test", "x"), ERR_NOT_LOGGED_IN);
    EXPECT_EQ(alice2.session.Subscribe("bob@example.test", ""), ERR_NOT_LOGGED_IN);
}

TEST_F(SessionTest, WrongPasswordAndSecondLogin) {
    Client wrong("alice@example.test/x");
    EXPECT_EQ(wrong.Login("nope"), LOGINERR_AUTHFAIL);
    ASSERT_EQ(wrong.events.loginErrors.size(), 1u);
    EXPECT_EQ(wrong.events.loginErrors[0], std::make_pair(int(LOGINSTATE_AUTHENTICATING), int(LOGINERR_AUTHFAIL)));
    EXPECT_EQ(wrong.session.GetLoginState(), LOGINSTATE_NONE);

    Client first("bob@example.test/same"), second("bob@example.test/same");
    ASSERT_EQ(first.Login(), 0);
    ASSERT_EQ(second.Login(), 0);
    // first is not polled while second logs in, so the conflict is still unread here. Receive sets
    // the flag through the handler and returns ERR_CONFLICT in one call, which is why Until gives
    // that code and not 0.
    EXPECT_EQ(first.Until([&] { return first.events.conflict; }), ERR_CONFLICT);
    EXPECT_TRUE(first.events.conflict);
}

}  // namespace
