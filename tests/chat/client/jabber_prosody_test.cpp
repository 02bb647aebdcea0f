// The chat account against a real prosody on loopback: connect on the connect
// thread, roster and presence of contacts already online, own presence with a
// status, subscriptions, messages both ways with non-ASCII text, keep-alive,
// a server restart, a second login elsewhere and a wrong password. The second
// client is a bare session of our own library. Cases share one server, in order.
#include "chat/client/ChatConnectThread.h"
#include "chat/xmpp/xmpp_io.h"
#include "core/calls/MyEvent.h"
#include "tests/chat/client/server_stop.h"
#include "tests/chat/xmpp/server_fixture.h"
#include "tests/chat/xmpp/xmpp_test_support.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace XmppNs;

xt::Prosody*& gServer = xt::SharedServer<xt::Prosody>();
::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new xt::ServerEnv<xt::Prosody>);

QCoreApplication* App() {
    static int argc = 1;
    static char name[] = "jabber_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return app;
}

// The application side: events, presence changes and the connect thread's result.
struct AppSide : QObject, IIMClientToAppCallback, IPresenceListener {
    std::vector<std::pair<int, IMEventInfo>> events;
    std::vector<std::string> presences;  // jid|code|status
    std::vector<std::pair<int, std::unique_ptr<IMEventInfo>>> completions;
    void OnIMClientEvent(int state, IMEventInfo* info) override {
        events.push_back({state, info ? *info : IMEventInfo()});
        delete info;
    }
    void OnPresenceChange(const QString& jid, const int& code, const QString& status) override {
        presences.push_back((jid + "|" + QString::number(code) + "|" + status).toStdString());
    }
    bool event(QEvent* e) override {
        if (e->type() != ChatConnectCompleteEventType) return QObject::event(e);
        MyEvent* m = static_cast<MyEvent*>(e);
        completions.push_back({m->value, std::unique_ptr<IMEventInfo>(static_cast<IMEventInfo*>(m->payload))});
        m->payload = nullptr;  // taken: the event frees a record left in it
        return true;
    }
    bool HasPresence(const std::string& p) const {
        return std::find(presences.begin(), presences.end(), p) != presences.end();
    }
};

// Chat windows as lines per contact.
struct Lines {
    static std::vector<std::string>& All() {
        static std::vector<std::string> v;
        return v;
    }
};
struct FakeWindow : IChatWindow {
    IMContact* contact;
    explicit FakeWindow(IMContact* c) : contact(c) {}
    void ShowWindow(int) override {}
    void AddLine(const QString& text, int type) override {
        Lines::All().push_back((contact->Jid() + "|" + QString::number(type) + "|" + text).toStdString());
    }
    void DetachContact() override { delete this; }
};
IChatWindow* MakeWindow(IMContact* c, JabberClient*, const QString&) { return new FakeWindow(c); }

// A second client: a bare session that accepts every subscription.
struct Bob : EmptyJabberEventHandler {
    explicit Bob(const std::string& resource = "phone")
        : session(("bob@example.test/" + resource).c_str(), true, this, "t", "1") {}
    XmppSession session;
    std::vector<std::string> chats;
    void OnChatMessage(xmpp_packet_info*, const char* body, const char* jid) override {
        if (body) chats.push_back(std::string(jid) + "|" + body);
    }
    bool OnSubscriptionRequest(xmpp_packet_info*, const char*, const char*) override { return true; }
    void OnPresence(xmpp_packet_info*, const char*, int, const char*) override {}
    void OnLoginSuccess(const char*) override {}
    bool Login() {
        if (session.Connect("127.0.0.1", gServer->port, "s3cr3t", false)) return false;
        for (int i = 0; i < 500 && !session.IsRosterReceived(); ++i) {
            if (session.Receive(0) != XMPP_TIMEOUT) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return session.IsRosterReceived();
    }
    void Pump() { session.Receive(0); }
};

const std::string kAliceStatus = "in a meeting \xE2\x80\x94 r\xC3\xA9union";

class JabberTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gServer && gServer->ok) << "prosody did not start";
        App();
        io_openssl_set_ca_file(gServer->ca().c_str());
        JabberClient::SetChatWindowFactory(&MakeWindow);
        if (getenv("ZV_CHAT_DEBUG")) alice_debug_ = true;
    }
    void TearDown() override { io_openssl_set_ca_file(nullptr); }

    std::unique_ptr<JabberClient> MakeAlice(const char* password = "s3cr3t") {
        std::unique_ptr<JabberClient> c(new JabberClient(nullptr, nullptr, "alice@example.test/Zorvelin", password, 1,
                                                         UOS_AWAY, QString::fromStdString(kAliceStatus), 5));
        c->SetKeepalive(KEEPALIVE_PINGMSG, 120, 60);
        c->SetChatDebug(alice_debug_);
        return c;
    }
    // Connects on the connect thread, as the main window does; the completion record.
    std::unique_ptr<IMEventInfo> ConnectOnThread(JabberClient* c, const QString& server, int port = 0) {
        size_t before = app.completions.size();
        std::unique_ptr<ChatConnectThread> t(
            new ChatConnectThread(c, &app, server, port ? port : gServer->port, false));
        t->start();
        long end = xt::NowMs() + 10000;
        while (app.completions.size() == before && xt::NowMs() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(app.completions.size(), before + 1);
        if (app.completions.size() == before) return nullptr;
        EXPECT_EQ(app.completions.back().first, t->Serial());
        t->wait();
        t->ClearClient();
        c->SetAppCallback(&app);
        c->SetPresenceListener(&app);
        std::unique_ptr<IMEventInfo> r = std::move(app.completions.back().second);
        return r ? std::move(r) : std::unique_ptr<IMEventInfo>();
    }
    // Polls as the application tick does until pred holds; records asking for a reconnect go in out.
    bool PollUntil(JabberClient* c, const std::function<bool()>& pred, int ms = 8000,
                   std::vector<IMEventInfo>* out = nullptr, Bob* bob = nullptr) {
        long end = xt::NowMs() + ms;
        while (!pred()) {
            if (xt::NowMs() > end) return false;
            IMEventInfo info;
            c->Poll(0, &info);
            if (out && info.errorCode && info.willReconnect) out->push_back(info);
            if (bob) bob->Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    AppSide app;
    bool alice_debug_ = false;
};

TEST(PresenceCodes, MapsAndDescriptions) {
    const int common[] = {1, 2, 3, 4, 6, 7}, backend[] = {0, 1, 3, 4, 2, 5};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(CommonToBackendPresence(common[i]), backend[i]);
        EXPECT_EQ(BackendToCommonPresence(backend[i]), common[i]);
    }
    struct Bad { int code; const char* message; };
    for (Bad b : {Bad{0, "CommonToBackendPresence: unsupported presence code by backend"},
                  Bad{5, "CommonToBackendPresence: unsupported presence code by backend"},
                  Bad{8, "CommonToBackendPresence: specified presence code is out of range"},
                  Bad{-1, "CommonToBackendPresence: specified presence code is out of range"}}) {
        try {
            CommonToBackendPresence(b.code);
            ADD_FAILURE() << b.code;
        } catch (const MyException& e) {
            EXPECT_STREQ(e.what(), b.message);
        }
    }
    EXPECT_THROW(BackendToCommonPresence(6), MyException);
    EXPECT_EQ(CommonPresenceDescription(4), "Extended Away");
    EXPECT_EQ(CommonPresenceDescription(-1), "ERROR");
    EXPECT_THROW(CommonPresenceDescription(8), MyException);
}

TEST(ChatDebugLog, SaslTrafficIsLeftOutBothWays) {
    const char* ns = "xmlns='urn:ietf:params:xml:ns:xmpp-sasl'";
    const struct {
        std::string text;
        int direction;
        bool sasl;
    } cases[] = {
        {std::string("<auth ") + ns + " mechanism='PLAIN'>AGFsaWNlAHMzY3IzdA==</auth>", 0, true},
        {std::string("<response ") + ns + ">dXNlcm5hbWU9ImFsaWNlIg==</response>", 0, true},
        {std::string("<challenge ") + ns + ">bm9uY2U9IjEyMyI=</challenge>", 1, true},
        {std::string("</stream:features><challenge ") + ns + ">cmVhbG09ImV4Ig==", 1, true},
        {std::string("<success ") + ns + ">cnNwYXV0aD1hYmM=</success>", 1, true},
        {"<message to='bob@example.test'><body>auth</body></message>", 0, false},
        {"<message from='bob@example.test'><body>&lt;challenge</body></message>", 1, false},
        {std::string("<mechanisms ") + ns + "><mechanism>PLAIN</mechanism></mechanisms>", 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsSaslTraffic(c.text.c_str(), static_cast<int>(c.text.size()), c.direction), c.sasl) << c.text;
    EXPECT_FALSE(IsSaslTraffic(nullptr, 0, 1));
}

TEST_F(JabberTest, ConnectFailuresComeBackAsRecords) {
    std::unique_ptr<JabberClient> c = MakeAlice();
    std::unique_ptr<IMEventInfo> r = ConnectOnThread(c.get(), "127.0.0.1", xt::FreePort());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->errorCode, IMSTATE_CONNECT_RESULT);
    EXPECT_EQ(r->backendCode, 0);
    EXPECT_FALSE(r->willReconnect);
    EXPECT_EQ(r->message.toStdString(), "Connect failed with error 10: XMPP_NET_NOCONN");
    // The countdown runs: the second poll asks for the reconnect.
    IMEventInfo info;
    c->Poll(0, &info);
    EXPECT_FALSE(info.willReconnect);
    c->Poll(0, &info);
    EXPECT_TRUE(info.willReconnect);
    EXPECT_EQ(info.errorCode, IMSTATE_CONNECT_RESULT);
    r = ConnectOnThread(c.get(), "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message.toStdString(), "Reconnect failed with error 10: XMPP_NET_NOCONN");
    // Every thread gets the next serial.
    ChatConnectThread a(c.get(), &app, "127.0.0.1", 1, false), b(c.get(), &app, "127.0.0.1", 1, false);
    EXPECT_EQ(b.Serial(), a.Serial() + 1);
    // A host that does not resolve.
    r = ConnectOnThread(c.get(), "no-such-host.invalid");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message.toStdString(), "Connect failed with error 8: XMPP_NET_NODNS");
}

// A server that answers STARTTLS with <proceed/> and then never speaks TLS:
// the handshake's wait runs on the connect thread, so the GUI thread's event
// loop keeps turning, and the failure comes back in the thread's result.
TEST_F(JabberTest, StalledTlsHandshakeWaitsOnTheConnectThread) {
    const int savedTimeout = io_handshake_timeout_ms;
    io_handshake_timeout_ms = 1500;
    xt::FakeServer srv([](int fd) {
        xt::ReadUntil(fd, "version='1.0'>");
        xt::SendAll(fd, "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                        "xmlns:stream='http://etherx.jabber.org/streams' id='s1' from='example.test' "
                        "version='1.0'><stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'>"
                        "<required/></starttls></stream:features>");
        xt::ReadUntil(fd, "<starttls");
        xt::SendAll(fd, "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
        xt::ReadUntil(fd, "never", 4000);  // the client's hello goes unanswered
    });
    std::unique_ptr<JabberClient> c = MakeAlice();
    ChatConnectThread t(c.get(), &app, "127.0.0.1", srv.port(), false);
    const long t0 = xt::NowMs();
    t.start();
    long longestGap = 0, last = t0;
    while (app.completions.empty() && xt::NowMs() - t0 < 8000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        longestGap = std::max(longestGap, xt::NowMs() - last);
        last = xt::NowMs();
    }
    const long took = xt::NowMs() - t0;
    t.wait();
    t.ClearClient();
    io_handshake_timeout_ms = savedTimeout;
    ASSERT_EQ(app.completions.size(), 1u);
    EXPECT_GE(took, 1400);
    EXPECT_LT(longestGap, 500);
    ASSERT_TRUE(app.completions[0].second);
    const std::string message = app.completions[0].second->message.toStdString();
    EXPECT_EQ(app.completions[0].second->errorCode, IMSTATE_CONNECT_RESULT);
    EXPECT_EQ(message.rfind("Connect failed", 0), 0u) << message;
    // Nothing is left for the GUI thread to wait on.
    c->SetAppCallback(&app);
    IMEventInfo info;
    const long p0 = xt::NowMs();
    c->Poll(0, &info);
    EXPECT_LT(xt::NowMs() - p0, 200);
    EXPECT_NE(c->GetState(), IMSTATE_CONNECTED);
}

TEST_F(JabberTest, WrongPasswordIsReportedAndNotRetried) {
    std::unique_ptr<JabberClient> c = MakeAlice("wrong");
    ASSERT_FALSE(ConnectOnThread(c.get(), "127.0.0.1"));
    ASSERT_TRUE(PollUntil(c.get(), [&] { return !app.events.empty() && app.events.back().first == IMSTATE_ERROR; }));
    const IMEventInfo& e = app.events.back().second;
    EXPECT_EQ(e.errorCode, IMERR_LOGIN);
    EXPECT_EQ(e.backendCode, LOGINERR_AUTHFAIL);
    EXPECT_EQ(e.message.toStdString(), "Login error LOGINERR_AUTHFAIL at login stage 4");
    EXPECT_FALSE(e.willReconnect);
    EXPECT_FALSE(c->ReconnectCounter().Active());
    EXPECT_EQ(c->GetState(), IMSTATE_DISCONNECTED);
}

TEST_F(JabberTest, RosterPresenceSubscriptionsAndMessages) {
    Bob bob;
    ASSERT_TRUE(bob.Login());
    std::unique_ptr<JabberClient> alice = MakeAlice();
    ASSERT_FALSE(ConnectOnThread(alice.get(), "127.0.0.1"));
    ASSERT_TRUE(PollUntil(alice.get(), [&] { return alice->GetState() == IMSTATE_CONNECTED; }));
    // Unknown contact: undefined, and a subscription request goes out, which
    // bob accepts; bob's own request is accepted by alice (same domain).
    QString status = "x";
    EXPECT_EQ(alice->GetUserPresence("bob@example.test", status), UOS_UNDEFINED);
    EXPECT_TRUE(status.isEmpty());
    ASSERT_EQ(bob.session.Subscribe("alice@example.test", ""), 0);
    ASSERT_TRUE(PollUntil(alice.get(), [&] {
        auto it = alice->Session()->GetRoster().find("bob@example.test");
        return it != alice->Session()->GetRoster().end() && it->second.subscrTo == 2 && it->second.subscrFrom == 2 &&
               app.HasPresence("bob@example.test|2|");
    }, 8000, nullptr, &bob));
    EXPECT_EQ(alice->GetUserPresence("BOB@example.test", status), UOS_ONLINE);
    const Contact& a = bob.session.GetRoster().at("alice@example.test");
    EXPECT_EQ(a.show, XMPP_PRESENCE_AWAY);
    EXPECT_EQ(a.status, kAliceStatus);

    // Messages both ways; the window shows what came in.
    const std::string text = "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80 <b>&amp;</b>";
    Lines::All().clear();
    ASSERT_TRUE(alice->SendMsg("bob@example.test", QString::fromStdString(text)));
    ASSERT_EQ(bob.session.SendChatMessage("alice@example.test/Zorvelin", ("re " + text).c_str()), 0);
    ASSERT_TRUE(PollUntil(alice.get(), [&] { return !Lines::All().empty() && !bob.chats.empty(); }, 8000, nullptr,
                          &bob));
    EXPECT_EQ(Lines::All()[0], "bob@example.test|0|re " + text);
    EXPECT_EQ(bob.chats[0], "alice@example.test|" + text);

    // A presence change of bob's reaches the listener.
    ASSERT_EQ(bob.session.SetPresence(XMPP_PRESENCE_XA, "gone \xC3\xBC", 0), 0);
    ASSERT_TRUE(PollUntil(alice.get(), [&] { return app.HasPresence("bob@example.test|4|gone \xC3\xBC"); }, 8000,
                          nullptr, &bob));

    // A new alice session: bob was online before it logged in, and its listener still hears him.
    alice.reset();
    app.presences.clear();
    alice = MakeAlice();
    ASSERT_FALSE(ConnectOnThread(alice.get(), "127.0.0.1"));
    ASSERT_TRUE(PollUntil(alice.get(), [&] { return app.HasPresence("bob@example.test|4|gone \xC3\xBC"); }, 8000,
                          nullptr, &bob))
        << (app.presences.empty() ? "" : app.presences[0]);

    // Setting presence while logged in goes out; an unsupported code changes nothing.
    EXPECT_THROW(alice->SetPresence(UOS_INVISIBLE, "x", 5), MyException);
    alice->SetPresence(UOS_DO_NOT_DISTURB, "busy", 5);
    ASSERT_TRUE(PollUntil(alice.get(), [&] {
        return bob.session.GetRoster().at("alice@example.test").show == XMPP_PRESENCE_DND;
    }, 8000, nullptr, &bob));
    EXPECT_EQ(bob.session.GetRoster().at("alice@example.test").status, "busy");
}

// bob on two clients: online while either is, with the show and status of
// the more available one; offline within 3 s after the last signs off. A
// reconnect starts from what the server says then, not from the last session.
TEST_F(JabberTest, ContactOnTwoClientsStaysOnlineUntilTheLastSignsOff) {
    std::unique_ptr<Bob> desk(new Bob("desk")), phone(new Bob("phone"));
    ASSERT_TRUE(desk->Login());
    ASSERT_TRUE(phone->Login());
    std::unique_ptr<JabberClient> alice = MakeAlice();
    ASSERT_FALSE(ConnectOnThread(alice.get(), "127.0.0.1"));
    auto until = [&](const std::function<bool()>& pred, int ms = 8000) {
        long end = xt::NowMs() + ms;
        while (!pred()) {
            if (xt::NowMs() > end) return false;
            IMEventInfo info;
            alice->Poll(0, &info);
            for (Bob* b : {desk.get(), phone.get()})
                if (b) b->Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    };
    // What the listener heard of bob (alice's own resources are heard too).
    auto heard = [&] {
        std::vector<std::string> v;
        for (const std::string& p : app.presences)
            if (p.rfind("bob@example.test|", 0) == 0) v.push_back(p);
        return v;
    };
    QString status;
    auto presence = [&] {
        try {
            const int code = alice->GetUserPresence("bob@example.test", status);
            return std::to_string(code) + "|" + status.toStdString();
        } catch (const std::exception& e) {
            return std::string("thrown: ") + e.what();
        }
    };
    ASSERT_TRUE(until([&] { return alice->GetState() == IMSTATE_CONNECTED; }));
    // Subscribed both ways (an earlier case may have done it): alice's first
    // question asks bob, who accepts, and bob asks alice.
    presence();
    ASSERT_EQ(desk->session.Subscribe("alice@example.test", ""), 0);
    ASSERT_TRUE(until([&] {
        auto it = alice->Session()->GetRoster().find("bob@example.test");
        return it != alice->Session()->GetRoster().end() && it->second.subscrTo == 2 && it->second.subscrFrom == 2;
    }));

    // One after the other: the two clients' presences may reach alice in either order.
    ASSERT_EQ(desk->session.SetPresence(XMPP_PRESENCE_AWAY, "at the desk", 0), 0);
    ASSERT_TRUE(until([&] {
        const Contact& b = alice->Session()->GetRoster().at("bob@example.test");
        return b.resources.count("desk") && b.resources.at("desk").status == "at the desk";
    }));
    ASSERT_EQ(phone->session.SetPresence(XMPP_PRESENCE_CHAT, "on the phone \xE2\x98\x8E", 0), 0);
    ASSERT_TRUE(until([&] { return presence() == "6|on the phone \xE2\x98\x8E"; })) << presence();
    EXPECT_TRUE(app.HasPresence("bob@example.test|6|on the phone \xE2\x98\x8E"));

    // The phone signs off: the desk's presence, and it stays.
    app.presences.clear();
    phone->session.Disconnect();
    ASSERT_TRUE(until([&] { return presence() == "3|at the desk"; })) << presence();
    ASSERT_EQ(heard(), std::vector<std::string>{"bob@example.test|3|at the desk"});
    int polls = 0;
    until([&] { return ++polls > 100; });
    EXPECT_EQ(presence(), "3|at the desk");
    EXPECT_EQ(heard(), std::vector<std::string>{"bob@example.test|3|at the desk"});
    // Messages to bob reach the client that is online; its answer comes back.
    Lines::All().clear();
    ASSERT_TRUE(alice->SendMsg("bob@example.test", "still there?"));
    ASSERT_TRUE(until([&] { return !desk->chats.empty(); }));
    EXPECT_EQ(desk->chats[0], "alice@example.test|still there?");
    ASSERT_EQ(desk->session.SendChatMessage("alice@example.test/Zorvelin", "yes, at the desk"), 0);
    ASSERT_TRUE(until([&] { return !Lines::All().empty(); }));
    EXPECT_EQ(Lines::All()[0], "bob@example.test|0|yes, at the desk");
    // An update of the desk is bob's.
    ASSERT_EQ(desk->session.SetPresence(XMPP_PRESENCE_DND, "busy", 0), 0);
    ASSERT_TRUE(until([&] { return presence() == "7|busy"; })) << presence();

    // The phone back; alice's chat goes offline, the phone signs off meanwhile:
    // after the reconnect bob is the desk alone.
    phone.reset(new Bob("phone"));
    ASSERT_TRUE(phone->Login());
    ASSERT_EQ(phone->session.SetPresence(XMPP_PRESENCE_CHAT, "back", 0), 0);
    // The desk hears its own account's other client come and go: the server has seen it.
    auto deskSeesPhone = [&] {
        const auto& roster = desk->session.GetRoster();
        auto it = roster.find("bob@example.test");
        return it != roster.end() && it->second.resources.count("phone") > 0;
    };
    ASSERT_TRUE(until([&] { return presence() == "6|back" && deskSeesPhone(); })) << presence();
    alice->Session()->Disconnect();
    EXPECT_EQ(presence(), "thrown: JabberClient::GetUserPresence: Not connected and no client instance is existing");
    phone->session.Disconnect();
    phone.reset();
    ASSERT_TRUE(until([&] { return !deskSeesPhone(); }));
    app.presences.clear();
    ASSERT_FALSE(ConnectOnThread(alice.get(), ""));
    ASSERT_TRUE(until([&] { return alice->GetState() == IMSTATE_CONNECTED && presence() == "7|busy"; }))
        << presence();
    EXPECT_EQ(heard(), std::vector<std::string>{"bob@example.test|7|busy"});

    // The last one signs off: offline within 3 s.
    const long off = xt::NowMs();
    desk->session.Disconnect();
    ASSERT_TRUE(until([&] { return presence() == "1|"; }, 3000)) << presence();
    EXPECT_LE(xt::NowMs() - off, 3000);
    ASSERT_FALSE(heard().empty());
    EXPECT_EQ(heard().back(), "bob@example.test|1|");
}

// Error answers are anyone's to send: a contact's twenty leave chat as it was.
TEST_F(JabberTest, ContactsIqErrorsLeaveChatOnline) {
    Bob bob;
    ASSERT_TRUE(bob.Login());
    std::unique_ptr<JabberClient> alice = MakeAlice();
    ASSERT_FALSE(ConnectOnThread(alice.get(), "127.0.0.1"));
    ASSERT_TRUE(PollUntil(alice.get(), [&] { return alice->GetState() == IMSTATE_CONNECTED; }));
    const size_t before = app.events.size();
    for (int i = 0; i < 20; ++i) {
        const std::string e = "<iq type='error' to='alice@example.test/Zorvelin' id='e" + std::to_string(i) +
                              "'><error type='cancel'><item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
                              "</error></iq>";
        ASSERT_EQ(bob.session.SendRaw(e.c_str()), 0);
    }
    // A message after them shows they have all been read.
    Lines::All().clear();
    ASSERT_EQ(bob.session.SendChatMessage("alice@example.test/Zorvelin", "after the errors"), 0);
    std::vector<IMEventInfo> asks;
    ASSERT_TRUE(PollUntil(alice.get(), [&] { return !Lines::All().empty(); }, 8000, &asks, &bob));
    EXPECT_EQ(Lines::All()[0], "bob@example.test|0|after the errors");
    int polls = 0;
    PollUntil(alice.get(), [&] { return ++polls > 50; }, 5000, &asks, &bob);
    EXPECT_TRUE(asks.empty());
    for (size_t i = before; i < app.events.size(); ++i) EXPECT_NE(app.events[i].first, IMSTATE_ERROR);
    EXPECT_EQ(alice->GetState(), IMSTATE_CONNECTED);
    EXPECT_FALSE(alice->ReconnectCounter().Active());
}

TEST_F(JabberTest, KeepaliveEchoAndZeroInterval) {
    std::unique_ptr<JabberClient> alice = MakeAlice();
    alice->SetKeepalive(KEEPALIVE_PINGMSG, 3, 40);
    ASSERT_FALSE(ConnectOnThread(alice.get(), "127.0.0.1"));
    ASSERT_TRUE(PollUntil(alice.get(), [&] { return alice->GetState() == IMSTATE_CONNECTED; }));
    std::vector<IMEventInfo> errors;
    int polls = 0;
    PollUntil(alice.get(), [&] { return ++polls > 300; }, 20000, &errors);
    EXPECT_TRUE(errors.empty()) << errors[0].errorCode << " " << errors[0].backendCode << " " << errors[0].message.toStdString();
    EXPECT_EQ(alice->GetState(), IMSTATE_CONNECTED);
    // Whitespace with an interval of 0 is taken as 1: blanks every poll, no division by zero.
    alice->SetKeepalive(KEEPALIVE_WHITESPACE, 0, 0);
    polls = 0;
    PollUntil(alice.get(), [&] { return ++polls > 20; }, 5000, &errors);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(alice->GetState(), IMSTATE_CONNECTED);
}

TEST_F(JabberTest, SecondLoginElsewhereIsAConflictWithoutReconnect) {
    std::unique_ptr<JabberClient> first = MakeAlice(), second = MakeAlice();
    ASSERT_FALSE(ConnectOnThread(first.get(), "127.0.0.1"));
    ASSERT_TRUE(PollUntil(first.get(), [&] { return first->GetState() == IMSTATE_CONNECTED; }));
    AppSide other;
    ASSERT_FALSE(ConnectOnThread(second.get(), "127.0.0.1"));
    second->SetAppCallback(&other);
    ASSERT_TRUE(PollUntil(second.get(), [&] { return second->GetState() == IMSTATE_CONNECTED; }));
    ASSERT_TRUE(PollUntil(first.get(), [&] { return first->GetState() == IMSTATE_DISCONNECTED; }));
    bool conflict = false;
    for (auto& e : app.events)
        if (e.first == IMSTATE_ERROR && e.second.errorCode == IMERR_CONFLICT && !e.second.willReconnect) conflict = true;
    EXPECT_TRUE(conflict);
    EXPECT_FALSE(first->ReconnectCounter().Active());
}

TEST_F(JabberTest, ServerRestartEndsOnlineWithPresenceRestored) {
    std::unique_ptr<JabberClient> alice = MakeAlice();
    ASSERT_FALSE(ConnectOnThread(alice.get(), "127.0.0.1"));
    // During the login the session refuses it; the client keeps it for the next session.
    try {
        alice->SetPresence(UOS_AWAY, "after restart", 5);
        ADD_FAILURE() << "no throw";
    } catch (const MyException& e) {
        EXPECT_STREQ(e.what(), "SetPresence: error setting presence Error code: ERR_NOT_LOGGED_IN");
    }
    ASSERT_TRUE(PollUntil(alice.get(), [&] { return alice->GetState() == IMSTATE_CONNECTED; }));

    // Stopped by SIGTERM: the error event tells how the stream ended; the poll
    // records that ask for the reconnect are the countdown's.
    static std::string received;
    received.clear();
    alice->Session()->SetLogHook([](void*, const char* t, int n, int dir) {
        if (dir == 1) received.append(t, static_cast<size_t>(n));
    });
    const size_t before = app.events.size();
    xt::Stop(gServer->pid);
    std::vector<IMEventInfo> asks;
    ASSERT_TRUE(PollUntil(alice.get(), [&] { return !asks.empty(); }, 8000, &asks));
    EXPECT_NE(alice->GetState(), IMSTATE_CONNECTED);
    EXPECT_EQ(asks[0].errorCode, IMSTATE_CONNECT_RESULT);
    const auto error = std::find_if(app.events.begin() + static_cast<long>(before), app.events.end(),
                                    [](const auto& e) { return e.first == IMSTATE_ERROR; });
    ASSERT_NE(error, app.events.end());
    xt::ExpectStopError(error->second, received);
    std::string d = gServer->dir.path();
    gServer->pid = xt::Spawn({"/usr/bin/prosody", "-F", "--config", d + "/prosody.cfg.lua"}, {}, d + "/out.log", d);
    ASSERT_TRUE(xt::WaitForPort(gServer->port, 10000));
    // Reconnect whenever a record asks for one, as the application does,
    // starting with the one already asked for.
    long end = xt::NowMs() + 20000;
    bool ask = true;
    while (alice->GetState() != IMSTATE_CONNECTED && xt::NowMs() < end) {
        if (ask) ConnectOnThread(alice.get(), "");
        IMEventInfo info;
        alice->Poll(0, &info);
        ask = info.errorCode && info.willReconnect;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(alice->GetState(), IMSTATE_CONNECTED);
    Bob bob;
    ASSERT_TRUE(bob.Login());
    ASSERT_TRUE(PollUntil(alice.get(), [&] {
        auto it = bob.session.GetRoster().find("alice@example.test");
        return it != bob.session.GetRoster().end() && it->second.presIsKnows && it->second.show == XMPP_PRESENCE_AWAY;
    }, 8000, nullptr, &bob));
    EXPECT_EQ(bob.session.GetRoster().at("alice@example.test").status, "after restart");
}

TEST_F(JabberTest, SilentServerFailsTheKeepaliveOnSchedule) {
    std::unique_ptr<JabberClient> alice = MakeAlice();
    ASSERT_FALSE(ConnectOnThread(alice.get(), "127.0.0.1"));
    ASSERT_TRUE(PollUntil(alice.get(), [&] { return alice->GetState() == IMSTATE_CONNECTED; }));
    kill(gServer->pid, SIGSTOP);
    alice->SetKeepalive(KEEPALIVE_PINGMSG, 3, 5);
    size_t before = app.events.size();
    int errorPoll = 0;
    for (int poll = 1; poll <= 20 && !errorPoll; ++poll) {
        IMEventInfo info;
        alice->Poll(0, &info);
        if (info.errorCode) {
            errorPoll = poll;
            EXPECT_EQ(info.errorCode, IMERR_KEEPALIVE);
            EXPECT_EQ(info.backendCode, XMPP_NET_RWERR);
        }
    }
    kill(gServer->pid, SIGCONT);
    // The ping went out on poll 3; no echo by poll 3 + 5, so poll 9 fails.
    EXPECT_EQ(errorPoll, 9);
    ASSERT_GT(app.events.size(), before);
    EXPECT_EQ(app.events.back().first, IMSTATE_ERROR);
    EXPECT_TRUE(app.events.back().second.willReconnect);
    // First reconnect asked on the second poll after the failure.
    IMEventInfo info;
    alice->Poll(0, &info);
    EXPECT_FALSE(info.willReconnect);
    alice->Poll(0, &info);
    EXPECT_TRUE(info.willReconnect);
    // Polls count for the login too: the short period would end it before the server catches up.
    alice->SetKeepalive(KEEPALIVE_PINGMSG, 120, 60);
    ASSERT_FALSE(ConnectOnThread(alice.get(), ""));
    ASSERT_TRUE(PollUntil(alice.get(), [&] { return alice->GetState() == IMSTATE_CONNECTED; }));
    EXPECT_FALSE(alice->ReconnectCounter().Active());
    EXPECT_EQ(alice->ReconnectCounter().attempts, 0);
}

TEST_F(JabberTest, KilledServerIsNoticedAsANetworkError) {
    std::unique_ptr<JabberClient> alice = MakeAlice();
    alice->SetKeepalive(KEEPALIVE_NONE, 0, 0);
    ASSERT_FALSE(ConnectOnThread(alice.get(), "127.0.0.1"));
    ASSERT_TRUE(PollUntil(alice.get(), [&] { return alice->GetState() == IMSTATE_CONNECTED; }));
    kill(gServer->pid, SIGKILL);
    waitpid(gServer->pid, nullptr, 0);
    std::vector<IMEventInfo> asks;
    ASSERT_TRUE(PollUntil(alice.get(), [&] { return !asks.empty(); }, 5000, &asks));
    bool network = false;
    for (auto& e : app.events)
        if (e.first == IMSTATE_ERROR && e.second.errorCode == IMERR_NETWORK && e.second.willReconnect) network = true;
    EXPECT_TRUE(network);
    EXPECT_NE(alice->GetState(), IMSTATE_CONNECTED);
    std::string d = gServer->dir.path();
    gServer->pid = xt::Spawn({"/usr/bin/prosody", "-F", "--config", d + "/prosody.cfg.lua"}, {}, d + "/out.log", d);
    ASSERT_TRUE(xt::WaitForPort(gServer->port, 10000));
}

}  // namespace
