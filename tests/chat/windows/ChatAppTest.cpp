// Chat in the running program: the real application object, main page and
// chat windows (offscreen) against a real prosody on loopback. The user
// "alice" is the softphone's voice account; "bob" is a small client of the
// tests on the XMPP library, driven in the same loop as the program.
#include "tests/chat/xmpp/server_fixture.h"
#include "tests/core/services/SecretServiceSession.h"
#include "tests/htmlUI/PageHarness.h"
#include "tests/ui/windows/MainPageFixture.h"

#include "chat/windows/IMMsgWindow.h"
#include "ui/browser/UiPaths.h"
#include "ui/jsapi/IJsApiApplication.h"
#include "ui/windows/MainWindow.h"
#include "ui/windows/MyFrame.h"
#include "engine/iax2/iax_session.h"
#include "core/services/Logger.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QImage>
#include <QVariant>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <set>

using namespace apptest;

namespace {

::testing::Environment* const gEnv = ::testing::AddGlobalTestEnvironment(new xt::ServerEnv<xt::Prosody>);
xt::Prosody* Server() { return xt::SharedServer<xt::Prosody>(); }

QString ChatRecorder() {
    return RecorderScript({"onUserPresenceChange", "onChatOnlineStateChange", "onChatOfflineError",
                           "onDisconnectDueToAnotherLogin", "onChatMessage"});
}

QString ShotDir() {
    QString d = qEnvironmentVariable("ZV_SCREENSHOT_DIR");
    if (d.isEmpty()) d = QStringLiteral(ZV_CHAT_SHOT_DIR);
    QDir().mkpath(d);
    return d;
}

// The tests' own second client.
struct Peer {
    xt::Login login;
    explicit Peer(const std::string& user, const std::string& resource = "tests")
        : login(user, "s3cr3t", "example.test", resource) {}
    bool Connect() { return login.Connect("127.0.0.1", Server()->port) == 0; }
    void Send(const std::string& xml) { xmpp_stream_send_raw(login.stream, xml.c_str()); }
    void Receive() {
        if (!login.ended) xmpp_stream_recv(login.stream, 0);
    }
    bool Saw(const std::string& what) const {
        for (const auto& s : login.stanzas)
            if (s.find(what) != std::string::npos) return true;
        return false;
    }
    std::string Dump() const {
        std::string s;
        for (const auto& x : login.stanzas) s += x + "\n";
        return s;
    }
};

class ChatAppTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        ASSERT_TRUE(Server() && Server()->ok) << "prosody did not start";
        const std::string src = zvtest::SourcePath("htmlUI");
        ASSERT_EQ(std::system(("cp -r '" + src + "' '" + prog_ + "/htmlUI'").c_str()), 0);
        SetUiApplicationDir(QString::fromStdString(prog_));
        SoftphoneApp::SetMainWindowFactory(&MyFrame::Create);
        JabberClient(nullptr, nullptr, "x@y/z", "", 1, 2, "", 5).SetChatDebug(true);
        // Nothing answers voice here (and that is not said while these cases
        // look at chat); the chat settings point at the test server.
        Set("/Servers/CallServer", QStringLiteral("127.0.0.1:%1").arg(xt::FreePort()));
        SoftphoneApp::SetRegistrationReplyWait(600000);
        Set("/Prefs/PasswordStoringEnabled", 0);
        Set("/Servers/ChatServer", QStringLiteral("127.0.0.1"));
        Set("/Servers/ChatPort", Server()->port);
        Set("/Servers/ChatDomain", QStringLiteral("example.test"));
        Set("/Servers/ChatCAFile", QString::fromStdString(Server()->ca()));
    }
    void TearDown() override {
        peers_.clear();
        AppTest::TearDown();
        SoftphoneApp::SetRegistrationReplyWait(2500);
        SetJsApiApplication(nullptr);
        io_openssl_set_ca_file(nullptr);
    }

    MainWindow* Main() { return static_cast<MyFrame*>(app_->MainWindowSeam())->Main(); }
    QVariant Eval(const QString& js) { return Main()->ExecuteJsInMainFrame(js); }
    std::string Js(const QString& js) { return Eval(js).toString().toStdString(); }
    std::vector<std::string> Rec(BrowserWindowBase* w) {
        std::vector<std::string> out;
        for (const QVariant& v : w->ExecuteJsInMainFrame(QStringLiteral("window.__rec || []")).toList())
            out.push_back(v.toString().toStdString());
        return out;
    }
    int Count(BrowserWindowBase* w, const std::string& prefix) {
        int n = 0;
        for (const auto& r : Rec(w))
            if (r.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    bool Has(const std::string& prefix) { return Count(Main(), prefix) > 0; }
    std::string Dump(BrowserWindowBase* w) {
        std::string s;
        for (const auto& r : Rec(w)) s += r + "\n";
        return s;
    }

    Peer* AddPeer(const std::string& user, const std::string& resource = "tests") {
        peers_.push_back(std::make_unique<Peer>(user, resource));
        return peers_.back().get();
    }
    // Runs the program and every peer until done holds.
    bool Run(const std::function<bool()>& done, int ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            // Closed windows go as they would in the program's event loop.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            for (auto& p : peers_) p->Receive();
            if (done()) return true;
            QThread::msleep(2);
        }
        return done();
    }

    // The program started, its main page recording, the contact "Bob" on it.
    void Start() {
        ASSERT_TRUE(StartApp());
        ASSERT_TRUE(Main()->IsPageLoaded());
        ASSERT_TRUE(Eval(ChatRecorder()).toBool());
    }
    // The page's contacts, "Bob" and "Carol", on the test domain. Written
    // after the log-in: without password storing a log-in starts a fresh profile.
    void AddContacts() {
        Eval("zv.call('registryWriteString', 'chat', 'domain', 'example.test');"
             "zv.call('registryWriteString', 'contacts', 'xml', '<softphone><list_contact><group name=\"Contacts\">"
             "<contact><name>Bob Builder</name><username>bob</username><home_phone></home_phone>"
             "<cellular>+4915100001</cellular><business_phone></business_phone></contact>"
             "<contact><name>Carol Offline</name><username>carol</username><home_phone></home_phone>"
             "<cellular></cellular><business_phone></business_phone></contact>"
             "</group></list_contact></softphone>'); fetchContactlist(); true");
    }
    void LogInFromPage(const char* password = "s3cr3t") {
        Eval(QStringLiteral("$('loginUser').value = 'alice'; $('loginPass').value = '%1';"
                            "$('loginRemember').checked = false; $('loginAuto').checked = false; submitLogin(); true")
                 .arg(QLatin1String(password)));
        ASSERT_TRUE(app_->IsLoggedIn()) << Js("$('loginError').textContent");
        AddContacts();
    }
    bool WaitChatOnline(int ms = 10000) { return Run([&] { return app_->IsChatOnline(); }, ms); }

    // bob online, alice and bob in each other's roster, bob's presence shown.
    Peer* Befriend(const std::string& resource = "tests") {
        Peer* bob = AddPeer("bob", resource);
        EXPECT_TRUE(bob->Connect());
        bob->Send("<presence><status>at work</status></presence>");
        // The page asks for bob's presence once chat is online: alice asks to subscribe.
        EXPECT_TRUE(Run([&] { return bob->Saw("type=\"subscribe\"") || bob->Saw("type='subscribe'"); }))
            << bob->Dump();
        bob->Send("<presence to='alice@example.test' type='subscribed'/>");
        bob->Send("<presence to='alice@example.test' type='subscribe'/>");
        EXPECT_TRUE(Run([&] { return Has("onUserPresenceChange(\"bob@example.test\",2,\"at work\")"); }))
            << Dump(Main()) << LogText();
        return bob;
    }

    IMMsgWindow* ChatWindow(const QString& jid) {
        for (const auto& w : app_->Windows())
            if (w.first == QStringLiteral("chat:") + jid) return dynamic_cast<IMMsgWindow*>(w.second);
        return nullptr;
    }
    void Shot(QWidget* w, const char* name) {
        Run([] { return false; }, 400);
        const QImage img = w->grab().toImage();
        ASSERT_FALSE(img.isNull());
        ASSERT_TRUE(img.save(ShotDir() + "/" + name + ".png"));
    }

    std::string Tray() { return app_->TrayIcon().toolTip().toStdString(); }
    static int Occurrences(const std::string& text, const std::string& part) {
        int n = 0;
        for (size_t i = text.find(part); i != std::string::npos; i = text.find(part, i + 1)) ++n;
        return n;
    }
    // Chat offline for this reason: the sentence in the status line, on the
    // chat label and in the tray's tool tip, the page told once; a screenshot.
    void ExpectOfflineReason(const std::string& sentence, const char* shot) {
        EXPECT_FALSE(app_->IsChatOnline());
        EXPECT_EQ(Js("$('statusLine').textContent"), sentence) << Dump(Main());
        EXPECT_EQ(Js("$('statusLine').className"), "status-line err long");
        EXPECT_EQ(Js("$('labelChat').textContent + '|' + $('labelChat').title"), "Chat offline|" + sentence);
        EXPECT_EQ(Tray(), std::string("Zorvelin Zurareviv\nVoice: ") + (app_->IsIaxOnline() ? "Online" : "Offline") +
                              "\nChat:  Offline\n" + sentence);
        if (shot) Shot(app_->MainWindowSeam()->Frame(), shot);
    }
    // Runs the application tick fast, as if time went by, until done holds.
    bool Tick(const std::function<bool()>& done, int ms = 20000) {
        return Run([&] {
            app_->OnTimerTick();
            return done();
        }, ms);
    }

    // The peer signs off: its stream ends and it goes.
    void SignOff(Peer* p) {
        p->Send("</stream:stream>");
        for (auto it = peers_.begin(); it != peers_.end(); ++it)
            if (it->get() == p) {
                peers_.erase(it);
                break;
            }
    }
    // bob's row on the main page: its dot, the dot's title and the status line under the name.
    std::string BobRow() {
        return Js(QStringLiteral(
            "(function () { var r = Array.prototype.filter.call(document.querySelectorAll('#contactList .contact'),"
            " function (x) { return x.textContent.indexOf('Bob Builder') >= 0; })[0]; if (!r) return 'none';"
            " var d = r.querySelector('.dot'), s = r.querySelector('.sub');"
            " return d.className + '|' + d.title + '|' + (s ? s.textContent : ''); })()"));
    }
    // A chat window's partner presence: its dot and its text.
    static std::string WindowShows(IMMsgWindow* w) {
        return w->Browser()
            ->ExecuteJsInMainFrame("$('partnerDot').className + '|' + $('partnerPresence').textContent")
            .toString()
            .toStdString();
    }

    // Logs in from the form as a person does: the fields typed, "Remember
    // password" and "Log in automatically" clicked to the state wanted, "Log
    // in" clicked.
    void TypeLogIn(const char* user, bool remember, const char* password = "s3cr3t", bool autoLogIn = false) {
        Eval("$('loginUser').value = ''; $('loginPass').value = ''; true");
        zvpages::ClickElement(Main(), "loginUser");
        zvpages::TypeInto(Main(), QString::fromLatin1(user));
        zvpages::ClickElement(Main(), "loginPass");
        zvpages::TypeInto(Main(), QString::fromLatin1(password));
        if (Js("String($('loginRemember').checked)") != (remember ? "true" : "false"))
            zvpages::ClickElement(Main(), "loginRemember");
        if (Js("String($('loginAuto').checked)") != (autoLogIn ? "true" : "false"))
            zvpages::ClickElement(Main(), "loginAuto");
        zvpages::ClickElement(Main(), "loginButton");
        ASSERT_TRUE(app_->IsLoggedIn()) << Js("$('loginError').textContent");
    }
    void LogOutFromPage() {
        zvpages::ClickElement(Main(), "btnLogout");
        ASSERT_FALSE(app_->IsLoggedIn());
    }
    // What the page holds of contacts and Recent, and the presence text.
    std::string Holds() {
        return Js("S.contacts.map(function (c) { return c.name; }).join() + '|' +"
                  " S.history.map(function (h) { return h.n; }).join() + '|' +"
                  " document.querySelectorAll('#historyList .row, #contactList .row').length + '|' +"
                  " $('presenceText').value");
    }
    // Password storing on, no log-in at the start, alice's registrar (with
    // these options besides her name and password) and the program started.
    void StartForAlice(std::unique_ptr<iaxpeer::Peer>& reg, std::vector<std::string> options) {
        Set("/Prefs/PasswordStoringEnabled", 1);
        Set("/Prefs/AutoLoginOnAppStart", 0);
        options.insert(options.end(), {"user=alice", "secret=s3cr3t", "wait=30", "linger_ms=100"});
        reg = StartPeer("register", options);
        ASSERT_TRUE(reg);
        Start();
        app_->MainWindowSeam()->Frame()->resize(340, 600);
    }
    // alice, password storing on, logs in through this registrar and gets
    // contacts, a call in Recent and a presence text (kAlices), then logs out.
    static constexpr const char* kAlices = "Bob Builder,Carol Offline|9046041|3|in room 12";
    void AliceWithData(const iaxpeer::Peer& registrar) {
        Set("/Servers/RegistrationServer", QString::fromStdString(registrar.hostport()));
        TypeLogIn("alice", true);
        ASSERT_TRUE(WaitChatOnline()) << LogText();
        ASSERT_TRUE(Run([&] { return app_->IsIaxOnline(); })) << registrar.Dump();
        AddContacts();
        zvpages::ClickElement(Main(), "presenceText");
        zvpages::TypeInto(Main(), "in room 12");
        zvpages::PressKey(Main(), Qt::Key_Return);
        // A call to a server that never answers is placed, and so in Recent.
        zvpages::ClickElement(Main(), "dialField");
        zvpages::TypeInto(Main(), "9046041");
        zvpages::PressKey(Main(), Qt::Key_Return);
        ASSERT_TRUE(Run([&] { return Js("S.history.length") == "1"; })) << Dump(Main());
        zvpages::ClickElement(Main(), "btnHangup");
        Eval("selectTab('Recent'); true");
        ASSERT_TRUE(Run([&] { return Holds() == kAlices; }, 3000)) << Holds();
        LogOutFromPage();
    }
    // alice logs in again and has all of hers at once, and still once online.
    void ExpectAliceBack(const iaxpeer::Peer& registrar) {
        TypeLogIn("alice", true);
        Eval("selectTab('Recent'); true");
        EXPECT_EQ(Holds(), kAlices);
        ASSERT_TRUE(WaitChatOnline()) << LogText();
        ASSERT_TRUE(Run([&] { return app_->IsIaxOnline(); })) << registrar.Dump();
        EXPECT_EQ(Holds(), kAlices);
    }
    // What is in the profile (the folder set aside included) and the store
    // that names any of alice's data.
    std::vector<std::string> AlicesDataOnDisk() {
        std::vector<std::string> found;
        const std::string store = zvtest::ReadFile(StorePath());
        if (store.find("alice") != std::string::npos) found.push_back(StorePath() + " names alice");
        QDirIterator files(QString::fromStdString(ProfileDir()), QDir::Files | QDir::Hidden | QDir::System,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const std::string path = files.next().toStdString();
            const std::string bytes = zvtest::ReadFile(path);
            for (const char* a : {"Builder", "9046041", "room 12", "alice"})
                if (bytes.find(a) != std::string::npos) found.push_back(path + " names " + a);
        }
        return found;
    }
    bool HeldFolder() { return QFileInfo::exists(QString::fromStdString(ProfileDir() + "/.last-account")); }
    static constexpr const char* kBothRefused =
        "Wrong user name or password: the call server and the chat server both refused them. "
        "Log out and enter them again.";
    // The available presences a peer got from this full JID, in order.
    static std::vector<std::string> PresencesFrom(const Peer& p, const std::string& jid) {
        std::vector<std::string> out;
        for (const auto& s : p.login.stanzas)
            if (s.rfind("<presence", 0) == 0 && s.find("type='unavailable'") == std::string::npos &&
                s.find("type=\"unavailable\"") == std::string::npos &&
                (s.find("from=\"" + jid + "\"") != std::string::npos || s.find("from='" + jid + "'") != std::string::npos))
                out.push_back(s);
        return out;
    }

    std::vector<std::unique_ptr<Peer>> peers_;
};

TEST_F(ChatAppTest, LogsInWithTheVoiceAccountAndShowsRosterPresencesAndStatus) {
    Start();
    LogInFromPage();
    // The connect runs on its own thread: the GUI thread is back at once.
    EXPECT_TRUE(Main()->IsChatConnecting() || Main()->GetJabberClient());
    ASSERT_TRUE(WaitChatOnline()) << LogText();
    EXPECT_TRUE(Has("onChatOnlineStateChange(1)"));
    EXPECT_EQ(Js("String(softphone.isChatOnline())"), "true");
    Peer* bob = Befriend();
    // bob's status change, with quotes, reaches the page without them.
    bob->Send("<presence><show>away</show><status>out 'to' \"lunch\" \xC3\xA9</status></presence>");
    EXPECT_TRUE(Run([&] { return Has("onUserPresenceChange(\"bob@example.test\",3,\"out to lunch \xC3\xA9\")"); }))
        << Dump(Main());
    EXPECT_EQ(Js("JSON.stringify(softphone.getUserPresence('bob@example.test'))"),
              "{\"presenceCode\":3,\"statusMessage\":\"out 'to' \\\"lunch\\\" \xC3\xA9\",\"presenceDesc\":\"Away\"}");

    // Own presence with a status text: bob sees it.
    EXPECT_EQ(Js("softphone.setPresence(7, 'in a call \xE2\x98\x8E'); 'ok'"), "ok");
    EXPECT_TRUE(Run([&] { return bob->Saw("<show>dnd</show>") && bob->Saw("in a call \xE2\x98\x8E"); })) << bob->Dump();
    // A keep-alive interval of 0 cannot stop the poll.
    EXPECT_EQ(Js("softphone.setChatKeepaliveMode(1, 0, 0); softphone.setChatKeepaliveMode(2, 0, 0); 'ok'"), "ok");
    Run([] { return false; }, 1500);
    EXPECT_TRUE(app_->IsChatOnline());
    Js("softphone.setChatKeepaliveMode(2, 120, 60)");

    // The chat traffic in the log never carries the password.
    EXPECT_NE(LogText().find("XMPP OUT: [SASL data redacted]"), std::string::npos);
    EXPECT_EQ(LogText().find("s3cr3t"), std::string::npos);

    // Contacts online before the login are shown after it too.
    Eval("window.__rec = []; true");
    app_->LogOut(false);
    EXPECT_FALSE(app_->IsChatOnline());
    EXPECT_EQ(Main()->GetJabberClient(), nullptr);
    // Without password storing, log-out forgets the account, and the
    // presence chosen went with it: the new session goes out online, no text.
    bob->login.stanzas.clear();
    app_->SetUserAccount("alice", "s3cr3t");
    ASSERT_TRUE(app_->LogIn());
    AddContacts();
    ASSERT_TRUE(WaitChatOnline()) << LogText();
    EXPECT_TRUE(Run([&] { return Has("onUserPresenceChange(\"bob@example.test\",3,\"out to lunch \xC3\xA9\")"); }))
        << Dump(Main());
    EXPECT_TRUE(Run([&] { return !PresencesFrom(*bob, "alice@example.test/Zorvelin").empty(); })) << bob->Dump();
    EXPECT_FALSE(bob->Saw("<show>dnd</show>") || bob->Saw("in a call")) << bob->Dump();
    bob->Send("<presence><status>back</status></presence>");
    ASSERT_TRUE(Run([&] { return Has("onUserPresenceChange(\"bob@example.test\",2,\"back\")"); }));
    Eval("selectTab('Contacts'); true");
    EXPECT_TRUE(Run([&] { return Js("document.querySelector('#contactList .dot.p2') ? 'y' : ''") == "y"; }, 2000));
    Shot(app_->MainWindowSeam()->Frame(), "main-roster-presences");
    // The log never carries the password.
    EXPECT_EQ(LogText().find("s3cr3t"), std::string::npos);
}

// The presence text is the account's own. alice sets hers and logs out;
// bob, logging in next on the same form, goes out without it (his own
// other client sees every presence he sends) and finds his field empty:
// with password storing off (alice's data removed at her log-out) and on
// (removed when another user logs in). With storing on alice logging back
// in has it again, on the page and on the server.
TEST_F(ChatAppTest, OneAccountsPresenceTextNeverGoesOutAsTheNextOnes) {
    Set("/Prefs/AutoLoginOnAppStart", 0);
    Start();
    app_->MainWindowSeam()->Frame()->resize(340, 600);
    io_openssl_set_ca_file(Server()->ca().c_str());  // the program sets it at its first connect
    Peer* aliceWatch = AddPeer("alice", "watch");
    Peer* bobWatch = AddPeer("bob", "watch");
    ASSERT_TRUE(aliceWatch->Connect());
    ASSERT_TRUE(bobWatch->Connect());
    aliceWatch->Send("<presence/>");
    bobWatch->Send("<presence/>");
    const std::string text = "in room 12";
    const auto carries = [&](const std::vector<std::string>& presences) {
        for (const auto& p : presences)
            if (p.find(text) != std::string::npos) return true;
        return false;
    };
    const std::string alice = "alice@example.test/Zorvelin", bob = "bob@example.test/Zorvelin";
    const auto fromAlice = [&] { return PresencesFrom(*aliceWatch, alice); };
    const auto fromBob = [&] { return PresencesFrom(*bobWatch, bob); };
    // Logs out from the page; once the watcher has seen the session end,
    // it forgets what it saw of it.
    const auto logOut = [&](Peer* watch, const std::string& jid) {
        zvpages::ClickElement(Main(), "btnLogout");
        ASSERT_FALSE(app_->IsLoggedIn());
        ASSERT_TRUE(Run([&] {
            for (const auto& s : watch->login.stanzas)
                if (s.rfind("<presence", 0) == 0 && s.find("unavailable") != std::string::npos &&
                    s.find(jid) != std::string::npos)
                    return true;
            return false;
        })) << watch->Dump();
        watch->login.stanzas.clear();
    };
    for (bool storing : {false, true}) {
        SCOPED_TRACE(storing ? "password storing on" : "password storing off");
        TypeLogIn("alice", storing);
        ASSERT_TRUE(WaitChatOnline()) << LogText();
        zvpages::ClickElement(Main(), "presenceText");
        zvpages::TypeInto(Main(), QString::fromStdString(text));
        zvpages::PressKey(Main(), Qt::Key_Return);
        ASSERT_TRUE(Run([&] { return carries(fromAlice()); })) << aliceWatch->Dump();
        if (storing) {
            // alice again: her text is on the page and goes out with her new session.
            logOut(aliceWatch, alice);
            TypeLogIn("alice", true);
            ASSERT_TRUE(WaitChatOnline()) << LogText();
            EXPECT_EQ(Js("$('presenceText').value"), text);
            ASSERT_TRUE(Run([&] { return !fromAlice().empty(); })) << aliceWatch->Dump();
            EXPECT_NE(fromAlice().front().find(text), std::string::npos) << aliceWatch->Dump();
        }
        logOut(aliceWatch, alice);
        EXPECT_EQ(app_->StatusMessage().toStdString(), storing ? text : "");

        TypeLogIn("bob", storing);
        ASSERT_TRUE(WaitChatOnline()) << LogText();
        ASSERT_TRUE(Run([&] { return !fromBob().empty(); })) << bobWatch->Dump();
        // And whatever the page sends after the first one.
        Run([] { return false; }, 700);
        EXPECT_FALSE(carries(fromBob())) << bobWatch->Dump();
        EXPECT_EQ(fromBob().front().find("<show>"), std::string::npos) << bobWatch->Dump();
        EXPECT_EQ(Js("$('presenceText').value + '|' + $('presenceSelect').value"), "|2");
        EXPECT_EQ(app_->StatusMessage().toStdString(), "");
        zvpages::MoveMouseAway(Main());
        Shot(app_->MainWindowSeam()->Frame(),
             storing ? "main-next-user-presence-storing-on" : "main-next-user-presence-storing-off");
        logOut(bobWatch, bob);
    }
}

// The last account's data is another person's only once a server accepts
// the new user name. alice (password storing on) has contacts and a Recent
// entry; "alicee", typed by mistake, is refused by the call server and by
// chat: none of alice's data shows under it, and alice logging in again has
// it all back. bob, whom chat accepts, removes it: nothing of it is on his
// page or in the profile, and alice after him starts afresh.
TEST_F(ChatAppTest, ARefusedUserNameDeletesNothingAndAnAcceptedOneRemovesTheLastAccountsData) {
    auto aliceeReg = StartPeer("register", {"user=alicee", "secret=s3cr3t", "mode=reject", "wait=30", "linger_ms=100"});
    ASSERT_TRUE(aliceeReg);
    std::unique_ptr<iaxpeer::Peer> aliceReg;
    ASSERT_NO_FATAL_FAILURE(StartForAlice(aliceReg, {"count=2"}));
    const auto useRegistrar = [&](const iaxpeer::Peer& p) {
        Set("/Servers/RegistrationServer", QString::fromStdString(p.hostport()));
    };
    AliceWithData(*aliceReg);

    // "alicee": both servers refuse it.
    useRegistrar(*aliceeReg);
    TypeLogIn("alicee", true);
    ASSERT_TRUE(Run([&] { return Js("$('statusLine').textContent") == kBothRefused; }))
        << Js("$('statusLine').textContent") << "\n" << LogText();
    EXPECT_EQ(Holds(), "||0|");
    EXPECT_EQ(Js("$('accountName').textContent"), "alicee");
    Eval("selectTab('Contacts'); true");
    EXPECT_EQ(Holds(), "||0|");
    zvpages::MoveMouseAway(Main());
    Shot(app_->MainWindowSeam()->Frame(), "main-refused-user-name");
    LogOutFromPage();

    // alice again: all of hers is back.
    useRegistrar(*aliceReg);
    ASSERT_NO_FATAL_FAILURE(ExpectAliceBack(*aliceReg));
    Shot(app_->MainWindowSeam()->Frame(), "main-last-account-back");
    LogOutFromPage();

    // bob: chat accepts him (nothing answers voice for him), and alice's data goes.
    Set("/Servers/RegistrationServer", QStringLiteral("127.0.0.1:%1").arg(xt::FreePort()));
    TypeLogIn("bob", true);
    EXPECT_EQ(Holds(), "||0|");
    ASSERT_TRUE(WaitChatOnline()) << LogText();
    EXPECT_EQ(Holds(), "||0|");
    QDirIterator files(QString::fromStdString(ProfileDir()), QDir::Files | QDir::Hidden | QDir::System,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const std::string path = files.next().toStdString();
        const std::string bytes = zvtest::ReadFile(path);
        for (const char* a : {"Builder", "9046041", "room 12"})
            EXPECT_EQ(bytes.find(a), std::string::npos) << path << " names " << a;
    }
    LogOutFromPage();
    TypeLogIn("alice", true);
    Eval("selectTab('Recent'); true");
    EXPECT_EQ(Holds(), "||0|");
    ExpectPeerOk(*aliceReg, 5000);
    ExpectPeerOk(*aliceeReg, 5000);
}

// Her own name in another case: "Alice" typed after alice. The call server
// compares names exactly and refuses it; the chat server folds the case and
// logs her in to her own account, so it is hers: her contacts, Recent and
// presence text come back from where they were set aside, the program keeps
// the name as the chat server spells it and registers that with the call
// server, and nothing of hers is missing at her next log-in.
TEST_F(ChatAppTest, HerOwnNameInAnotherCaseIsHerAccount) {
    std::unique_ptr<iaxpeer::Peer> reg;
    ASSERT_NO_FATAL_FAILURE(StartForAlice(reg, {"count=3", "others=reject"}));
    io_openssl_set_ca_file(Server()->ca().c_str());
    Peer* watch = AddPeer("alice", "watch");
    ASSERT_TRUE(watch->Connect());
    watch->Send("<presence/>");
    AliceWithData(*reg);
    watch->login.stanzas.clear();

    TypeLogIn("Alice", true);
    ASSERT_TRUE(WaitChatOnline()) << LogText();
    ASSERT_TRUE(Run([&] { return app_->IsIaxOnline(); })) << reg->Dump();
    Eval("selectTab('Recent'); true");
    EXPECT_TRUE(Run([&] { return Holds() == kAlices; }, 3000)) << Holds();
    EXPECT_EQ(Js("$('accountName').textContent"), "alice");
    // (Ready, with the note that no keyring kept the password.)
    EXPECT_TRUE(Run([&] { return Js("$('statusLine').textContent").rfind("Ready", 0) == 0; }, 3000))
        << Js("$('statusLine').textContent");
    EXPECT_EQ(Js("$('labelVoice').textContent + '|' + $('labelChat').textContent"), "Voice online|Chat online");
    // Her presence text goes out with her own account again.
    EXPECT_TRUE(Run([&] {
        for (const auto& p : PresencesFrom(*watch, "alice@example.test/Zorvelin"))
            if (p.find("in room 12") != std::string::npos) return true;
        return false;
    })) << watch->Dump();
    EXPECT_EQ(app_->Account().userName.toStdString(), "alice");
    EXPECT_NE(zvtest::ReadFile(StorePath()).find("Username=alice\n"), std::string::npos) << zvtest::ReadFile(StorePath());
    EXPECT_FALSE(HeldFolder());
    EXPECT_EQ(reg->Records("other").size(), 1u) << reg->Dump();
    EXPECT_EQ(LogCount("the last account's data is removed"), 0u) << LogText();
    zvpages::MoveMouseAway(Main());
    Shot(app_->MainWindowSeam()->Frame(), "main-own-name-other-case");

    LogOutFromPage();
    TypeLogIn("alice", true);
    Eval("selectTab('Recent'); true");
    EXPECT_EQ(Holds(), kAlices);
    ExpectPeerOk(*reg, 10000);
}

// alice's data set aside while "dave" (whom neither server knows) is tried
// with "Remember password" unticked: password storing is off at the quit,
// which leaves nothing of any account in the profile or the store, the
// folder set aside included.
TEST_F(ChatAppTest, TheQuitWithStoringOffLeavesNothingOfTheLastAccount) {
    auto daveReg = StartPeer("register", {"user=dave", "secret=s3cr3t", "mode=reject", "wait=30", "linger_ms=100"});
    ASSERT_TRUE(daveReg);
    std::unique_ptr<iaxpeer::Peer> reg;
    ASSERT_NO_FATAL_FAILURE(StartForAlice(reg, {}));
    AliceWithData(*reg);
    Set("/Servers/RegistrationServer", QString::fromStdString(daveReg->hostport()));
    TypeLogIn("dave", false);
    ASSERT_TRUE(Run([&] { return Js("$('statusLine').textContent") == kBothRefused; }, 15000))
        << Js("$('statusLine').textContent") << "\n" << LogText();
    EXPECT_EQ(Holds(), "||0|");
    ASSERT_TRUE(HeldFolder());
    ASSERT_FALSE(app_->IsPasswordStoringEnabled());
    zvpages::MoveMouseAway(Main());
    Shot(app_->MainWindowSeam()->Frame(), "main-refused-name-storing-off");
    app_->Shutdown();
    EXPECT_EQ(QDir(QString::fromStdString(ProfileDir()))
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList{"Zorvelin.log"});
    const auto found = AlicesDataOnDisk();
    EXPECT_TRUE(found.empty()) << found.front();
    ExpectPeerOk(*reg, 5000);
    ExpectPeerOk(*daveReg, 5000);
}

// "Forget this account" forgets the account logged in: the mistyped
// "alicee", forgotten in Settings ("Forget the account and its data?", yes),
// takes nothing of alice's with it, and alice logging in has it all.
TEST_F(ChatAppTest, ForgettingAMistypedNameKeepsTheLastAccountsData) {
    std::unique_ptr<iaxpeer::Peer> reg;
    ASSERT_NO_FATAL_FAILURE(StartForAlice(reg, {"count=2", "others=reject"}));
    AliceWithData(*reg);
    TypeLogIn("alicee", true);
    ASSERT_TRUE(Run([&] { return Js("$('statusLine').textContent") == kBothRefused; }, 15000))
        << Js("$('statusLine').textContent") << "\n" << LogText();

    zvpages::ClickElement(Main(), "btnSettings");
    BrowserWindowBase* settings = nullptr;
    ASSERT_TRUE(Run([&] {
        settings = GetJsApiApplication()->FindWindow(QStringLiteral("settings"));
        return settings && settings->IsPageLoaded();
    })) << Js("$('statusLine').textContent");
    Run([] { return false; }, 100);
    const auto text = [&](const char* id) {
        return settings->ExecuteJsInMainFrame(QStringLiteral("$('%1').textContent").arg(QLatin1String(id)))
            .toString()
            .toStdString();
    };
    EXPECT_EQ(text("accountUser"), "alicee");
    zvpages::ClickElement(settings, "forgetAccount");
    EXPECT_EQ(text("forgetAccount"), "Forget the account and its data?");
    zvpages::ClickElement(settings, "forgetAccount");
    EXPECT_EQ(text("accountNote"), "The account and its data were removed from this computer.");
    EXPECT_FALSE(app_->IsLoggedIn());
    EXPECT_EQ(app_->Account().userName.toStdString(), "");
    EXPECT_TRUE(HeldFolder());
    Shot(dynamic_cast<QWidget*>(app_->FindWindow(QStringLiteral("settings"))), "settings-forgot-mistyped-name");

    Main()->window()->activateWindow();
    Run([] { return false; }, 100);
    ASSERT_NO_FATAL_FAILURE(ExpectAliceBack(*reg));
    zvpages::MoveMouseAway(Main());
    Shot(app_->MainWindowSeam()->Frame(), "main-last-account-after-forget");
    ExpectPeerOk(*reg, 5000);
}

// "Remember password" and "Log in automatically" ticked, a keyring keeping
// the password: alice logs in, logs out and logs in with a wrong password,
// which both servers refuse. Whether the program then quits (the tray's Exit
// and a quit signal end in its about-to-quit) or is killed before it could,
// its next start (the real program, as a process of its own: one web view
// per process) sends the refused password to neither server.
class ChatAppQuitTest : public ChatAppTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ChatAppQuitTest, ARefusedPasswordIsNotSentAtTheNextStart) {
    zvtest::SecretServiceSession keyring;
    std::string error;
    ASSERT_TRUE(keyring.Start(dir_.path(), &error)) << "no secret service for the test: " << error;
    zvtest::WriteFile(prog_ + "/zorvelin", zvtest::ReadFile(zvtest::BinaryPath("core/zorvelin")));
    chmod((prog_ + "/zorvelin").c_str(), 0700);
    // Runs the program until its start-up is complete and 2.5 s more, then quits it.
    const std::string starter = dir_.file("start.sh");
    zvtest::WriteFile(starter, "\"$1\" & p=$!; i=0\n"
                               "while [ $i -lt 400 ] && [ \"$(grep -c 'Startup: Startup complete' \"$2\")\" -lt \"$3\" ]; do\n"
                               "  sleep 0.05; i=$((i+1)); done\n"
                               "sleep 2.5; kill -TERM $p; wait $p\n");
    Set("/Prefs/PasswordStoringEnabled", 1);
    const bool quits = GetParam();
    {
        auto reg = StartPeer("register", {"user=alice", "secret=s3cr3t", "count=2", "wait=30", "linger_ms=100"});
        ASSERT_TRUE(reg);
        Set("/Servers/RegistrationServer", QString::fromStdString(reg->hostport()));
        Start();
        app_->MainWindowSeam()->Frame()->resize(340, 600);
        TypeLogIn("alice", true, "s3cr3t", true);
        ASSERT_TRUE(WaitChatOnline()) << LogText();
        ASSERT_TRUE(Run([&] { return app_->IsIaxOnline(); })) << reg->Dump();
        ASSERT_TRUE(app_->IsAccountPasswordStored());
        LogOutFromPage();
        TypeLogIn("alice", true, "wrong-password", true);
        ASSERT_TRUE(Run([&] { return Js("$('statusLine').textContent") == kBothRefused; }, 15000))
            << Js("$('statusLine').textContent") << "\n" << LogText();
        ExpectPeerOk(*reg, 5000);
        zvpages::MoveMouseAway(Main());
        Shot(app_->MainWindowSeam()->Frame(), "main-wrong-password-both-refused");
        // Killed: nothing of the quit runs, the object just goes.
        if (quits) app_->OnAboutToQuit();
        gApp = nullptr;
        app_.reset();
        // The quit itself forgets it; after a kill the next start has to.
        if (quits) {
            QSettings store(QString::fromStdString(StorePath()), QSettings::IniFormat);
            EXPECT_EQ(store.value("/Accounts/Default/Password").toString().toStdString(), "");
        }

        auto later = StartPeer("silent", {"duration_ms=8000"});
        ASSERT_TRUE(later);
        Set("/Servers/RegistrationServer", QString::fromStdString(later->hostport()));
        Logger::Instance().GetBackEnd()->Flush();
        const size_t chatTries = LogCount("CHAT: Connecting..."), starts = LogCount("Startup: Startup complete");
        const auto run = zvtest::RunProcess(
            {"/bin/sh", starter, prog_ + "/zorvelin", ProfileDir() + "/Zorvelin.log", std::to_string(starts + 1)},
            {"QT_QPA_PLATFORM=offscreen"}, 40);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(LogCount("Startup: Startup complete"), starts + 1) << LogText();
        EXPECT_TRUE(later->Frames("rx", "IAX", "REGREQ").empty()) << later->Dump();
        EXPECT_EQ(LogCount("CHAT: Connecting..."), chatTries) << LogText();
        QSettings store(QString::fromStdString(StorePath()), QSettings::IniFormat);
        EXPECT_EQ(store.value("/Accounts/Default/Username").toString().toStdString(), "alice");
        EXPECT_EQ(store.value("/Accounts/Default/Password").toString().toStdString(), "");
        EXPECT_EQ(store.value("/Accounts/Default/PasswordRefused").toInt(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, ChatAppQuitTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& i) {
    return std::string(i.param ? "Quit" : "Killed");
});

TEST_F(ChatAppTest, MessagesBothWaysInAChatWindow) {
    Start();
    LogInFromPage();
    ASSERT_TRUE(WaitChatOnline());
    Peer* bob = Befriend();
    // Three lines in one segment: one window, every line, in order.
    bob->Send("<message type='chat' to='alice@example.test'><body>Hallo Alice, Gr\xC3\xBC\xC3\x9F" "e!</body></message>"
              "<message type='chat' to='alice@example.test'><body>a&lt;b&gt;%  c &amp; \xE6\x97\xA5\xE6\x9C\xAC</body></message>"
              "<message type='chat' to='alice@example.test'><body>third</body></message>");
    IMMsgWindow* w = nullptr;
    ASSERT_TRUE(Run([&] { return (w = ChatWindow("bob@example.test")) != nullptr; })) << LogText();
    auto lines = [&] {
        return w->Browser()
            ->ExecuteJsInMainFrame(QStringLiteral(
                "Array.prototype.map.call(document.querySelectorAll('#messages .msg'), function (m) {"
                " return m.className + '|' + m.querySelector('.bubble').textContent; }).join('\\n')"))
            .toString()
            .toStdString();
    };
    ASSERT_TRUE(Run([&] { return lines().find("third") != std::string::npos; })) << lines();
    EXPECT_EQ(lines(),
              "msg received|Hallo Alice, Gr\xC3\xBC\xC3\x9F" "e!\nmsg received|a<b>%  c & \xE6\x97\xA5\xE6\x9C\xAC\n"
              "msg received|third");
    EXPECT_EQ(w->Browser()->GetWindowName().toStdString(), "chat:bob");
    EXPECT_EQ(w->Browser()->ExecuteJsInMainFrame("softphone.getUsername()").toString().toStdString(),
              "bob@example.test");
    EXPECT_TRUE(w->isVisible());

    // Each line comes with the seconds since 1970 and "000".
    ASSERT_TRUE(w->Browser()->ExecuteJsInMainFrame(ChatRecorder()).toBool());
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    bob->Send("<message type='chat' to='alice@example.test'><body>fourth</body></message>");
    ASSERT_TRUE(Run([&] { return Count(w->Browser(), "onChatMessage(\"fourth\",0,") == 1; })) << Dump(w->Browser());
    const std::string rec = Rec(w->Browser()).back();
    const std::string time = rec.substr(rec.rfind(',') + 2, rec.size() - rec.rfind(',') - 4);
    ASSERT_GE(time.size(), 4u);
    EXPECT_EQ(time.substr(time.size() - 3), "000");
    EXPECT_NEAR(std::stoll(time.substr(0, time.size() - 3)), now, 5);

    // The page sends: bob gets the text, the page shows it as sent.
    w->Browser()->ExecuteJsInMainFrame(
        QString::fromUtf8("$('chatInput').value = 'Sch\xC3\xB6n, bis morgen \xF0\x9F\x98\x80 <b>&'; send(); true"));
    EXPECT_TRUE(Run([&] { return bob->Saw("Sch\xC3\xB6n, bis morgen \xF0\x9F\x98\x80 &lt;b&gt;&amp;"); })) << bob->Dump();
    EXPECT_EQ(Count(w->Browser(), "onChatMessage(\"Sch\xC3\xB6n, bis morgen \xF0\x9F\x98\x80 %3cb%3e&\",1,"), 1)
        << Dump(w->Browser());
    EXPECT_EQ(w->Browser()->ExecuteJsInMainFrame("$('chatInput').value").toString().toStdString(), "");
    bob->Send("<message type='chat' to='alice@example.test'><body>Bis morgen!</body></message>");
    ASSERT_TRUE(Run([&] { return Count(w->Browser(), "onChatMessage(\"Bis morgen!\",0,") == 1; }));
    Shot(w, "chat-window-both-ways");
    // Limits: 500 characters go, 501 and nothing do not.
    const QString five = QString(500, QLatin1Char('x'));
    EXPECT_TRUE(w->Browser()->SendMessage(five));
    EXPECT_FALSE(w->Browser()->SendMessage(five + "y"));
    EXPECT_FALSE(w->Browser()->SendMessage(QString()));
    EXPECT_TRUE(Run([&] { return bob->Saw(five.toStdString() + "</body>"); }));
    EXPECT_EQ(Count(w->Browser(), "onChatMessage(\"The message you have entered is too large"), 1);
    EXPECT_EQ(w->Browser()->ExecuteJsInMainFrame("try { softphone.sendMessage(1); 'no' } catch (e) { e.message }")
                  .toString()
                  .toStdString(),
              "sendMessage: argument must be of string type");

    // Version queries are answered.
    bob->Send("<iq type='get' id='ver1' to='alice@example.test/Zorvelin'><query xmlns='jabber:iq:version'/></iq>");
    EXPECT_TRUE(Run([&] { return bob->Saw("ZorvelinSoftphone") && bob->Saw("ver1"); })) << bob->Dump();

    // Closing the window: the next line opens a new one.
    w->close();
    ASSERT_TRUE(Run([&] { return ChatWindow("bob@example.test") == nullptr; }));
    bob->Send("<message type='chat' to='alice@example.test'><body>again</body></message>");
    ASSERT_TRUE(Run([&] { return (w = ChatWindow("bob@example.test")) != nullptr; }));
    // Log-out closes the windows; a page left open cannot reach the gone client.
    app_->LogOut(false);
    EXPECT_TRUE(Run([&] { return ChatWindow("bob@example.test") == nullptr; }));
}

TEST_F(ChatAppTest, RosterPushFromAForeignSenderIsIgnored) {
    Start();
    LogInFromPage();
    ASSERT_TRUE(WaitChatOnline());
    Peer* bob = Befriend();
    bob->Send("<iq type='set' id='push1' to='alice@example.test/Zorvelin'><query xmlns='jabber:iq:roster'>"
              "<item jid='mallory@example.test' subscription='both' name='Mallory'/></query></iq>");
    bob->Send("<iq type='get' id='ver2' to='alice@example.test/Zorvelin'><query xmlns='jabber:iq:version'/></iq>");
    ASSERT_TRUE(Run([&] { return bob->Saw("ver2"); }));
    Run([] { return false; }, 600);
    const auto& roster = Main()->GetJabberClient()->Session()->GetRoster();
    for (const auto& e : roster) EXPECT_NE(e.second.jid, "mallory@example.test");
    EXPECT_TRUE(app_->IsChatOnline());
}

TEST_F(ChatAppTest, ServerRestartEndsOnlineWithPresenceRestored) {
    Start();
    LogInFromPage();
    ASSERT_TRUE(WaitChatOnline());
    Peer* bob = Befriend();
    EXPECT_EQ(Js("softphone.setPresence(3, 'brb'); 'ok'"), "ok");
    ASSERT_TRUE(Run([&] { return bob->Saw("<status>brb</status>"); }));
    Eval("window.__rec = []; true");
    peers_.clear();
    xt::Prosody* s = Server();
    xt::Stop(s->pid);
    const std::string d = s->dir.path();
    // Noticed: offline, and the page told. prosody stopped this way sends a
    // system-shutdown stream error, or the connection breaks off before it
    // arrives (seen in about one stop in five); it never ends the stream
    // cleanly, which only the scripted server's test shows.
    EXPECT_TRUE(Run([&] { return !app_->IsChatOnline(); }, 10000));
    EXPECT_TRUE(Has("onChatOnlineStateChange(0)") || Has("onChatOfflineError(")) << Dump(Main());
    const std::string log = LogText();
    EXPECT_TRUE(log.find("<system-shutdown") != std::string::npos ||
                log.find("CHAT ERROR 1: XMPP_NET_RWERR") != std::string::npos)
        << log;
    EXPECT_EQ(log.find("XMPP_NET_DROPPED"), std::string::npos) << log;
    s->pid = xt::Spawn({"/usr/bin/prosody", "-F", "--config", d + "/prosody.cfg.lua"}, {}, d + "/out2.log", d);
    ASSERT_TRUE(xt::WaitForPort(s->port, 10000));
    ASSERT_TRUE(WaitChatOnline(30000)) << LogText();
    EXPECT_TRUE(Has("onChatOnlineStateChange(1)"));
    // bob, back as well, sees alice's presence as she set it.
    Peer* bob2 = AddPeer("bob");
    ASSERT_TRUE(bob2->Connect());
    bob2->Send("<presence/>");
    EXPECT_TRUE(Run([&] { return bob2->Saw("<status>brb</status>") && bob2->Saw("<show>away</show>"); })) << bob2->Dump();
    // A send while offline is not shown as sent.
    xt::Stop(s->pid);
    s->pid = -1;
    ASSERT_TRUE(Run([&] { return !app_->IsChatOnline(); }, 10000));
    Main()->GetJabberClient()->OpenChatWindow("bob@example.test");
    IMMsgWindow* w = ChatWindow("bob@example.test");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(Run([&] { return w->Browser()->IsPageLoaded(); }));
    Run([] { return false; }, 100);
    ASSERT_TRUE(w->Browser()->ExecuteJsInMainFrame(ChatRecorder()).toBool());
    EXPECT_FALSE(w->Browser()->SendMessage("lost"));
    EXPECT_EQ(Count(w->Browser(), "onChatMessage(\"lost\""), 0);
    EXPECT_EQ(Count(w->Browser(), "onChatMessage(\"The message could not be sent because you are not connected"), 1)
        << Dump(w->Browser());
    // Shut-down during the reconnects neither hangs nor crashes.
    const auto t0 = std::chrono::steady_clock::now();
    app_->Shutdown();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(),
              12000);
}

TEST_F(ChatAppTest, SecondLoginElsewhereLogsOutOnce) {
    Start();
    LogInFromPage();
    ASSERT_TRUE(WaitChatOnline());
    // The roster pushes of the page's first questions answered: a reply still
    // unread by the server when it ends the stream would turn its end into a reset.
    Run([] { return false; }, 1500);
    Eval("$('dialField').value = '+4915100001'; true");
    Peer* other = AddPeer("alice", "Zorvelin");
    ASSERT_TRUE(other->Connect());
    ASSERT_TRUE(Run([&] { return Has("onDisconnectDueToAnotherLogin()"); })) << Dump(Main()) << LogText();
    Run([] { return false; }, 1500);
    EXPECT_EQ(Count(Main(), "onDisconnectDueToAnotherLogin()"), 1);
    EXPECT_EQ(Count(Main(), "onChatOfflineError("), 0);
    EXPECT_FALSE(app_->IsLoggedIn());
    EXPECT_FALSE(app_->IsChatOnline());
    EXPECT_EQ(Main()->GetJabberClient(), nullptr);
    // Without password storing that log-out removed the session: the page
    // keeps nothing of it either.
    EXPECT_EQ(Js("$('dialField').value + '|' + S.contacts.length + '|' + "
                 "document.querySelectorAll('#contactList .row').length"),
              "|0|0");
}

TEST_F(ChatAppTest, ShutdownDuringAConnectNeitherHangsNorCrashes) {
    // A server that takes the connection and never answers.
    xt::FakeServer mute([](int fd) { xt::ReadUntil(fd, "never", 2500); });
    Set("/Servers/ChatPort", mute.port());
    Start();
    app_->SetUserAccount("alice", "s3cr3t");
    ASSERT_TRUE(app_->LogIn());
    EXPECT_TRUE(Main()->IsChatConnecting() || Main()->GetJabberClient());
    // A second log-in while the first connect runs starts again, once.
    Main()->InitReinitJabberClient();
    Run([] { return false; }, 300);
    EXPECT_FALSE(app_->IsChatOnline());
    const auto t0 = std::chrono::steady_clock::now();
    app_->Shutdown();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(),
              5000);
    EXPECT_EQ(Main()->GetJabberClient(), nullptr);
    EXPECT_FALSE(Main()->IsChatConnecting());
}

TEST_F(ChatAppTest, RefusedServerCertificateSaysWhyInTheLogAndOnThePage) {
    struct Case { const char* domain; bool trustCa; const char* why; };
    // Without the test CA first: a CA file once set stays trusted until the test ends.
    const Case cases[] = {
        {"example.test", false, "the chat server's certificate is not issued by a trusted authority"},
        {"wrongname.test", true, "the chat server's certificate is not valid for wrongname.test"},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        Set("/Servers/ChatDomain", QString::fromLatin1(c.domain));
        Set("/Servers/ChatCAFile", c.trustCa ? QString::fromStdString(Server()->ca()) : QString());
        Eval("window.__rec = []; true");
        app_->SetUserAccount("alice", "s3cr3t");
        ASSERT_TRUE(app_->LogIn());
        const std::string call = std::string("onChatOfflineError(1,13,\"") + c.why + "\")";
        EXPECT_TRUE(Run([&] { return Has(call); })) << Dump(Main()) << LogText();
        const std::string sentence = std::string("Chat could not connect securely: ") + c.why + ".";
        EXPECT_EQ(Js("$('statusLine').textContent"), sentence);
        EXPECT_EQ(Tray(), "Zorvelin Zurareviv\nVoice: Offline\nChat:  Offline\n" + sentence);
        // The retries that follow tell the page nothing new.
        ASSERT_TRUE(Tick([&] { return Occurrences(LogText(), "CHAT: Reconnecting...") >= 1 &&
                                      Main()->ChatConnectLog().Skipped() >= 1; }))
            << LogText();
        EXPECT_EQ(Count(Main(), "onChatOfflineError("), 1) << Dump(Main());
        if (c.trustCa) Shot(app_->MainWindowSeam()->Frame(), "main-chat-offline-certificate");
        EXPECT_NE(LogText().find(std::string("XMPP_NET_TLSFAIL (") + c.why + ")"), std::string::npos) << LogText();
        EXPECT_FALSE(app_->IsChatOnline());
        // Nothing of the account went to a server that was refused: the
        // traffic up to STARTTLS is in the log, the (redacted) SASL line never.
        // Checked before the log-out, which starts the profile's log afresh.
        EXPECT_NE(LogText().find("XMPP OUT: <starttls"), std::string::npos) << LogText();
        EXPECT_EQ(LogText().find("XMPP OUT: [SASL data redacted]"), std::string::npos) << LogText();
        app_->LogOut(false);
    }
}

// ---------------------------------------------------------------- chat offline and why

TEST_F(ChatAppTest, ServerNameThatDoesNotResolveIsSaidOnceAndItsRetriesLoggedOncePerMinute) {
    Set("/Servers/ChatServer", QStringLiteral("chat.nosuch.invalid"));
    Start();
    // The program's clock outlives this body: it holds its own share of the time.
    auto clock = std::make_shared<qint64>(1000000);
    qint64& now = *clock;
    Main()->ChatConnectLog().SetClock([clock] { return *clock; });
    LogInFromPage();
    const std::string sentence =
        "The chat server chat.nosuch.invalid is not found: check your network and the Servers/ChatServer setting.";
    ASSERT_TRUE(Run([&] { return Has("onChatOfflineError(7,8,\"chat.nosuch.invalid\")"); })) << Dump(Main()) << LogText();
    ExpectOfflineReason(sentence, "main-chat-offline-name-not-found");

    // Retries of the same failure: the page is not told again, the log has
    // the first connect and the first reconnect, then nothing more.
    ChatRetryLog& log = Main()->ChatConnectLog();
    ASSERT_TRUE(Tick([&] { return log.Skipped() >= 3 && !Main()->IsChatConnecting(); })) << LogText();
    const int skipped = log.Skipped();
    std::string text = LogText();
    EXPECT_EQ(Occurrences(text, "CHAT: Connecting..."), 1) << text;
    EXPECT_EQ(Occurrences(text, "Chat connect error: Connect failed with error 8: XMPP_NET_NODNS"), 1) << text;
    EXPECT_EQ(Occurrences(text, "CHAT: Reconnecting..."), 1) << text;
    EXPECT_EQ(Occurrences(text, "Chat connect error: Reconnect failed with error 8: XMPP_NET_NODNS"), 1) << text;
    EXPECT_EQ(Occurrences(text, "more reconnect tries"), 0) << text;
    EXPECT_EQ(Count(Main(), "onChatOfflineError("), 1) << Dump(Main());
    // A call's status in between, then an empty line: the reason shows again.
    Eval("setStatus('Call ended', false); displayStatusMsg('x'); displayStatusMsg(''); true");
    EXPECT_EQ(Js("$('statusLine').textContent"), sentence);

    // A minute on: the next try is logged with its lines as they are, after
    // the count of the tries between.
    now += 60000;
    ASSERT_TRUE(Tick([&] { return Occurrences(LogText(), "Reconnect failed with error 8") == 2; })) << LogText();
    text = LogText();
    const std::string counted = "CHAT: " + std::to_string(skipped) +
                                " more reconnect tries since the last one logged, each failed the same way";
    const size_t at = text.find(counted);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(Occurrences(text, "CHAT: Reconnecting..."), 2) << text;
    EXPECT_LT(at, text.rfind("CHAT: Reconnecting...")) << text;
    // Less than a minute later nothing more, however many tries.
    now += 59000;
    ASSERT_TRUE(Tick([&] { return log.Skipped() >= 2 && !Main()->IsChatConnecting(); })) << LogText();
    EXPECT_EQ(Occurrences(LogText(), "CHAT: Reconnecting..."), 2) << LogText();
    EXPECT_EQ(Count(Main(), "onChatOfflineError("), 1) << Dump(Main());

    // Log-out: the tray forgets the reason.
    app_->LogOut(false);
    EXPECT_EQ(Tray(), "Zorvelin Zurareviv\nVoice: Offline\nChat:  Offline");
    EXPECT_EQ(log.Skipped(), 0);
}

// Both servers' names wrong: the status line and the tray say both, in the
// same one sentence, the call server's first; the chat label keeps chat's.
TEST_F(ChatAppTest, BothServerNamesWrongAreSaidInTheStatusLineAndTheTrayAlike) {
    Set("/Servers/CallServer", QStringLiteral("pbx.nosuch.invalid:4569"));
    Set("/Servers/ChatServer", QStringLiteral("chat.nosuch.invalid"));
    Start();
    LogInFromPage();
    const std::string chat =
        "The chat server chat.nosuch.invalid is not found: check your network and the Servers/ChatServer setting.";
    const std::string both =
        "The call server pbx.nosuch.invalid cannot be found: check your network and the Servers/CallServer setting; "
        "the chat server chat.nosuch.invalid is not found: check your network and the Servers/ChatServer setting.";
    ASSERT_TRUE(Run([&] { return Js("$('statusLine').textContent") == both; })) << Js("$('statusLine').textContent");
    EXPECT_EQ(Tray(), "Zorvelin Zurareviv\nVoice: Offline\nChat:  Offline\n" + both);
    EXPECT_EQ(Js("$('labelChat').title"), chat);
    EXPECT_EQ(Js("$('labelVoice').textContent"), "Voice offline");
    Shot(app_->MainWindowSeam()->Frame(), "main-both-server-names-wrong");
    // Log-out: neither stays.
    app_->LogOut(false);
    EXPECT_EQ(Tray(), "Zorvelin Zurareviv\nVoice: Offline\nChat:  Offline");
}

// Nothing on either server's port: the call server never answers the
// registration, the chat server's port refuses the connection. Both reasons,
// each naming its server, in one sentence on the status line and in the
// tray: soon after the log-in, and after many more tries of both (the
// registration given up and begun again, chat reconnecting, the page's own
// wait for the call server run out).
TEST_F(ChatAppTest, BothServersSilentAreSaidInOneSentenceOnThePageAndTheTray) {
    SoftphoneApp::SetRegistrationReplyWait(2500);
    Set("/Servers/CallServer", QStringLiteral("127.0.0.1:%1").arg(xt::FreePort()));
    Set("/Servers/ChatPort", xt::FreePort());
    Start();
    app_->MainWindowSeam()->Frame()->resize(340, 600);
    Eval("LOGIN_WAIT_MS = 3000; true");
    LogInFromPage();
    const auto loggedIn = std::chrono::steady_clock::now();
    const auto since = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - loggedIn)
            .count();
    };
    const std::string both =
        "The call server 127.0.0.1 does not answer: check your network and the Servers/CallServer setting; the "
        "chat server 127.0.0.1 cannot be reached: check your network; chat tries again by itself.";
    const auto says = [&] {
        return "status line: " + Js("$('statusLine').textContent") + "\ntray: " + Tray() +
               "\nvoice: " + Js("$('labelVoice').textContent") + "\nchat: " + Js("$('labelChat').textContent");
    };
    const std::string expected = "status line: " + both + "\ntray: Zorvelin Zurareviv\nVoice: Offline\nChat:  Offline\n" +
                                 both + "\nvoice: Voice offline\nchat: Chat offline";
    ASSERT_TRUE(Run([&] { return says() == expected; }, 5000)) << says() << "\n" << Dump(Main());
    EXPECT_LT(since(), 4000);
    Shot(app_->MainWindowSeam()->Frame(), "main-both-servers-silent");
    // The page's wait has run out, and nothing else said in the meantime.
    Run([&] { return since() >= 4000; }, 4500);
    EXPECT_EQ(says(), expected) << Dump(Main());

    // Registrations given up in a second and begun again, chat's reconnects
    // and the status line's countdown at the speed of the ticks: as after
    // minutes of both servers silent.
    struct Retransmits {
        int cap = iax_retransmit_cap;
        ~Retransmits() { iax_retransmit_cap = cap; }
    } restore;
    iax_retransmit_cap = 100;
    app_->ReRegister();
    std::set<int> registrations;
    ASSERT_TRUE(Tick([&] {
        registrations.insert(app_->Account().registrationId);
        return registrations.size() >= 5 && Main()->ChatConnectLog().Skipped() >= 3;
    })) << registrations.size() << " registrations\n" << LogText();
    EXPECT_EQ(says(), expected) << Dump(Main());
    // Said once, not at each registration.
    EXPECT_EQ(LogCount("Registration: the server 127.0.0.1 does not answer"), 1u) << LogText();
}

TEST_F(ChatAppTest, ServerRefusingTheLogInIsSaidWithWhatToDo) {
    Start();
    LogInFromPage("wrong-password");
    ASSERT_TRUE(Run([&] { return Has("onChatOfflineError(5,102,"); })) << Dump(Main()) << LogText();
    ExpectOfflineReason("Chat log-in failed: check your user name and password.", "main-chat-offline-login-refused");
    // The same password again would only lock the account: no retry.
    Run([] { return false; }, 1500);
    EXPECT_EQ(Occurrences(LogText(), "CHAT: Reconnecting..."), 0) << LogText();
    EXPECT_EQ(Count(Main(), "onChatOfflineError("), 1);
}

// A wrong password typed into the log-in form, refused by both servers (the
// scripted call server and prosody): the call server's refusal stays said
// (one sentence for both once chat has refused too), never chat's alone.
TEST_F(ChatAppTest, WrongPasswordRefusedByBothServersStaysSaidForBoth) {
    auto reg = StartPeer("register", {"user=alice", "secret=s3cr3t", "wait=30", "linger_ms=100"});
    ASSERT_TRUE(reg);
    Set("/Servers/CallServer", QString::fromStdString(reg->hostport()));
    ASSERT_TRUE(StartApp());
    ASSERT_TRUE(Main()->IsPageLoaded());
    ASSERT_TRUE(Eval(RecorderScript({"onIaxOfflineError", "onChatOfflineError", "onIaxOnlineStateChange"})).toBool());
    Eval("window.__statuses = []; var __set = setStatus;"
         "setStatus = function (m, e) { window.__statuses.push(m); __set(m, e); }; true");
    app_->MainWindowSeam()->Frame()->resize(340, 600);
    Run([] { return false; }, 100);
    zvpages::ClickElement(Main(), "loginUser");
    zvpages::TypeInto(Main(), "alice");
    zvpages::ClickElement(Main(), "loginPass");
    zvpages::TypeInto(Main(), "wrong-password");
    zvpages::ClickElement(Main(), "loginButton");
    const auto loggedIn = std::chrono::steady_clock::now();
    ASSERT_TRUE(app_->IsLoggedIn()) << Js("$('loginError').textContent");
    const auto since = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - loggedIn)
            .count();
    };
    const std::string wrong = "Wrong user name or password. Log out and enter them again.";
    const std::string both = "Wrong user name or password: the call server and the chat server both refused them. "
                             "Log out and enter them again.";
    // 3 s on: the call server has refused; chat's refusal may not be in yet.
    Run([&] { return since() >= 3000; }, 3500);
    EXPECT_TRUE(Has("onIaxOfflineError(101,0,\"Registration rejected\")")) << Dump(Main()) << reg->Dump();
    const std::string at3 = Js("$('statusLine').textContent");
    EXPECT_TRUE(at3 == wrong || at3 == both) << at3 << "\n" << Dump(Main());
    EXPECT_EQ(Js("$('labelVoice').textContent"), "Voice offline");
    // 8 s on, chat refused too: one sentence for both.
    ASSERT_TRUE(Run([&] { return Has("onChatOfflineError(5,102,"); })) << Dump(Main()) << LogText();
    Run([&] { return since() >= 8000; }, 8500);
    EXPECT_EQ(Js("$('statusLine').textContent"), both) << Dump(Main());
    EXPECT_EQ(Tray(), "Zorvelin Zurareviv\nVoice: Offline\nChat:  Offline\n" + both);
    EXPECT_EQ(Js("$('statusLine').className"), "status-line err long");
    EXPECT_EQ(Js("$('labelVoice').textContent + '|' + $('labelChat').textContent"), "Voice offline|Chat offline");
    EXPECT_EQ(Js("$('labelChat').title"), "Chat log-in failed: check your user name and password.");
    // From the call server's refusal on, nothing else took the line.
    const QString said = QStringLiteral("['%1', '%2']").arg(QString::fromStdString(wrong), QString::fromStdString(both));
    EXPECT_EQ(Js("(function () { var said = " + said + ", s = window.__statuses, i = 0;"
                 " while (i < s.length && said.indexOf(s[i]) < 0) { ++i; }"
                 " return i === s.length ? 'never said' :"
                 " s.slice(i).filter(function (m) { return said.indexOf(m) < 0; }).join('|'); })()"),
              "")
        << Js("window.__statuses.join('|')");
    EXPECT_FALSE(app_->IsIaxOnline());
    EXPECT_FALSE(app_->IsChatOnline());
    zvpages::MoveMouseAway(Main());
    Shot(app_->MainWindowSeam()->Frame(), "main-wrong-password-both-servers");
}

// The README's first-run example invites a domain the server does not serve.
TEST_F(ChatAppTest, DomainTheServerDoesNotServeNamesTheDomainSetting) {
    Set("/Servers/ChatDomain", QStringLiteral("wrong-domain.test"));
    Start();
    LogInFromPage();
    ASSERT_TRUE(Run([&] { return Has("onChatOfflineError(4,107,\"Stream Error: host-unknown\")"); }))
        << Dump(Main()) << LogText();
    ExpectOfflineReason("The chat server does not serve this account's domain: check the Servers/ChatDomain setting.",
                        "main-chat-offline-host-unknown");
    // The server's own words reach the log only, through its filter.
    EXPECT_NE(LogText().find("XMPP: the server ended the stream: host-unknown (\"This server does not serve "
                             "wrong-domain.test\")"),
              std::string::npos)
        << LogText();
    EXPECT_EQ(Js("$('statusLine').textContent").find("This server"), std::string::npos);
    // Its retries meet the same refusal and tell the page nothing new.
    ASSERT_TRUE(Tick([&] { return Occurrences(LogText(), "CHAT: Reconnecting...") >= 1 &&
                                  Main()->ChatConnectLog().Skipped() >= 1; }))
        << LogText();
    EXPECT_EQ(Count(Main(), "onChatOfflineError("), 1) << Dump(Main());
    EXPECT_EQ(LogText().find("XMPP OUT: [SASL data redacted]"), std::string::npos) << LogText();
}

// What the pages show of bob is what is so: a cleared status text clears,
// and with the server gone nobody's presence is known, in the contacts and
// in his chat window.
TEST_F(ChatAppTest, ClearedStatusClearsAndChatOfflineShowsPresenceUnknown) {
    Start();
    LogInFromPage();
    ASSERT_TRUE(WaitChatOnline()) << LogText();
    Peer* bob = Befriend();
    Eval("selectTab('Contacts'); true");
    Main()->GetJabberClient()->OpenChatWindow("bob@example.test");
    IMMsgWindow* w = nullptr;
    ASSERT_TRUE(Run([&] { return (w = ChatWindow("bob@example.test")) && w->Browser()->IsPageLoaded(); }));
    auto windowShows = [&] {
        return w->Browser()
            ->ExecuteJsInMainFrame("$('partnerDot').className + '|' + $('partnerPresence').textContent")
            .toString()
            .toStdString();
    };
    // bob's row: its dot, the dot's title and the status line under the name.
    const QString bobRow = QStringLiteral(
        "(function () { var r = Array.prototype.filter.call(document.querySelectorAll('#contactList .contact'),"
        " function (x) { return x.textContent.indexOf('Bob Builder') >= 0; })[0]; if (!r) return 'none';"
        " var d = r.querySelector('.dot'), s = r.querySelector('.sub');"
        " return d.className + '|' + d.title + '|' + (s ? s.textContent : ''); })()");
    EXPECT_TRUE(Run([&] { return Js(bobRow) == "dot p2|Online|at work"; }, 3000)) << Js(bobRow);
    EXPECT_TRUE(Run([&] { return windowShows() == "dot title-dot p2|Online \xC2\xB7 at work"; }, 3000))
        << windowShows();

    // A presence without status: the old text goes everywhere.
    bob->Send("<presence/>");
    ASSERT_TRUE(Run([&] { return Has("onUserPresenceChange(\"bob@example.test\",2,\"\")"); })) << Dump(Main());
    EXPECT_EQ(Js(bobRow), "dot p2|Online|");
    EXPECT_EQ(windowShows(), "dot title-dot p2|Online");
    EXPECT_EQ(Js("softphone.getUserPresence('bob@example.test').statusMessage"), "");
    bob->Send("<presence><show>dnd</show><status>Не беспокоить</status></presence>");
    ASSERT_TRUE(Run([&] { return windowShows() == "dot title-dot p7|Do not disturb \xC2\xB7 Не беспокоить"; }))
        << windowShows();
    bob->Send("<presence><show>dnd</show></presence>");
    ASSERT_TRUE(Run([&] { return windowShows() == "dot title-dot p7|Do not disturb"; })) << windowShows();
    EXPECT_EQ(Js(bobRow), "dot p7|Do not disturb|");

    // The server stopped: offline, and bob's presence unknown on both pages.
    peers_.clear();
    xt::Stop(Server()->pid);
    Server()->pid = -1;
    ASSERT_TRUE(Run([&] { return !app_->IsChatOnline(); }, 10000)) << LogText();
    EXPECT_TRUE(Run([&] { return Js(bobRow) == "dot p0|Presence unknown: chat is offline|"; }, 2000)) << Js(bobRow);
    EXPECT_EQ(Js("document.querySelectorAll('#contactList .dot:not(.p0)').length"), "0");
    EXPECT_EQ(windowShows(), "dot title-dot p0|Unknown: chat offline");
    Shot(app_->MainWindowSeam()->Frame(), "main-chat-offline-presence-unknown");
    Shot(w, "chat-window-presence-unknown");
    // The reconnects that fail say nothing that would show him again.
    ASSERT_TRUE(Tick([&] { return Occurrences(LogText(), "CHAT: Reconnecting...") >= 1 && !Main()->IsChatConnecting(); }))
        << LogText();
    EXPECT_EQ(Js(bobRow), "dot p0|Presence unknown: chat is offline|");
    EXPECT_EQ(windowShows(), "dot title-dot p0|Unknown: chat offline");
}

// bob on two clients, the desk and the phone: when the phone signs off the
// desk's presence is shown on the contacts, in the chat window and by
// getUserPresence, and messages reach the desk; offline once it signs off too.
TEST_F(ChatAppTest, ContactOnTwoClientsShowsTheOneStillOnline) {
    Start();
    LogInFromPage();
    ASSERT_TRUE(WaitChatOnline()) << LogText();
    Peer* desk = Befriend("desk");
    Eval("selectTab('Contacts'); true");
    Main()->GetJabberClient()->OpenChatWindow("bob@example.test");
    IMMsgWindow* w = nullptr;
    ASSERT_TRUE(Run([&] { return (w = ChatWindow("bob@example.test")) && w->Browser()->IsPageLoaded(); }));
    EXPECT_TRUE(Run([&] { return BobRow() == "dot p2|Online|at work"; }, 3000)) << BobRow();
    EXPECT_TRUE(Run([&] { return WindowShows(w) == "dot title-dot p2|Online \xC2\xB7 at work"; }, 3000))
        << WindowShows(w);

    Peer* phone = AddPeer("bob", "phone");
    ASSERT_TRUE(phone->Connect());
    phone->Send("<presence><show>chat</show><status>on the phone</status></presence>");
    ASSERT_TRUE(Run([&] { return WindowShows(w) == "dot title-dot p6|Free for chat \xC2\xB7 on the phone"; }))
        << WindowShows(w) << Dump(Main());
    EXPECT_EQ(BobRow(), "dot p6|Free for chat|on the phone");

    // The phone signs off: the desk's presence everywhere, and it stays.
    Eval("window.__rec = []; true");
    SignOff(phone);
    ASSERT_TRUE(Run([&] { return WindowShows(w) == "dot title-dot p2|Online \xC2\xB7 at work"; }))
        << WindowShows(w) << Dump(Main());
    Run([] { return false; }, 1000);
    EXPECT_EQ(Dump(Main()), "onUserPresenceChange(\"bob@example.test\",2,\"at work\")\n");
    EXPECT_EQ(BobRow(), "dot p2|Online|at work");
    EXPECT_EQ(WindowShows(w), "dot title-dot p2|Online \xC2\xB7 at work");
    EXPECT_EQ(Js("JSON.stringify(softphone.getUserPresence('bob@example.test'))"),
              "{\"presenceCode\":2,\"statusMessage\":\"at work\",\"presenceDesc\":\"Online\"}");
    Shot(app_->MainWindowSeam()->Frame(), "main-contact-two-clients-phone-gone");
    Shot(w, "chat-window-two-clients-phone-gone");
    // The window's message reaches the desk.
    w->Browser()->ExecuteJsInMainFrame("$('chatInput').value = 'still there?'; send(); true");
    EXPECT_TRUE(Run([&] { return desk->Saw("still there?"); })) << desk->Dump();

    // The desk signs off too: offline within 3 s.
    const auto off = std::chrono::steady_clock::now();
    SignOff(desk);
    ASSERT_TRUE(Run([&] { return WindowShows(w) == "dot title-dot p1|Offline"; }, 3000)) << WindowShows(w);
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - off).count(),
              3000);
    EXPECT_EQ(BobRow(), "dot p1|Offline|");
    EXPECT_EQ(Js("softphone.getUserPresence('bob@example.test').presenceCode"), "1");
}

TEST_F(ChatAppTest, ConnectionCutByTheServerThenUnreachableIsSaidAndLoggedAtOnce) {
    Start();
    LogInFromPage();
    ASSERT_TRUE(WaitChatOnline()) << LogText();
    EXPECT_EQ(Tray(), "Zorvelin Zurareviv\nVoice: Offline\nChat:  Online");
    Run([] { return false; }, 500);
    Eval("window.__rec = []; true");
    xt::Prosody* s = Server();
    xt::Stop(s->pid);
    // prosody ends the stream (system-shutdown), or the connection breaks off first.
    ASSERT_TRUE(Run([&] { return Has("onChatOfflineError("); })) << Dump(Main()) << LogText();
    const bool ended = Has("onChatOfflineError(4,");
    ExpectOfflineReason(ended ? "The chat server is shutting down; chat reconnects by itself once it is back."
                              : "Chat lost its network connection; it reconnects by itself.",
                        "main-chat-offline-connection-cut");
    // The reconnect finds no server: a new reason, told and logged at once.
    const std::string unreachable =
        "The chat server 127.0.0.1 cannot be reached: check your network; chat tries again by itself.";
    ASSERT_TRUE(Tick([&] { return Has("onChatOfflineError(7,10,\"127.0.0.1\")"); })) << Dump(Main()) << LogText();
    ExpectOfflineReason(unreachable, "main-chat-offline-unreachable");
    std::string log = LogText();
    EXPECT_EQ(Occurrences(log, "CHAT: Reconnecting..."), 1) << log;
    EXPECT_EQ(Occurrences(log, "Chat connect error: Reconnect failed with error 10: XMPP_NET_NOCONN"), 1) << log;
    ASSERT_TRUE(Tick([&] { return Main()->ChatConnectLog().Skipped() >= 2; })) << LogText();

    // The server back: online, the reason gone from the status line, the
    // label and the tray; the tries not logged are counted.
    s->pid = xt::Spawn({"/usr/bin/prosody", "-F", "--config", s->dir.path() + "/prosody.cfg.lua"}, {},
                       s->dir.path() + "/out2.log", s->dir.path());
    ASSERT_TRUE(xt::WaitForPort(s->port, 10000));
    ASSERT_TRUE(Tick([&] { return app_->IsChatOnline(); }, 30000)) << LogText();
    EXPECT_EQ(Js("$('statusLine').textContent + '|' + $('labelChat').title"), "|");
    EXPECT_EQ(Tray(), "Zorvelin Zurareviv\nVoice: Offline\nChat:  Online");
    log = LogText();
    EXPECT_GE(Occurrences(log, "more reconnect tries since the last one logged, each failed the same way"), 1) << log;
    EXPECT_LT(log.find("more reconnect tries since"), log.rfind("IM Connection state changed to: CONNECTED")) << log;
}

}  // namespace
