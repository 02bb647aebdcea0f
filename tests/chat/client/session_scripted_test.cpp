// The session and the chat account against a scripted server, for log-ins
// that a real server does not break on demand: no STARTTLS, PLAIN offered in
// the clear, wrong or failed bind and session answers, a refused roster; and
// for what the account does about it: error answers that change nothing, a
// server that binds its own resource, a stream it ends, a log-in it stalls.
#include "chat/client/JabberClient.h"
#include "chat/xmpp/xmpp_io.h"
#include "core/services/Logger.h"
#include "tests/chat/client/scripted_xmpp_server.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <regex>

namespace {

using namespace XmppNs;
using xt::ScriptConn;
using xt::ScriptedServer;

// Makes the certificates once, on the first call, and hands the same directory to every later one.
// The returned reference stays valid because the TempDir is not deleted. A failure is reported
// with EXPECT_TRUE, as an ASSERT returns without a value and would not compile in a lambda that
// returns a pointer.
const std::string& CertDir() {
    static zvtest::TempDir* dir = [] {
        auto* d = new zvtest::TempDir;
        EXPECT_TRUE(xt::MakeCerts(d->path()));
        return d;
    }();
    return dir->path();
}

// Each case logs to a file of its own, which it reads back (standard output
// gets only a Latin-1 echo).
class Scripted : public ::testing::Test {
protected:
    // Runs before each case: TLS trusts the test CA, and the log goes to this case's own file.
    // ScriptedClient's SetUp calls it first.
    void SetUp() override {
        io_openssl_set_ca_file((CertDir() + "/ca.pem").c_str());
        Logger::Instance().Open(logFile_.c_str(), 0);
    }
    void TearDown() override { io_openssl_set_ca_file(nullptr); }
    std::string LogText() const { return zvtest::ReadFile(logFile_); }
    zvtest::TempDir logDir_;
    const std::string logFile_ = logDir_.file("softphone.log");
};

// Keeps what the session tells its handler during a log-in. iqErrors has to stay 0 in the log-in
// cases, which shows that a refused bind, session or roster request is reported as a log-in error
// and not as a stray IQ error as well.
struct Recorder : EmptyJabberEventHandler {
    std::vector<std::pair<int, int>> loginErrors;
    int iqErrors = 0;
    bool roster = false;
    void OnLoginError(int state, int code) override { loginErrors.push_back({state, code}); }
    void OnIqError(xmpp_packet_info*) override { ++iqErrors; }
    void OnLoginSuccess(const char*) override {}
    void OnRosterReceived() override { roster = true; }
};

// ---- the session's log-in -------------------------------------------------------

TEST_F(Scripted, LoginFailuresEndInTheirErrorWithNothingSentAfter) {
    const std::string bindError = xt::IqError("bind_1", "conflict");
    // One scripted log-in and its outcome. A non-zero code in loginError marks a failure: exactly
    // one error with that state and code, no roster, and Receive returning the same code. With {0,
    // 0} the roster must arrive and no error may. printed and logged are optional; a null logged
    // also demands that no refusal line is in the log.
    struct Case {
        const char* name;
        bool tlsRequired;
        std::function<bool(ScriptConn&)> script;  // up to the step the client fails on
        std::pair<int, int> loginError;           // state, code; {0, 0}: the log-in succeeds
        int stateAfter;
        std::vector<std::string> neverSent;
        const char* printed;  // a line the client prints on the way
        const char* logged;   // a line it logs
    };
    // The scripts are && chains: a step the client does not take makes the chain false, and the
    // case then fails on `scripted`. The state after a failure differs: a bind error leaves
    // LOGINSTATE_NONE, while a bind answer with the wrong id leaves LOGINSTATE_BINDING_RESOURCE.
    const Case cases[] = {
        {"no STARTTLS while TLS is required", true,
         [](ScriptConn& c) {
             // Both mechanisms are on offer, yet the client must use neither on a stream without
             // TLS when TLS is required.
             return c.Open("<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>"
                           "DIGEST-MD5</mechanism><mechanism>PLAIN</mechanism></mechanisms></stream:features>");
         },
         {LOGINSTATE_CONNECTED, LOGINERR_NO_AUTHMETHOD}, LOGINSTATE_NONE, {"<auth", "<starttls", "<response"}, nullptr,
         nullptr},
        {"PLAIN offered only on a plain stream", false,
         [](ScriptConn& c) { return c.Open(xt::kPlainFeatures); },
         {LOGINSTATE_CONNECTED, LOGINERR_NO_AUTHMETHOD}, LOGINSTATE_NONE, {"<auth", "AGFsaWNl"}, nullptr, nullptr},
        {"PLAIN beside STARTTLS waits for TLS", false,
         [](ScriptConn& c) {
             // PLAIN is on offer before TLS as well, but the client is expected to ask for
             // STARTTLS first and to send its credentials on the new stream inside it; if it did
             // not, the chain would stop at StartTls.
             return c.Open("<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"
                           "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN</mechanism>"
                           "</mechanisms></stream:features>") &&
                    c.StartTls() && c.Open(xt::kPlainFeatures) && c.Auth() && c.Open(xt::kBindFeatures) &&
                    c.Answer(xt::BindResult("alice@example.test/Zorvelin")) &&
                    c.Answer("<iq type='result' id='session_2'/>") && c.Roster();
         },
         {0, 0}, LOGINSTATE_LOGGED_IN, {}, nullptr, nullptr},
        {"bind answer with another id", true,
         [](ScriptConn& c) {
             // The client's request has the id bind_1, so a result for bind_7 is not its answer,
             // although the JID in it is right.
             return c.Open(xt::kStartTlsFeatures) && c.StartTls() && c.Open(xt::kPlainFeatures) && c.Auth() &&
                    c.Open(xt::kBindFeatures) && c.Answer(xt::BindResult("alice@example.test/Zorvelin", "bind_7"));
         },
         {LOGINSTATE_BINDING_RESOURCE, LOGINERR_PROTOCOL}, LOGINSTATE_BINDING_RESOURCE,
         {"session_", "<presence", "rosterquery"}, nullptr, nullptr},
        {"bind error", true,
         [&](ScriptConn& c) {
             return c.Open(xt::kStartTlsFeatures) && c.StartTls() && c.Open(xt::kPlainFeatures) && c.Auth() &&
                    c.Open(xt::kBindFeatures) && c.Answer(bindError);
         },
         {LOGINSTATE_BINDING_RESOURCE, LOGINERR_PROTOCOL}, LOGINSTATE_NONE, {"session_", "<presence", "rosterquery"}, nullptr,
         "XMPP: the server refused the bind request (conflict); the log-in ends\r\n"},
        {"bind result without a JID", true,
         [](ScriptConn& c) {
             return c.Open(xt::kStartTlsFeatures) && c.StartTls() && c.Open(xt::kPlainFeatures) && c.Auth() &&
                    c.Open(xt::kBindFeatures) &&
                    c.Answer("<iq type='result' id='bind_1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></iq>");
         },
         {LOGINSTATE_BINDING_RESOURCE, LOGINERR_PROTOCOL}, LOGINSTATE_NONE, {"session_", "<presence", "rosterquery"}, nullptr,
         nullptr},
        {"session offered without <optional/> and refused", true,
         [](ScriptConn& c) {
             // The id matches, so the printed line names session_2 twice; the refusal is fatal
             // because the server offered the session without marking it optional.
             return c.Open(xt::kStartTlsFeatures) && c.StartTls() && c.Open(xt::kPlainFeatures) && c.Auth() &&
                    c.Open(xt::kBindSessionRequiredFeatures) &&
                    c.Answer(xt::BindResult("alice@example.test/Zorvelin")) &&
                    c.Answer(xt::IqError("session_2", "internal-server-error"));
         },
         {LOGINSTATE_SESSION, LOGINERR_PROTOCOL}, LOGINSTATE_SESSION, {"<presence", "rosterquery"},
         "LOGINSTATE_BINDING_RESOURCE: received node doesnt match expected id (expected: session_2, received: "
         "session_2)",
         "XMPP: the server refused the session request (internal-server-error); the log-in ends\r\n"},
        {"session answer with a hostile id", true,
         [](ScriptConn& c) {
             return c.Open(xt::kStartTlsFeatures) && c.StartTls() && c.Open(xt::kPlainFeatures) && c.Auth() &&
                    c.Open(xt::kBindSessionRequiredFeatures) &&
                    c.Answer(xt::BindResult("alice@example.test/Zorvelin")) &&
                    c.Answer("<iq type='result' id='s\x1B[2J\xC2\x9B" "1m\xE2\x80\xAE\xE2\x81\xA6x'/>");
         },
         {LOGINSTATE_SESSION, LOGINERR_PROTOCOL}, LOGINSTATE_SESSION, {"<presence", "rosterquery"},
         "LOGINSTATE_BINDING_RESOURCE: received node doesnt match expected id (expected: session_2, received: "
         "s?[2J?1m??x)\n",
         nullptr},
        {"optional session refused", true,
         [](ScriptConn& c) {
             // The same refusal as in the required case, but here the session is optional: the
             // client logs it and goes on to the roster.
             return c.Open(xt::kStartTlsFeatures) && c.StartTls() && c.Open(xt::kPlainFeatures) && c.Auth() &&
                    c.Open(xt::kBindFeatures) && c.Answer(xt::BindResult("alice@example.test/Zorvelin")) &&
                    c.Answer(xt::IqError("session_2", "internal-server-error")) && c.Roster();
         },
         {0, 0}, LOGINSTATE_LOGGED_IN, {}, nullptr,
         "XMPP: the server refused the optional session request (internal-server-error); logging in without it\r\n"},
        {"session not offered", true,
         [](ScriptConn& c) {
             return c.Open(xt::kStartTlsFeatures) && c.StartTls() && c.Open(xt::kPlainFeatures) && c.Auth() &&
                    c.Open(xt::kBindOnlyFeatures) && c.Answer(xt::BindResult("alice@example.test/Zorvelin")) &&
                    c.Roster();
         },
         {0, 0}, LOGINSTATE_LOGGED_IN, {"xmpp-session", "session_"}, nullptr, nullptr},
        {"roster refused", true,
         [](ScriptConn& c) { return c.LoginUpToRoster() && c.Roster(xt::IqError("rosterquery3")); },
         {LOGINSTATE_LOGGED_IN, LOGINERR_PROTOCOL}, LOGINSTATE_LOGGED_IN, {}, nullptr,
         "XMPP: the server refused the roster request (service-unavailable); the log-in ends\r\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The log file is shared by the cases of this loop, so an earlier refusal line would
        // otherwise satisfy or spoil a later check.
        Logger::Instance().Clear();
        // Written by the server's script and read after WaitFinished, when that script has ended.
        bool scripted = false;
        ScriptedServer srv(CertDir(), [&](ScriptConn& c, int) {
            scripted = k.script(c);
            c.Drain(5000);  // whatever else the client sends, until it goes
        });
        Recorder events;
        // Held by pointer so that it can be destroyed before srv: that closes the connection,
        // which ends Drain and lets WaitFinished succeed.
        std::unique_ptr<XmppSession> s(
            new XmppSession("alice@example.test/Zorvelin", k.tlsRequired, &events, "ZorvelinSoftphone", "4.0.1119"));
        ASSERT_EQ(s->Connect("127.0.0.1", srv.port(), "s3cr3t", false), 0);
        int last = XMPP_TIMEOUT;
        std::string out = zvtest::CaptureStdout([&] {
            long end = xt::NowMs() + 8000;
            while (events.loginErrors.empty() && !events.roster && xt::NowMs() < end) {
                int r = s->Receive(0);
                // Timeouts do not overwrite the code that ended the log-in, which is compared
                // below.
                if (r != XMPP_TIMEOUT) last = r;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            // A moment more for anything the client would send after the answer.
            for (int i = 0; i < 20; ++i) {
                s->Receive(0);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        if (k.loginError.second) {
            ASSERT_EQ(events.loginErrors.size(), 1u);
            EXPECT_EQ(events.loginErrors[0], k.loginError);
            EXPECT_EQ(last, k.loginError.second);
            EXPECT_FALSE(events.roster);
        } else {
            EXPECT_TRUE(events.loginErrors.empty());
            EXPECT_TRUE(events.roster);
        }
        EXPECT_EQ(events.iqErrors, 0);
        EXPECT_EQ(s->GetLoginState(), k.stateAfter);
        if (k.printed) {
            EXPECT_NE(out.find(k.printed), std::string::npos) << out;
        }
        const std::string log = LogText();
        if (k.logged) {
            EXPECT_NE(log.find(k.logged), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("XMPP: the server refused"), std::string::npos) << log;
        }
        s.reset();  // the client goes
        ASSERT_TRUE(srv.WaitFinished(1));
        EXPECT_TRUE(scripted);
        const std::string got = srv.received(0);
        for (const std::string& never : k.neverSent) EXPECT_EQ(got.find(never), std::string::npos) << never << ": " << got;
        // Credentials never go out in the clear.
        EXPECT_EQ(srv.receivedPlain(0).find("<auth"), std::string::npos);
    }
}

// What a server or a contact sends and the session prints stays on one line
// that its controls cannot bend: an unknown subscription state, and the
// default handlers' lines for a normal message, an error message and a
// contact's presence with its status text.
TEST_F(Scripted, TextPrintedBySessionCannotBendALine) {
    const std::string hostile =
        "x\x1B[2J\x1B]0;t\x07y\r\n[forged]\x7F\xC2\x9B\xE2\x80\xAE\xE2\x80\x8B\xEF\xBB\xBF\xF3\xA0\x80\x81z";
    // One '?' for each replaced character, however many bytes it has. ESC, BEL, CR and LF give one
    // each time they occur, and the run after [forged] is six characters of one to four bytes
    // (DEL, C2 9B, E2 80 AE, E2 80 8B, EF BB BF, F3 A0 80 81), hence six marks before z.
    const std::string shown = "x?[2J?]0;t?y??[forged]??????z";
    struct Case {
        const char* name;
        std::string sent;     // after the roster
        std::string printed;  // a whole line
    };
    const Case cases[] = {
        {"unknown subscription state",
         "<iq type='set' id='push1'><query xmlns='jabber:iq:roster'><item jid='carol@example.test' subscription='" +
             hostile + "'/></query></iq>",
         "HandleRosterItem: WARNING: Unknown subscription state '" + shown + "'\n"},
        {"normal message", "<message from='bob@example.test/a' type='normal'><body>" + hostile + "</body></message>",
         "message from bob@example.test: " + shown + "\n"},
        {"error message",
         "<message from='bob@example.test/a' type='error'><body>" + hostile +
             "</body><error type='cancel'><item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></message>",
         "error message from bob@example.test: error 'item-not-found ; ' (msg body:" + shown + ")\n"},
        {"presence with a status", "<presence from='bob@example.test/a'><status>" + hostile + "</status></presence>",
         "(status msg=" + shown + ")\n"},
    };
    std::atomic<bool> sent{false};
    ScriptedServer srv(CertDir(), [&](ScriptConn& c, int) {
        if (!c.LoginUpToRoster() || !c.Roster()) return;
        for (const Case& k : cases) c.Send(k.sent);
        // Stanzas are handled in the order they are sent, so once "last" has been printed, the
        // lines of all the cases must be there too.
        c.Send("<message from='bob@example.test/a' type='normal'><body>last</body></message>");
        sent = true;
        c.Drain(10000);
    });
    Recorder events;
    XmppSession s("alice@example.test/Zorvelin", true, &events, "ZorvelinSoftphone", "4.0.1119");
    ASSERT_EQ(s.Connect("127.0.0.1", srv.port(), "s3cr3t", false), 0);
    const std::string out = zvtest::CaptureStdout([&] {
        long end = xt::NowMs() + 10000;
        // sent says only that the server has written everything; the fifty polls after the loop
        // give the client time to read it.
        while (xt::NowMs() < end && !(sent && events.roster)) {
            s.Receive(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        for (int i = 0; i < 50; ++i) {
            s.Receive(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    ASSERT_NE(out.find("message from bob@example.test: last\n"), std::string::npos) << out;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_NE(out.find(k.printed), std::string::npos) << out;
    }
    // "y\r" and "\n[forged]" cover the CR and LF of the hostile text: a search for a bare line
    // feed would hit the ends of the real lines.
    for (const char* never : {"\x1B", "\x07", "\x7F", "y\r", "\n[forged]", "\xC2\x9B", "\xE2\x80\xAE", "\xE2\x80\x8B",
                              "\xEF\xBB\xBF", "\xF3\xA0\x80\x81"})
        EXPECT_EQ(out.find(never), std::string::npos) << testing::PrintToString(std::string(never));
    s.Disconnect();
}

// A contact is as available as its most available resource (chat, available,
// away, dnd, xa; then the higher priority, then the latest), offline when the
// last one signs off. Each case is a contact of its own: the presences the
// server sends from its resources, what the handler hears after each
// (show|status) and the contact's presence at the end.
TEST_F(Scripted, ContactIsAsAvailableAsItsMostAvailableResource) {
    // The numbers heard are the show values, and they do not sort by availability: chat is 2 and
    // beats available with 1, then come away with 3, dnd with 5 and xa with 4; 0 is offline.
    // "order of the shows" signs on from xa up to chat and then signs off from the top, so every
    // step changes the winner.
    struct Case {
        const char* name;
        // The part after the bar completes the opening tag of the presence, so it begins either
        // with the closing bracket or with an attribute such as type='unavailable'.
        std::vector<std::string> sent;  // "resource|attributes and children"; no resource: the bare JID
        std::vector<std::string> heard;
        int show;
        const char* status;
    };
    // In the priority case desk has 1 and phone 5, so desk's update to low2 goes unheard; when
    // phone drops to 0 desk wins with low2, and laptop, also 1 but later, takes over with new. In
    // the out-of-range case abc and 999 both count as 0, so tablet ties with desk and wins as the
    // later one, while phone's -1 stays below them.
    const Case cases[] = {
        {"one of two signs off: the other's show and status",
         {"desk|><show>away</show><status>at the desk</status>", "phone|><show>chat</show><status>on the phone</status>",
          "phone| type='unavailable'>"},
         {"3|at the desk", "2|on the phone", "3|at the desk"}, XMPP_PRESENCE_AWAY, "at the desk"},
        {"the last signs off: offline with its text",
         {"desk|><status>here</status>", "phone|>", "phone| type='unavailable'>",
          "desk| type='unavailable'><status>gone home</status>"},
         {"1|here", "1|<none>", "1|here", "0|gone home"}, XMPP_PRESENCE_UNAVAILABLE, "gone home"},
        {"a resource never seen online signs off: nothing changes",
         {"desk|><show>dnd</show><status>busy</status>", "ghost| type='unavailable'><status>bye</status>"},
         {"5|busy"}, XMPP_PRESENCE_DND, "busy"},
        {"the first presence is a sign-off: known offline",
         {"phone| type='unavailable'>", "ghost| type='unavailable'>"}, {"0|<none>"}, XMPP_PRESENCE_UNAVAILABLE, ""},
        {"a resource's update changes only that resource",
         {"desk|><show>away</show><status>a</status>", "phone|><show>xa</show><status>b</status>",
          "phone|><show>xa</show><status>c</status>", "desk|><show>dnd</show><status>d</status>",
          "phone| type='unavailable'>", "desk|><show>dnd</show>"},
         {"3|a", "5|d", "5|<none>"}, XMPP_PRESENCE_DND, ""},
        {"order of the shows",
         {"r1|><show>xa</show>", "r2|><show>dnd</show>", "r3|><show>away</show>", "r4|>", "r5|><show>chat</show>",
          "r5| type='unavailable'>", "r4| type='unavailable'>", "r3| type='unavailable'>", "r2| type='unavailable'>"},
         {"4|<none>", "5|<none>", "3|<none>", "1|<none>", "2|<none>", "1|<none>", "3|<none>", "5|<none>",
          "4|<none>"},
         XMPP_PRESENCE_XA, ""},
        {"same show: the higher priority, then the latest",
         {"desk|><show>away</show><status>low</status><priority>1</priority>",
          "phone|><show>away</show><status>high</status><priority>5</priority>",
          "desk|><show>away</show><status>low2</status><priority>1</priority>",
          "phone|><show>away</show><status>high0</status><priority>0</priority>",
          "laptop|><show>away</show><status>new</status><priority>1</priority>"},
         {"3|low", "3|high", "3|low2", "3|new"}, XMPP_PRESENCE_AWAY, "new"},
        {"a priority out of range or not a number counts as 0",
         {"desk|><status>zero</status><priority>abc</priority>", "phone|><status>minus</status><priority>-1</priority>",
          "tablet|><status>big</status><priority>999</priority>"},
         {"1|zero", "1|big"}, XMPP_PRESENCE_AVAILABLE, "big"},
        {"the bare JID signing off takes every resource",
         {"desk|>", "phone|><show>chat</show>", "| type='unavailable'>"}, {"1|<none>", "2|<none>", "0|<none>"},
         XMPP_PRESENCE_UNAVAILABLE, ""},
        {"a presence without status clears that resource's text",
         {"desk|><status>at work</status>", "desk|>"}, {"1|at work", "1|<none>"}, XMPP_PRESENCE_AVAILABLE, ""},
    };
    // Each case gets a contact of its own, c0, c1 and so on, so one session can take all of them
    // without their resources mixing.
    auto contact = [](size_t i) { return "c" + std::to_string(i) + "@example.test"; };
    ScriptedServer srv(CertDir(), [&](ScriptConn& c, int) {
        if (!c.LoginUpToRoster() || !c.Roster()) return;
        std::string all;
        for (size_t i = 0; i < std::size(cases); ++i)
            for (const std::string& p : cases[i].sent) {
                const size_t bar = p.find('|');
                const std::string from = contact(i) + (bar ? "/" + p.substr(0, bar) : "");
                all += "<presence from='" + from + "'" + p.substr(bar + 1) + "</presence>";
            }
        // The chat message comes last on the same stream, so its arrival means that every presence
        // has been handled.
        c.Send(all + "<message from='end@example.test/x' type='chat'><body>end</body></message>");
        c.Drain(10000);
    });
    struct Heard : Recorder {
        std::map<std::string, std::vector<std::string>> presences;
        bool end = false;
        void OnPresence(xmpp_packet_info*, const char* jid, int show, const char* status) override {
            presences[jid].push_back(std::to_string(show) + "|" + (status ? status : "<none>"));
        }
        void OnChatMessage(xmpp_packet_info*, const char*, const char*) override { end = true; }
    } events;
    XmppSession s("alice@example.test/Zorvelin", true, &events, "ZorvelinSoftphone", "4.0.1119");
    ASSERT_EQ(s.Connect("127.0.0.1", srv.port(), "s3cr3t", false), 0);
    const long end = xt::NowMs() + 10000;
    while (xt::NowMs() < end && !events.end) {
        // No presence, not even one with a bad priority, may end the session, so every poll has to
        // give XMPP_TIMEOUT.
        ASSERT_EQ(s.Receive(0), XMPP_TIMEOUT);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(events.end);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(k.name);
        EXPECT_EQ(events.presences[contact(i)], k.heard);
        const Contact& c = s.GetRoster().at(contact(i));
        EXPECT_TRUE(c.presIsKnows);
        EXPECT_EQ(c.show, k.show);
        EXPECT_EQ(c.status, k.status);
        // The list of resources must empty when the last one signs off, and a sign-off from a
        // resource not seen online must not add one.
        EXPECT_EQ(c.resources.empty(), k.show == XMPP_PRESENCE_UNAVAILABLE);
    }
    s.Disconnect();
}

// ---- the chat account -------------------------------------------------------------

QCoreApplication* App() {
    // QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so both
    // are static.
    static int argc = 1;
    static char name[] = "session_scripted_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return app;
}

// Collects the client's events. The callback owns the record it is given, so it copies and then
// deletes it; a null record is stored as a default one, which keeps the event in the list.
struct AppSide : IIMClientToAppCallback {
    std::vector<std::pair<int, IMEventInfo>> events;
    void OnIMClientEvent(int state, IMEventInfo* info) override {
        events.push_back({state, info ? *info : IMEventInfo()});
        delete info;
    }
    int Errors() const {
        int n = 0;
        for (const auto& e : events) n += e.first == IMSTATE_ERROR;
        return n;
    }
};

class ScriptedClient : public Scripted {
protected:
    void SetUp() override {
        Scripted::SetUp();
        App();
    }
    std::unique_ptr<JabberClient> MakeAlice() {
        std::unique_ptr<JabberClient> c(new JabberClient(&app, nullptr, "alice@example.test/Zorvelin", "s3cr3t", 1,
                                                         UOS_ONLINE, QString(), 5));
        // Keep-alive starts switched off, so that its traffic does not mix with the scripted
        // exchange; the cases about keep-alive turn it on themselves.
        c->SetKeepalive(KEEPALIVE_NONE, 0, 0);
        return c;
    }
    // Polls as the application's tick does, reconnecting when a record asks for it,
    // until pred holds; the polls made, -1 when ms passed first.
    int Run(JabberClient* c, const std::function<bool()>& pred, int ms = 10000, int* reconnects = nullptr,
            const std::function<void(int poll)>& onAsk = nullptr) {
        long end = xt::NowMs() + ms;
        int polls = 0;
        while (!pred()) {
            if (xt::NowMs() > end) return -1;
            IMEventInfo info;
            c->Poll(0, &info);
            ++polls;
            // Poll asks for a reconnect through the record it fills, and making it is the caller's
            // job. onAsk hears the number of the poll first, which is how the pace of the retries
            // is measured.
            if (info.errorCode && info.willReconnect) {
                if (onAsk) onAsk(polls);
                if (reconnects) ++*reconnects;
                // Reconnect can throw; the failure is dropped here and polling goes on, so a later
                // poll can ask again.
                try {
                    c->Reconnect();
                } catch (const std::exception&) {
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // 0 means that pred held before the first poll, so an ASSERT_GT against 0 also demands
        // that the condition was not met beforehand. Callers whose pred is plain false use Run as
        // a timed wait and ignore the -1.
        return polls;
    }
    // A member of the fixture, so it outlives the clients the cases create, which are given its
    // address.
    AppSide app;
};

// Error answers that do not belong to the log-in: a bounced version reply,
// the server's answer to a request it does not know, a contact's errors.
TEST_F(ScriptedClient, ErrorAnswersOutsideTheLoginChangeNothing) {
    std::atomic<bool> bounced{false};
    ScriptedServer srv(CertDir(), [&](ScriptConn& c, int) {
        if (!c.LoginUpToRoster() || !c.Roster()) return;
        c.Send("<iq type='get' from='bob@example.test/gone' to='alice@example.test/Zorvelin' id='v1'>"
               "<query xmlns='jabber:iq:version'/></iq>");
        // The client must have answered the version query before that answer can bounce; the error
        // then carries the query's id v1 and bob's address.
        if (!c.Expect("</iq>")) return;
        c.Send(xt::IqError("v1", "service-unavailable", "bob@example.test/gone"));
        c.Send(xt::IqError("nobody-asked", "bad-request"));
        for (int i = 0; i < 20; ++i) c.Send(xt::IqError("c" + std::to_string(i), "item-not-found", "carol@example.test/x"));
        // carol becomes a contact through this message, and as it follows the errors, finding her
        // shows that they have all been read.
        c.Send("<message type='chat' from='carol@example.test/x'><body>after the errors</body></message>");
        bounced = true;
        c.Drain(10000);
    });
    std::unique_ptr<JabberClient> alice = MakeAlice();
    alice->Connect("127.0.0.1", srv.port(), false);
    int reconnects = 0;
    ASSERT_GT(Run(alice.get(), [&] { return alice->GetState() == IMSTATE_CONNECTED; }, 10000, &reconnects), 0);
    ASSERT_GT(Run(alice.get(), [&] { return bounced.load() && alice->FindContact("carol@example.test"); }, 10000,
                  &reconnects),
              0);
    // A reconnect or an error event could also come late, from a countdown, so the client is
    // polled on for 300 ms before the counts are checked.
    Run(alice.get(), [] { return false; }, 300, &reconnects);  // and a while after
    EXPECT_EQ(reconnects, 0);
    EXPECT_EQ(app.Errors(), 0);
    EXPECT_EQ(alice->GetState(), IMSTATE_CONNECTED);
    EXPECT_EQ(srv.accepted(), 1);
}

// An error answer is one log line: every condition, separated, and no
// control character of the sender's (C0, DEL, C1) while its other text stays.
TEST_F(ScriptedClient, IqErrorIsLoggedOnOneLineWithEachCondition) {
    std::atomic<bool> sent{false};
    ScriptedServer srv(CertDir(), [&](ScriptConn& c, int) {
        if (!c.LoginUpToRoster() || !c.Roster()) return;
        // The sender is logged as a?b?c? followed by the Cyrillic word: DEL, C2 85 and the tab
        // become one mark each. Of the three children of the error only the two in the stanzas
        // namespace are listed; x belongs to another one.
        c.Send("<iq type='error' id='q\xC2\x9B" "1' from='bob@example.test/a\x7F" "b\xC2\x85" "c\t\xD0\x9A\xD0\xBB\xD1\x8E"
               "\xD1\x87'><error type='cancel'><bad-request xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
               "<undefined-condition xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
               "<x xmlns='urn:example:app'/></error></iq>");
        sent = true;
        c.Drain(10000);
    });
    std::unique_ptr<JabberClient> alice = MakeAlice();
    alice->Connect("127.0.0.1", srv.port(), false);
    Run(alice.get(), [&] { return alice->GetState() == IMSTATE_CONNECTED && sent.load(); });
    Run(alice.get(), [] { return false; }, 300);
    const std::string out = LogText();
    EXPECT_NE(out.find("XMPP: IQ Error from bob@example.test/a?b?c?\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87 (id 'q?1'): "
                       "bad-request, undefined-condition\r\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(app.Errors(), 0);
    EXPECT_EQ(alice->GetState(), IMSTATE_CONNECTED);
}

// What a server sends can neither bend nor split a log line: each kind of
// control goes out in an error answer's sender and id, and comes back in the
// error's line and in the traffic log (tab, CR and LF shown there as \t, \r,
// \n); UTF-8 text, the neighbours of the replaced ranges included, stays.
TEST_F(ScriptedClient, ServerTextCannotBendALogLine) {
    // line shows the value after parsing, with references resolved; traffic shows the text as it
    // was read. So a C1 control written as &#x9B; is a real control in the error's line and
    // becomes '?', but stays as its six typed characters in the traffic log. A CR LF pair gives
    // two marks in the first and is spelled out as \r\n in the second.
    struct Kind {
        const char* name;
        std::string sent;     // in the attribute values
        std::string line;     // as the error's line shows it
        std::string traffic;  // as the traffic log shows it
    };
    // The last entry holds neighbours of the replaced ranges that must stay: C2 A0 just after the
    // C1 controls, E2 80 A7 just before the line separator, E2 80 AF just after the overrides, and
    // E2 81 B0. In "invisible format characters" twelve characters of two to four bytes give
    // twelve marks.
    const Kind kinds[] = {
        {"ESC sequences and BEL", "\x1B[2J\x1B]0;t\x07", "?[2J?]0;t?", "?[2J?]0;t?"},
        {"C1 controls (CSI, NEL)", "\xC2\x9B" "1m\xC2\x85" "x", "?1m?x", "?1m?x"},
        {"C1 controls by reference", "&#x9B;1m&#133;x", "?1m?x", "&#x9B;1m&#133;x"},
        {"DEL", "a\x7F" "b", "a?b", "a?b"},
        {"line and paragraph separators", "x\xE2\x80\xA8y\xE2\x80\xA9z", "x?y?z", "x?y?z"},
        {"separators by reference", "x&#x2028;y", "x?y", "x&#x2028;y"},
        {"bidirectional embeddings and overrides", "a\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE" "b",
         "a?????b", "a?????b"},
        {"bidirectional isolates", "a\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9" "b", "a????b", "a????b"},
        {"invisible format characters",
         "a\xD8\x9C\xE2\x80\x8B\xE2\x80\x8F\xE2\x81\xA0\xE2\x81\xA4\xEF\xBB\xBF\xEF\xBF\xB9\xF3\xA0\x80\x81\xF3\xA0\x81\xBF"
         "\xC2\xAD\xE2\x81\xAA\xE3\x85\xA4" "b",
         "a????????????b", "a????????????b"},
        {"a forged line", "x\r\n[16-12-2026 12:00:00] XMPP: forged\tline", "x?\?[16-12-2026 12:00:00] XMPP: forged?line",
         "x\\r\\n[16-12-2026 12:00:00] XMPP: forged\\tline"},
        {"UTF-8 text", "Zo\xC3\xAB \xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80 \xC2\xA0\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xB0",
         "Zo\xC3\xAB \xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80 \xC2\xA0\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xB0",
         "Zo\xC3\xAB \xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80 \xC2\xA0\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xB0"},
    };
    // The same value goes into the id and into the sender's resource, so one answer tests both
    // places where the error's line shows server text.
    auto answer = [](const std::string& v) {
        return "<iq type='error' id='" + v + "' from='bob@example.test/" + v +
               "'><error type='cancel'><bad-request xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>";
    };
    // Invalid UTF-8 (a raw C1 byte, a character cut short) ends the stream,
    // but its bytes are logged as they came in, before the parser refuses them.
    const std::string invalid = "<iq type='error' id='\x9B\xE4\xBD'/>";
    std::atomic<bool> sent{false};
    ScriptedServer srv(CertDir(), [&](ScriptConn& c, int) {
        if (!c.LoginUpToRoster() || !c.Roster()) return;
        for (const Kind& k : kinds) c.Send(answer(k.sent));
        // Waits for alice's own message, because the invalid text sent next ends the stream and
        // she could not send any more.
        if (!c.Expect("</message>")) return;
        c.Send(invalid);
        sent = true;
        c.Drain(10000);
    });
    std::unique_ptr<JabberClient> alice = MakeAlice();
    alice->SetChatDebug(true);
    alice->Connect("127.0.0.1", srv.port(), false);
    ASSERT_GT(Run(alice.get(), [&] { return alice->GetState() == IMSTATE_CONNECTED; }), 0);
    // Gives the client time to read the error answers before its own message makes the script go
    // on to the invalid text.
    Run(alice.get(), [] { return false; }, 300);
    // Our own traffic goes the same way: a message of two lines stays on one.
    ASSERT_TRUE(alice->SendMsg("bob@example.test", "two\nlines"));
    Run(alice.get(), [&] { return sent.load() && app.Errors() > 0; });
    alice->SetChatDebug(false);
    const std::string log = LogText();
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        EXPECT_NE(log.find("XMPP: IQ Error from bob@example.test/" + k.line + " (id '" + k.line + "'): bad-request\r\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("id='" + k.traffic + "' from='bob@example.test/" + k.traffic + "'>"), std::string::npos)
            << log;
    }
    EXPECT_NE(log.find("<body>two\\nlines</body>"), std::string::npos) << log;
    // Here each byte gives its own mark, since 9B stands alone and E4 BD is a three-byte character
    // cut short. The backslashes in the literal keep two question marks and an apostrophe from
    // being read as a trigraph where the compiler honours them.
    EXPECT_NE(log.find("XMPP IN: <iq type='error' id='?\?\?'/>\r\n"), std::string::npos) << log;
    // And whatever the expectations above miss: every line of the file is
    // one of ours, and none of the replaced characters is anywhere in it.
    const std::vector<std::string> never = {"\x1B", "\x07", "\x7F", "\t", "\x9B\xE4", "\xC2\x9B", "\xC2\x85",
                                            "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAA", "\xE2\x80\xAB",
                                            "\xE2\x80\xAC", "\xE2\x80\xAD", "\xE2\x80\xAE", "\xE2\x81\xA6",
                                            "\xE2\x81\xA7", "\xE2\x81\xA8", "\xE2\x81\xA9", "\xD8\x9C",
                                            "\xE2\x80\x8B", "\xE2\x80\x8F", "\xE2\x81\xA0", "\xE2\x81\xA4",
                                            "\xEF\xBB\xBF", "\xEF\xBF\xB9", "\xF3\xA0\x80\x81", "\xF3\xA0\x81\xBF"};
    for (const std::string& n : never) EXPECT_EQ(log.find(n), std::string::npos) << testing::PrintToString(n);
    const std::regex stamp("^\\[\\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d\\] ");
    size_t lines = 0;
    // Walks the file by CR LF; end + 2 steps over the pair. A last line without it is fatal, and a
    // lone CR or LF left inside a line is caught below.
    for (size_t at = 0, end; at < log.size(); at = end + 2, ++lines) {
        end = log.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << log.substr(at);
        const std::string line = log.substr(at, end - at);
        EXPECT_TRUE(std::regex_search(line, stamp)) << line;
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        // The stamp "[16-12-2026 12:00:00] " takes 1 + 10 + 1 + 8 + 2 = 22 characters. Had the CR
        // LF in the forged text split its line, the part behind it would start with a well-formed
        // stamp, so the stamp check alone would accept it.
        EXPECT_NE(line.compare(22, 12, "XMPP: forged"), 0) << line;  // after the 22 characters of the stamp
    }
    // Keeps an empty or nearly empty log from passing, as the loop would then have checked next to
    // nothing.
    EXPECT_GT(lines, std::size(kinds));
}

// The traffic log shows a character that the server's writes cut apart
// whole, on the line of the read that completes it, and the start of one
// that the stream never finishes as '?' once the client is done with it.
TEST_F(ScriptedClient, TrafficLogKeepsACharacterCutBetweenReadsWhole) {
    // The cuts fall inside characters. C3 waits for AB, which opens the second piece; F0 9F ends
    // the second, 98 is the whole third, and 80 completes the character in the fourth. The last
    // piece leaves E4 BD with no third byte.
    const std::vector<std::string> pieces = {
        "<iq type='error' id='Zo\xC3", "\xAB-\xF0\x9F", "\x98",
        "\x80-ok' from='bob@example.test/a'><error type='cancel'><bad-request "
        "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
        "<iq type='error' id='y\xE4\xBD"};
    std::atomic<bool> sent{false};
    ScriptedServer srv(CertDir(), [&](ScriptConn& c, int) {
        if (!c.LoginUpToRoster() || !c.Roster()) return;
        for (const std::string& p : pieces) {
            c.Send(p);
            // Without a pause the client could take several pieces in one read, and the cuts would
            // vanish.
            c.Drain(150);  // one read each
        }
        sent = true;
        c.Drain(10000);
    });
    std::unique_ptr<JabberClient> alice = MakeAlice();
    alice->SetChatDebug(true);
    alice->Connect("127.0.0.1", srv.port(), false);
    ASSERT_GT(Run(alice.get(), [&] { return alice->GetState() == IMSTATE_CONNECTED; }), 0);
    Run(alice.get(), [&] { return sent.load(); });
    Run(alice.get(), [] { return false; }, 300);
    alice->SetChatDebug(false);
    alice.reset();  // the stream ends with a character begun
    const std::string log = LogText();
    // The expected line for each read: "Zo" without the byte begun after it, then the completed
    // two-byte character and the hyphen, nothing for the third piece, and the four-byte character
    // whole at the start of the fourth. The two bytes left over at the end give one mark each.
    const std::vector<std::string> lines = {
        "XMPP IN: <iq type='error' id='Zo\r\n", "XMPP IN: \xC3\xAB-\r\n",
        "XMPP IN: \xF0\x9F\x98\x80-ok' from='bob@example.test/a'>", "XMPP IN: <iq type='error' id='y\r\n",
        "XMPP IN: ??\r\n"};
    size_t at = 0;
    for (const std::string& line : lines) {
        // Each search starts where the last one matched, so the order counts. After a miss `at` is
        // npos, and the later searches miss as well.
        at = log.find(line, at);
        EXPECT_NE(at, std::string::npos) << testing::PrintToString(line) << "\n" << log;
    }
    EXPECT_NE(log.find("XMPP: IQ Error from bob@example.test/a (id 'Zo\xC3\xAB-\xF0\x9F\x98\x80-ok'): bad-request\r\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("XMPP IN: \r\n"), std::string::npos) << log;  // the read held whole logs no line
}

// A server that refuses says how: each refusal reaches the application with
// its own codes, one before the log-in (the connect thread's) kept for it as
// the error a poll would have reported. A stream error's condition is named
// only when it is a known one; the server's text goes to the log, filtered.
TEST_F(ScriptedClient, RefusalsReachTheApplicationWithTheirOwnCodes) {
    const std::string streams = "xmlns='urn:ietf:params:xml:ns:xmpp-streams'";
    struct Case {
        const char* name;
        std::function<bool(ScriptConn&)> script;
        // Refusals on the stream before TLS come while Connect is still running, which then
        // throws; those inside TLS reach the application through a later poll.
        bool duringConnect;  // refused before the connect returned
        int code, backend;
        const char* message;
        const char* logged;  // a line of the log, or none
    };
    const Case cases[] = {
        {"domain not served",
         [&](ScriptConn& c) {
             // The text holds an ESC, which the log shows as '?'; the application's message has
             // the condition but not the server's text.
             return c.Open("<stream:error><host-unknown " + streams + "/><text " + streams +
                           ">This server does not serve wrong\x1B[2Jdomain.test</text></stream:error></stream:stream>");
         },
         true, IMERR_PROTOCOL, ERR_PROTOCOL, "Stream Error: host-unknown",
         "XMPP: the server ended the stream: host-unknown (\"This server does not serve wrong?[2Jdomain.test\")\r\n"},
        {"a condition of no standard",
         [&](ScriptConn& c) {
             // A condition counts only in the streams namespace: no-such-thing is unknown there,
             // and host-unknown is a known name but stands in another namespace, so the message
             // names neither.
             return c.Open("<stream:error><no-such-thing " + streams + "/><host-unknown xmlns='urn:example'/>"
                           "</stream:error>");
         },
         true, IMERR_PROTOCOL, ERR_PROTOCOL, "Stream Error", "XMPP: the server ended the stream: no known condition\r\n"},
        {"no STARTTLS", [](ScriptConn& c) { return c.Open(xt::kPlainFeatures); }, true, IMERR_LOGIN,
         LOGINERR_NO_STARTTLS, "Login error LOGINERR_NO_STARTTLS at login stage 3", nullptr},
        {"no log-in method inside TLS",
         [](ScriptConn& c) {
             // TLS is up by now, and the one mechanism on offer is one the client does not use, so
             // the error comes through a poll.
             return c.Open(xt::kStartTlsFeatures) && c.StartTls() &&
                    c.Open("<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>"
                           "SCRAM-SHA-1</mechanism></mechanisms></stream:features>");
         },
         false, IMERR_LOGIN, LOGINERR_NO_AUTHMETHOD, "Login error LOGINERR_NO_AUTHMETHOD at login stage 3", nullptr},
        {"bind refused",
         [](ScriptConn& c) {
             return c.Open(xt::kStartTlsFeatures) && c.StartTls() && c.Open(xt::kPlainFeatures) && c.Auth() &&
                    c.Open(xt::kBindFeatures) && c.Answer(xt::IqError("bind_1", "not-allowed"));
         },
         false, IMERR_LOGIN, LOGINERR_PROTOCOL, "Login error LOGINERR_PROTOCOL at login stage 6",
         "XMPP: the server refused the bind request (not-allowed); the log-in ends\r\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // app belongs to the fixture and is shared by the cases of the loop; an error of the case
        // before would satisfy the wait for Errors() at once.
        app.events.clear();
        ScriptedServer srv(CertDir(), [&](ScriptConn& c, int) {
            if (k.script(c)) c.Drain(3000);
        });
        std::unique_ptr<JabberClient> alice = MakeAlice();
        if (k.duringConnect) {
            EXPECT_THROW(alice->Connect("127.0.0.1", srv.port(), false), MyException);
            const IMEventInfo& r = alice->LastConnectRefusal();
            EXPECT_EQ(r.errorCode, k.code);
            EXPECT_EQ(r.backendCode, k.backend);
            EXPECT_EQ(r.message.toStdString(), k.message);
        } else {
            alice->Connect("127.0.0.1", srv.port(), false);
            EXPECT_EQ(alice->LastConnectRefusal().errorCode, 0);
            ASSERT_GT(Run(alice.get(), [&] { return app.Errors() > 0; }), 0);
            // The wait above guarantees an error event, so the search cannot reach the end, and no
            // poll follows that could grow the vector under the reference.
            const IMEventInfo& e = std::find_if(app.events.begin(), app.events.end(), [](const auto& x) {
                                       return x.first == IMSTATE_ERROR;
                                   })->second;
            EXPECT_EQ(e.errorCode, k.code);
            EXPECT_EQ(e.backendCode, k.backend);
            EXPECT_EQ(e.message.toStdString(), k.message);
            EXPECT_TRUE(e.willReconnect);
        }
        if (k.logged) {
            EXPECT_NE(LogText().find(k.logged), std::string::npos) << LogText();
        }
    }
}

// A refused roster ends the log-in; the retries come at the countdown's pace:
// the first on the second poll after the error, the later ones on the eleventh.
TEST_F(ScriptedClient, RefusedRosterReconnectsAtTheClientsPace) {
    // Refuses the roster on every connection. The 4 covers the first one and the three retries the
    // case waits for.
    ScriptedServer srv(CertDir(), [](ScriptConn& c, int) {
        if (c.LoginUpToRoster() && c.Roster(xt::IqError("rosterquery3", "internal-server-error"))) c.Drain(5000);
    }, 4);
    std::unique_ptr<JabberClient> alice = MakeAlice();
    alice->Connect("127.0.0.1", srv.port(), false);
    std::vector<int> errorPolls, askPolls;
    size_t seen = 0;
    int polls = 0;
    Run(alice.get(), [&] {
        // Counts the checks of the predicate, and a check runs before the poll of the same number.
        // An error raised by poll 7 is thus noted at check 8, and a retry on the second poll after
        // it is asked for by poll 9: the difference is 1, the 2 - 1 below. For the eleventh poll
        // it is 18 - 8 = 10.
        ++polls;
        for (; seen < app.events.size(); ++seen)
            if (app.events[seen].first == IMSTATE_ERROR) errorPolls.push_back(polls);
        return askPolls.size() >= 3;
    }, 20000, nullptr, [&](int poll) { askPolls.push_back(poll); });
    // The predicate stops at the third request, so more cannot be there, and fewer means the time
    // ran out; fatal, since the entries are read below.
    ASSERT_EQ(askPolls.size(), 3u);
    ASSERT_GE(errorPolls.size(), 3u);
    // The error shows in the poll after the one that read it: the gaps are the countdown plus one.
    EXPECT_EQ(askPolls[0] - errorPolls[0], 2 - 1);
    EXPECT_EQ(askPolls[1] - errorPolls[1], 11 - 1);
    EXPECT_EQ(askPolls[2] - errorPolls[2], 11 - 1);
    const IMEventInfo& e = std::find_if(app.events.begin(), app.events.end(), [](const auto& x) {
                               return x.first == IMSTATE_ERROR;
                           })->second;
    EXPECT_EQ(e.errorCode, IMERR_LOGIN);
    EXPECT_EQ(e.backendCode, LOGINERR_PROTOCOL);
    EXPECT_EQ(e.message.toStdString(), "Login error LOGINERR_PROTOCOL at login stage 9");
    EXPECT_TRUE(e.willReconnect);
    EXPECT_NE(alice->GetState(), IMSTATE_CONNECTED);
}

// The server binds a resource of its own and answers only messages to it.
TEST_F(ScriptedClient, ServerChosenResourceKeepsTheKeepaliveAnswered) {
    const std::string bound = "alice@example.test/srv-4f2a";
    std::atomic<int> pings{0}, misaddressed{0};
    ScriptedServer srv(CertDir(), [&](ScriptConn& c, int) {
        if (!c.LoginUpToRoster(bound) || !c.Roster()) return;
        std::string m;
        // Expect returns once the end tag is in, and m may hold other text before the stanza,
        // hence the search for its start.
        while (c.Expect("</message>", 20000, &m)) {
            const size_t start = m.find("<message"), body = m.find("<body/>");
            if (start == std::string::npos) continue;
            // A ping counts if it is addressed to the resource the server chose and has an empty
            // body. One sent to the requested resource Zorvelin lands in the other branch and is
            // answered with an error.
            if (m.find("to='" + bound + "'", start) != std::string::npos && body != std::string::npos) {
                ++pings;
                // From the body on, the client's own text is sent back unchanged, so whatever it
                // added after the body returns with the echo.
                c.Send("<message type='chat' from='" + bound + "' to='" + bound + "'>" +
                       m.substr(body));
            } else {
                ++misaddressed;
                c.Send("<message type='error' from='alice@example.test/Zorvelin'><error type='cancel'>"
                       "<service-unavailable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></message>");
            }
        }
    });
    std::unique_ptr<JabberClient> alice = MakeAlice();
    alice->Connect("127.0.0.1", srv.port(), false);
    int reconnects = 0;
    ASSERT_GT(Run(alice.get(), [&] { return alice->GetState() == IMSTATE_CONNECTED; }, 10000, &reconnects), 0);
    alice->SetKeepalive(KEEPALIVE_PINGMSG, 10, 1000);  // an echo may be slow on a busy machine
    Run(alice.get(), [&] { return pings.load() + misaddressed.load() >= 4 || app.Errors() > 0; }, 20000,
        &reconnects);
    EXPECT_GE(pings.load(), 4);  // three full intervals answered, the fourth ping out
    EXPECT_EQ(misaddressed.load(), 0);
    EXPECT_EQ(app.Errors(), 0);
    EXPECT_EQ(reconnects, 0);
    EXPECT_EQ(alice->GetState(), IMSTATE_CONNECTED);
}

// The server ends the stream without a stream error: chat goes offline, and
// the countdown brings it back on the next connection.
TEST_F(ScriptedClient, StreamEndedByTheServerReconnects) {
    for (bool closeTag : {true, false}) {
        SCOPED_TRACE(closeTag ? "</stream:stream>" : "connection closed");
        std::atomic<bool> ended{false};
        ScriptedServer srv(CertDir(), [&](ScriptConn& c, int i) {
            if (!c.LoginUpToRoster() || !c.Roster()) return;
            if (i == 0) {
                // Leaves the client 200 ms to reach IMSTATE_CONNECTED before the stream ends,
                // which the first wait of the test relies on.
                c.Drain(200);
                if (closeTag) c.Send("</stream:stream>");
                ended = true;
                return;  // TLS close and the TCP end follow
            }
            c.Drain(10000);
        }, 2);
        std::unique_ptr<JabberClient> alice = MakeAlice();
        alice->Connect("127.0.0.1", srv.port(), false);
        ASSERT_GT(Run(alice.get(), [&] { return alice->GetState() == IMSTATE_CONNECTED; }), 0);
        // Run tests the predicate before it polls again, so the countdown started by the error is
        // still running when ReconnectCounter is asked below.
        ASSERT_GT(Run(alice.get(), [&] { return app.Errors() > 0; }), 0);
        EXPECT_TRUE(ended.load());
        EXPECT_NE(alice->GetState(), IMSTATE_CONNECTED);
        const IMEventInfo& e = app.events.back().second;
        EXPECT_EQ(app.events.back().first, IMSTATE_ERROR);
        EXPECT_EQ(e.errorCode, IMERR_NETWORK);
        // The end tag is the server's goodbye; a bare close is a failed read.
        EXPECT_EQ(e.backendCode, closeTag ? XMPP_NET_DROPPED : XMPP_NET_RWERR);
        EXPECT_EQ(e.message.toStdString(), closeTag ? "XMPP_NET_DROPPED" : "XMPP_NET_RWERR");
        EXPECT_TRUE(e.willReconnect);
        EXPECT_TRUE(alice->ReconnectCounter().Active());
        int reconnects = 0;
        ASSERT_GT(Run(alice.get(), [&] { return alice->GetState() == IMSTATE_CONNECTED; }, 10000, &reconnects), 0);
        EXPECT_EQ(reconnects, 1);
        EXPECT_EQ(srv.accepted(), 2);
        app.events.clear();
    }
}

// A server that takes the credentials and never answers: the log-in ends at
// its deadline whatever the keep-alive, and a retry is counted down.
TEST_F(ScriptedClient, StalledLoginEndsAtItsDeadlineInEveryKeepaliveMode) {
    for (int mode : {KEEPALIVE_NONE, KEEPALIVE_WHITESPACE, KEEPALIVE_PINGMSG}) {
        SCOPED_TRACE(mode);
        // The credentials are read and left unanswered. Drain outlasts the upper limit of 12000 ms
        // below, so the end seen cannot come from the server closing.
        ScriptedServer srv(CertDir(), [](ScriptConn& c, int) {
            if (c.Open(xt::kStartTlsFeatures) && c.StartTls() && c.Open(xt::kPlainFeatures)) c.Drain(15000);
        });
        std::unique_ptr<JabberClient> alice = MakeAlice();
        // The keep-alive times are far above the log-in timeout of 1500, so a ping or its missing
        // answer cannot be what ends the log-in.
        alice->SetKeepalive(mode, 100000, 100000);
        alice->SetLoginTimeout(1500);
        const long t0 = xt::NowMs();
        alice->Connect("127.0.0.1", srv.port(), false);
        ASSERT_GT(Run(alice.get(), [&] { return app.Errors() > 0; }, 15000), 0);
        const long took = xt::NowMs() - t0;
        EXPECT_GE(took, 1500);
        EXPECT_LT(took, 12000);
        const IMEventInfo& e = app.events.back().second;
        EXPECT_EQ(e.errorCode, IMERR_LOGIN);
        EXPECT_EQ(e.backendCode, XMPP_TIMEOUT);
        EXPECT_EQ(e.message.toStdString(), "Login error XMPP_TIMEOUT at login stage 4");
        EXPECT_TRUE(e.willReconnect);
        EXPECT_TRUE(alice->ReconnectCounter().Active());
        EXPECT_EQ(alice->GetState(), IMSTATE_RECONNECT_PENDING);
        app.events.clear();
    }
}

// A server that keeps the connection busy without ever finishing the log-in:
// the deadline counts from the connect, and no blank resets it.
TEST_F(ScriptedClient, LoginKeptBusyWithoutAnswersEndsAtItsDeadline) {
    struct Case {
        const char* name;
        std::function<bool(ScriptConn&)> upTo;  // then blanks every 100 ms
        int stage;
    };
    // Open with an empty string gives the client no features, so the first case stalls at the
    // earliest stage. stage is the log-in state expected at the end of the error's message.
    const Case cases[] = {
        {"blanks instead of the features", [](ScriptConn& c) { return c.Open(""); }, LOGINSTATE_CONNECTED},
        {"blanks after the credentials",
         [](ScriptConn& c) {
             return c.Open(xt::kStartTlsFeatures) && c.StartTls() && c.Open(xt::kPlainFeatures) &&
                    c.Expect("</auth>");
         },
         LOGINSTATE_AUTHENTICATING},
        {"an answer that never ends",
         [](ScriptConn& c) {
             if (!c.Open(xt::kStartTlsFeatures) || !c.StartTls() || !c.Open(xt::kPlainFeatures) ||
                 !c.Expect("</auth>"))
                 return false;
             // The element is opened and not closed, so the blanks that follow become its content
             // and the parser has no finished element to deliver.
             c.Send("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>");
             return true;
         },
         LOGINSTATE_AUTHENTICATING},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::atomic<bool> trickling{false};
        ScriptedServer srv(CertDir(), [&](ScriptConn& c, int) {
            if (!k.upTo(c)) return;
            // Set only once the script has got to its stage; the check after the wait then rules
            // out an error that came earlier for another reason.
            trickling = true;
            c.Trickle(15000);
        });
        std::unique_ptr<JabberClient> alice = MakeAlice();
        alice->SetLoginTimeout(1500);
        const long t0 = xt::NowMs();
        alice->Connect("127.0.0.1", srv.port(), false);
        ASSERT_GT(Run(alice.get(), [&] { return app.Errors() > 0; }, 15000), 0);
        const long took = xt::NowMs() - t0;
        EXPECT_TRUE(trickling.load());
        EXPECT_GE(took, 1500);
        // The limit lies well below the 15000 ms of blanks, so the deadline must have ended the
        // log-in while data was still coming in.
        EXPECT_LT(took, 5000);
        const IMEventInfo& e = app.events.back().second;
        EXPECT_EQ(e.errorCode, IMERR_LOGIN);
        EXPECT_EQ(e.backendCode, XMPP_TIMEOUT);
        EXPECT_EQ(e.message.toStdString(), "Login error XMPP_TIMEOUT at login stage " + std::to_string(k.stage));
        EXPECT_TRUE(e.willReconnect);
        EXPECT_EQ(alice->GetState(), IMSTATE_RECONNECT_PENDING);
        app.events.clear();
    }
}

// A slow server that finishes within the deadline logs in, and once logged in
// its blanks are keep-alives like any other, however long they go on.
TEST_F(ScriptedClient, SlowLoginWithinTheDeadlineStaysOnlinePastIt) {
    std::atomic<bool> done{false};
    ScriptedServer srv(CertDir(), [&](ScriptConn& c, int) {
        if (!c.Expect("version='1.0'>")) return;
        c.Send(xt::kServerHeader);
        // Three pauses of 600 ms add up to 1800 ms, within the log-in timeout of 3000 set below.
        c.Trickle(600);
        c.Send(xt::kStartTlsFeatures);
        if (!c.StartTls() || !c.Open(xt::kPlainFeatures) || !c.Expect("</auth>")) return;
        c.Trickle(600);
        c.Send("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
        if (!c.Open(xt::kBindFeatures) || !c.Expect("</iq>")) return;
        c.Trickle(600);
        c.Send(xt::BindResult("alice@example.test/Zorvelin"));
        if (!c.Answer("<iq type='result' id='session_2'/>") || !c.Roster()) return;
        // Longer than the timeout of 3000, so a deadline still running after the log-in would
        // strike during these blanks.
        c.Trickle(3500);
        done = true;
        c.Drain(10000);
    });
    std::unique_ptr<JabberClient> alice = MakeAlice();
    alice->SetLoginTimeout(3000);
    alice->Connect("127.0.0.1", srv.port(), false);
    int reconnects = 0;
    // An error ends the wait too, so a failed log-in shows in the state check at once and not
    // after ten seconds.
    ASSERT_GT(Run(alice.get(), [&] { return alice->GetState() == IMSTATE_CONNECTED || app.Errors() > 0; }, 10000,
                  &reconnects),
              0);
    EXPECT_EQ(alice->GetState(), IMSTATE_CONNECTED);
    ASSERT_GT(Run(alice.get(), [&] { return done.load() || app.Errors() > 0; }, 10000, &reconnects), 0);
    EXPECT_EQ(app.Errors(), 0);
    EXPECT_EQ(reconnects, 0);
    EXPECT_EQ(alice->GetState(), IMSTATE_CONNECTED);
    EXPECT_EQ(srv.accepted(), 1);
}

}  // namespace
