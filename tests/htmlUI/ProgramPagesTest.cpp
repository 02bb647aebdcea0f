// The page set run by the real program against the scripted IAX2 peer: log-in,
// dialling, tones, answering, settings and chat from the pages themselves.
// The screenshots of each display mode are taken here.
#include "tests/htmlUI/ProgramPagesFixture.h"
#include "tests/chat/xmpp/xmpp_test_support.h"
#include "tests/core/services/SecretServiceSession.h"

#include "chat/windows/IMMsgWindow.h"
#include "core/app/SettingsKeys.h"
#include "core/services/Logger.h"
#include "core/services/PasswordStore.h"
#include "engine/client/voip.h"
#include "engine/iax2/iax_session.h"
#include "ui/jsapi/BrowserWindowBase.h"

#include <QDir>
#include <QSettings>
#include <QTest>
#include <QUrl>
#include <QWebFrame>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace apptest;
using namespace zvpages;

namespace {

TEST_F(ProgramPages, TypedLogInKeypadDialDtmfAndEscape) {
    auto peer = StartPeer("call-in", {"user=alice", "secret=secret", "wait=30", "ring_ms=400", "dtmf_in=5#",
                                      "dtmf_wait=10", "hangup_wait=15"});
    ASSERT_TRUE(peer);
    TypeLogIn(peer.get());
    EXPECT_EQ(Text("accountName"), "alice");
    EXPECT_TRUE(Shown("phoneView"));
    EXPECT_FALSE(Shown("loginView"));
    // The form's unticked boxes reached the store: no password kept, no auto-login.
    EXPECT_EQ(Stored(SettingsKeys::kPasswordStoringEnabled).toInt(), 0);
    EXPECT_EQ(Stored(SettingsKeys::kAutoLoginOnAppStart).toInt(), 0);
    // The balance a provider's page keeps in the page registry is shown and
    // is what the local web interface's credit request gets.
    EXPECT_EQ(Js("getUserCredit()"), "");
    EXPECT_FALSE(Shown("credit"));
    Eval("softphone.registryWriteString('account', 'credit', 'EUR 4.20'); renderAccount(); true");
    EXPECT_EQ(Js("getUserCredit()"), "EUR 4.20");
    EXPECT_EQ(Text("credit"), "EUR 4.20");
    EXPECT_TRUE(Shown("credit"));
    Shot("program-main-2-idle");

    // Clicked keys and typed digits land in the dial field; Backspace takes one back.
    for (const char* k : {"key1", "key0"}) Click(k);
    Unfocus();
    Type("07");
    Key(Qt::Key_Backspace);
    Type("1");
    EXPECT_EQ(Js("$('dialField').value"), "1001");
    Key(Qt::Key_Return);
    ASSERT_TRUE(WaitFor(R"(onDial("1001",""))")) << Dump();
    ASSERT_TRUE(WaitFor(R"(onRingOut("1001",""))")) << Dump() << peer->Dump();
    EXPECT_EQ(Text("callState"), "Ringing…");
    Shot("program-main-4-ringing-out");
    ASSERT_TRUE(WaitFor(R"(onCallAnswered("1001",""))")) << Dump() << peer->Dump();
    ASSERT_TRUE(PumpUntil([&] { return HasPrefix(R"(onCallTimerTick("  0:0)"); }, 4000)) << Dump();
    EXPECT_EQ(Text("callState").rfind("In call 00:0", 0), 0u) << Text("callState");

    // Keypad clicks during the call are tones the peer receives.
    Click("key5");
    Click("keyHash");
    EXPECT_EQ(Text("callDtmf"), "5#");
    EXPECT_EQ(Js("$('dialField').value"), "");
    // The call's keep-alive round trip (every 2 s) gives the link quality the bars show.
    PumpUntil([&] { return Eval("softphone.getLinkQualityRating()").toInt() >= 0; }, 5000);
    const int quality = Eval("softphone.getLinkQualityRating()").toInt();
    Eval("pollQuality(); true");
    if (quality >= 0) {
        EXPECT_NE(Js("$('signal').className").find(" q"), std::string::npos) << Js("$('signal').className");
        EXPECT_EQ(Js("$('signal').title"), "Link quality " + std::to_string(quality) + " %");
    } else {
        EXPECT_EQ(Js("$('signal').className"), "signal");
        EXPECT_EQ(Js("$('signal').title"), "Link quality not known yet");
    }
    Shot("program-main-6-in-call");

    // Esc hangs up.
    Key(Qt::Key_Escape);
    ASSERT_TRUE(WaitFor("onCallDisconnected()")) << Dump();
    ExpectPeerOk(*peer, 8000);
    std::string digits;
    for (const auto& f : peer->Frames("rx", "DTMF")) digits += f["sub"].str();
    EXPECT_EQ(digits, "5#") << peer->Dump();
    EXPECT_EQ(peer->Frames("rx", "IAX", "HANGUP").size(), 1u);
    EXPECT_EQ(Text("statusLine"), "Call ended");
    // The page's history holds the call.
    Click("tabRecent");
    EXPECT_EQ(Js("$('historyList').textContent").find("1001"), 0u) << Js("$('historyList').textContent");
    Shot("program-main-8-recent");
}

TEST_F(ProgramPages, ContactNumberDialsAndBusyShowsRedial) {
    auto busy = StartPeer("call-in", {"user=alice", "secret=secret", "wait=30", "reply=busy"});
    ASSERT_TRUE(busy);
    TypeLogIn(busy.get());
    Click("tabContacts");
    Click("btnAddContact");
    Click("cfName");
    Type("Ann Example");
    Click("cfCell");
    Type("200");
    Click("cfSave");
    // The list reached the program's contact store.
    EXPECT_NE(zvtest::ReadFile(ProfileDir() + "/contactlist.xml").find("Ann Example"), std::string::npos);
    Shot("program-main-7-contacts");
    ASSERT_EQ(Js("document.querySelectorAll('#contactList .num-btn').length"), "1");
    Eval("document.querySelector('#contactList .num-btn').id = 'annCell'; true");
    Click("annCell");
    ASSERT_TRUE(WaitFor(R"(onDial("200","Ann Example"))")) << Dump();
    ASSERT_TRUE(WaitFor(R"(onBusy("200","Ann Example"))")) << Dump() << busy->Dump();
    EXPECT_EQ(Text("callState"), "Busy");
    EXPECT_EQ(Text("callName"), "Ann Example");
    EXPECT_TRUE(Shown("btnRedial"));
    Shot("program-main-5-busy");
    Click("btnHangup");
    ASSERT_TRUE(WaitFor("onCallDisconnected()")) << Dump();
    ExpectPeerOk(*busy, 5000);
    const auto news = busy->Frames("rx", "IAX", "NEW");
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0]["ies"]["CALLED NUMBER"].str(), "200");

    // In Recent one click on the call selects it and dials nothing.
    Click("tabRecent");
    Eval("document.querySelector('#history-0 .name').id = 'lastCall'; true");
    Click("lastCall");
    Pump(300);
    EXPECT_EQ(Js("document.activeElement.id"), "history-0");
    int dials = 0;
    for (const auto& r : Rec()) dials += r.rfind("onDial(", 0) == 0;
    EXPECT_EQ(dials, 1) << Dump();
    Shot("program-main-8-recent-selected");
}

TEST_F(ProgramPages, CallingCanBeEndedWithEscape) {
    auto silent = StartPeer("silent", {"duration_ms=4000"});
    ASSERT_TRUE(silent);
    TypeLogIn(silent.get());
    Click("dialField");
    Type("300");
    Key(Qt::Key_Enter);
    ASSERT_TRUE(WaitFor(R"(onDial("300",""))")) << Dump();
    EXPECT_EQ(Text("callState"), "Calling…");
    Shot("program-main-3-calling");
    Key(Qt::Key_Escape);
    ASSERT_TRUE(WaitFor("onCallDisconnected()")) << Dump();
    EXPECT_FALSE(Shown("callCard"));
}

class ProgramRingIn : public ProgramPages, public ::testing::WithParamInterface<bool> {};

// Enter answers a ringing call; the Reject button turns it down.
TEST_P(ProgramRingIn, EnterAnswersRejectButtonRejects) {
    const bool answer = GetParam();
    TypeLogIn(nullptr);
    voip_accept_direct_calls = 1;
    auto peer = StartPeer("call-out", {"calling_number=5550100", "calling_name=<i>Ann</i> & Bob",
                                       answer ? "expect=answer" : "expect=reject", "end=server-hangup"},
                          iax_get_port());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(WaitFor(R"(onRingIn("5550100","<i>Ann</i> & Bob"))")) << Dump() << peer->Dump();
    // The caller's name is shown as text, never as markup.
    EXPECT_EQ(Text("callName"), "<i>Ann</i> & Bob");
    EXPECT_EQ(Js("String(document.querySelector('#callName i'))"), "null");
    EXPECT_TRUE(Shown("btnAnswer"));
    EXPECT_TRUE(Shown("btnReject"));
    if (answer) {
        Shot("program-main-3-ringing-in");
        Unfocus();
        Key(Qt::Key_Return);
        ASSERT_TRUE(WaitFor(R"(onCallAnswered("5550100","<i>Ann</i> & Bob"))")) << Dump();
    } else {
        Click("btnReject");
    }
    ASSERT_TRUE(WaitFor("onCallDisconnected()")) << Dump() << peer->Dump();
    voip_accept_direct_calls = 0;
    ExpectPeerOk(*peer, 5000);
    EXPECT_EQ(Js("S.history[0].d"), "in");
    EXPECT_EQ(Js("S.history[0].x"), answer ? "" : "Declined");
}

INSTANTIATE_TEST_SUITE_P(AnswerOrReject, ProgramRingIn, ::testing::Bool());

// A private Secret Service keeps the key of the stored password.
class ProgramSettings : public ProgramSettingsWindow {
protected:
    void SetUp() override {
        ProgramSettingsWindow::SetUp();
        std::string error;
        ASSERT_TRUE(secrets_.Start(dir_.path(), &error)) << "no secret service for the test: " << error;
    }
    void TearDown() override {
        ProgramSettingsWindow::TearDown();
        secrets_.Stop();
    }
    zvtest::SecretServiceSession secrets_;
};

TEST_F(ProgramSettings, ChangesReachTheStores) {
    auto peer = StartPeer("silent", {"duration_ms=6000"});
    ASSERT_TRUE(peer);
    TypeLogIn(peer.get());
    OpenSettings();
    EXPECT_EQ(SettingsWindows(), 1);
    // Asking again raises the same window.
    Click("btnSettings");
    Pump(100);
    EXPECT_EQ(SettingsWindows(), 1);
    EXPECT_EQ(SText("version"), "4.0.1119");
    EXPECT_EQ(SText("accountUser"), "alice");

    // Auto-login switches password storing on and stores the password.
    SClick("autoLogin");
    EXPECT_EQ(Stored(SettingsKeys::kAutoLoginOnAppStart).toInt(), 1);
    EXPECT_EQ(Stored(SettingsKeys::kPasswordStoringEnabled).toInt(), 1);
    EXPECT_EQ(DecodeStoredPassword(Stored(SettingsKeys::kAccountPassword).toString()).toStdString(), "secret");
    EXPECT_EQ(SJs("String($('rememberPassword').checked)"), "true");
    // Not remembering the password ends auto-login and empties the stored one.
    SClick("rememberPassword");
    EXPECT_EQ(Stored(SettingsKeys::kPasswordStoringEnabled).toInt(), 0);
    EXPECT_EQ(Stored(SettingsKeys::kAutoLoginOnAppStart).toInt(), 0);
    EXPECT_EQ(Stored(SettingsKeys::kAccountPassword).toString().toStdString(), "");
    EXPECT_EQ(SJs("String($('autoLogin').checked)"), "false");
    EXPECT_EQ(SText("accountNote"), "Saved");
    // Start at log-in writes the autostart entry under the test's config home; unticking removes it.
    const std::string autostartEntry = config_ + "/autostart/zorvelin.desktop";
    SClick("startAtBoot");
    EXPECT_EQ(SJs("String($('startAtBoot').checked)"), "true");
    EXPECT_EQ(SText("accountNote"), "Saved");
    EXPECT_TRUE(zvtest::FileExists(autostartEntry));
    SClick("startAtBoot");
    EXPECT_EQ(SJs("String($('startAtBoot').checked)"), "false");
    EXPECT_EQ(SText("accountNote"), "Saved");
    EXPECT_FALSE(zvtest::FileExists(autostartEntry));
    // A folder that cannot take the entry: the box does not stay ticked and says so.
    if (geteuid() != 0) {
        const std::string folder = config_ + "/autostart";
        ASSERT_EQ(chmod(folder.c_str(), 0500), 0);
        SClick("startAtBoot");
        chmod(folder.c_str(), 0700);
        EXPECT_EQ(SJs("String($('startAtBoot').checked)"), "false");
        EXPECT_EQ(SText("accountNote"), "Not saved: the start at log-in entry could not be changed (see the log).");
        EXPECT_FALSE(zvtest::FileExists(autostartEntry));
    }

    // Proxy: a port out of range is refused by the page, a good one is stored.
    SClick("proxyAuto");
    ASSERT_EQ(SJs("String($('proxyHost').disabled)"), "false");
    SClear("proxyHost");
    SClick("proxyHost");
    SType("proxy.example");
    SClear("proxyPort");
    SClick("proxyPort");
    SType("70000");
    SClick("proxySave");
    EXPECT_EQ(SText("proxyNote"), "The port is a number from 1 to 65535.");
    EXPECT_TRUE(Stored(SettingsKeys::kProxyHost).isNull());
    SClear("proxyPort");
    SClick("proxyPort");
    SType("3128");
    SClick("proxySave");
    EXPECT_EQ(SText("proxyNote"), "Saved");
    EXPECT_EQ(Stored(SettingsKeys::kProxyAutodetect).toBool(), false);
    EXPECT_EQ(Stored(SettingsKeys::kProxyHost).toString().toStdString(), "proxy.example");
    EXPECT_EQ(Stored(SettingsKeys::kProxyPort).toInt(), 3128);

    // Password change: a wrong current password is told in words, a right one changes it.
    SClick("pwOld");
    SType("wrong");
    SClick("pwNew");
    SType("n3w-pass");
    SClick("pwNew2");
    SType("n3w-pass");
    SClick("pwSave");
    EXPECT_EQ(SText("pwNote"), "The current password is not right.");
    EXPECT_EQ(app_->Account().password.toStdString(), "secret");
    SClear("pwOld");
    SClick("pwOld");
    SType("secret");
    SClick("pwSave");
    EXPECT_EQ(SText("pwNote"), "Password changed");
    EXPECT_EQ(app_->Account().password.toStdString(), "n3w-pass");
    EXPECT_EQ(SJs("$('pwOld').value + $('pwNew').value"), "");

    // The device lists are the program's own.
    EXPECT_EQ(SJs("JSON.stringify([].map.call($('audioInput').options, function (o) { return o.text; }))"),
              SJs("JSON.stringify(softphone.getAudioDevices().inputDevices)"));
    EXPECT_EQ(SJs("JSON.stringify([].map.call($('audioOutput').options, function (o) { return o.text; }))"),
              SJs("JSON.stringify(softphone.getAudioDevices().outputDevices)"));
    // Save stays off while there is no device to choose.
    EXPECT_EQ(SJs("String($('audioSave').disabled)"), SJs("String(softphone.getAudioDevices().inputDevices.length + "
                                                          "softphone.getAudioDevices().outputDevices.length === 0)"));
    SEval("$('content').scrollTop = 0; true");
    MoveMouseAway(win_);
    SaveScreenshot(frame_, "program-settings");
}

// A desktop whose keyring cannot keep the password: no session bus at all,
// or a Secret Service whose collection stays locked (its unlock prompt can
// only be refused). The typed log-in with "Remember password" ticked still
// gets voice online, and the page says once that the password is not kept.
class ProgramNoKeyring : public ProgramSettingsWindow, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        ProgramSettingsWindow::SetUp();
        // Chat goes to a server that takes the connection and never answers:
        // no reason of its fails within these tests to take the status line.
        chatListen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(bind(chatListen_, reinterpret_cast<sockaddr*>(&a), len), 0);
        ASSERT_EQ(listen(chatListen_, 4), 0);
        getsockname(chatListen_, reinterpret_cast<sockaddr*>(&a), &len);
        Set("/Servers/ChatServer", QStringLiteral("127.0.0.1"));
        Set("/Servers/ChatPort", ntohs(a.sin_port));
        if (!GetParam()) {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            unsetenv("DISPLAY");
        } else {
            std::string error;
            ASSERT_TRUE(secrets_.Start(dir_.path(), &error, true)) << "no secret service for the test: " << error;
        }
    }
    void TearDown() override {
        ProgramSettingsWindow::TearDown();
        secrets_.Stop();
        if (chatListen_ >= 0) close(chatListen_);
    }
    // The times the program asked the keyring for the password's key.
    int KeyringAsks() {
        Logger::Instance().GetBackEnd()->Flush();
        const std::string log = LogText(), ask = "PasswordKeyStore: Asking the secret store";
        int n = 0;
        for (size_t at = log.find(ask); at != std::string::npos; at = log.find(ask, at + 1)) ++n;
        return n;
    }
    zvtest::SecretServiceSession secrets_;
    int chatListen_ = -1;
};

TEST_P(ProgramNoKeyring, TypedLogInGetsOnlineAndSaysThePasswordIsNotKept) {
    const QString password = QString::fromUtf8("\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87-7\xC3\xBC");  // "Ключ-7ü"
    reg_ = StartPeer("register", {"user=alice", "secret=" + password.toStdString(), "linger_ms=100"});
    ASSERT_TRUE(reg_);
    Set("/Servers/CallServer", QString::fromStdString(reg_->hostport()));
    ASSERT_TRUE(StartApp());  // the first start's defaults: remember the password, log in at start
    ASSERT_TRUE(Main()->IsPageLoaded());
    Frame()->resize(340, 600);
    EXPECT_EQ(Js("String($('loginRemember').checked) + String($('loginAuto').checked)"), "truetrue");
    RecordStatuses();
    TypeCredentials("alice", password, Send::Enter);
    ASSERT_TRUE(app_->IsLoggedIn()) << Text("loginError");
    ASSERT_TRUE(WaitForIaxOnline()) << reg_->Dump();
    ASSERT_TRUE(PumpUntil([&] { return Text("labelVoice") == "Voice online"; }, 2000)) << Text("labelVoice");
    EXPECT_EQ(Text("loginError"), "");
    const std::string notice =
        "Your password could not be saved in this computer's keyring, so it will be kept only until Zorvelin closes.";
    EXPECT_EQ(Text("statusLine"), "Ready. " + notice);
    // Told once on logging in, and kept in the line when voice comes online.
    EXPECT_EQ(Statuses(), "Connecting to the service…|" + notice + "|Ready. " + notice);
    // The user's choice stays; only the password is missing from the store.
    EXPECT_EQ(Js("String($('loginRemember').checked) + String($('loginAuto').checked)"), "truetrue");
    EXPECT_TRUE(app_->IsPasswordStoringEnabled());
    EXPECT_EQ(Stored(SettingsKeys::kAutoLoginOnAppStart).toInt(), 1);
    EXPECT_EQ(Stored(SettingsKeys::kAccountPassword).toString().toStdString(), "");
    EXPECT_EQ(app_->Account().password, password);
    // One ask of the keyring for the whole log-in (a prompting keyring prompts once).
    EXPECT_EQ(KeyringAsks(), 1) << LogText();
    Shot(GetParam() ? "program-main-keyring-locked" : "program-main-no-keyring");

    // The settings page: not remembering is the user's choice and is stored;
    // remembering again asks the keyring once, is kept, and says the password is not.
    OpenSettings();
    EXPECT_EQ(SJs("String($('rememberPassword').checked) + String($('autoLogin').checked)"), "truetrue");
    SClick("rememberPassword");
    EXPECT_EQ(Stored(SettingsKeys::kPasswordStoringEnabled).toInt(), 0);
    EXPECT_EQ(SText("accountNote"), "Saved");
    EXPECT_EQ(KeyringAsks(), 1);
    SClick("rememberPassword");
    EXPECT_EQ(SJs("String($('rememberPassword').checked)"), "true");
    EXPECT_EQ(Stored(SettingsKeys::kPasswordStoringEnabled).toInt(), 1);
    const std::string notKept = "Saved, but your password could not be saved in this computer's keyring, so it "
                                "will be kept only until Zorvelin closes.";
    EXPECT_EQ(SText("accountNote"), notKept);
    EXPECT_EQ(KeyringAsks(), 2);
    SClick("autoLogin");  // storing is on: nothing more to ask
    EXPECT_EQ(SJs("String($('autoLogin').checked)"), "true");
    EXPECT_EQ(Stored(SettingsKeys::kAutoLoginOnAppStart).toInt(), 1);
    EXPECT_EQ(SText("accountNote"), notKept);
    EXPECT_EQ(KeyringAsks(), 2);
    EXPECT_EQ(Stored(SettingsKeys::kAccountPassword).toString().toStdString(), "");
    EXPECT_TRUE(app_->IsIaxOnline());

    // A changed password the keyring refuses is kept for the run, and the
    // page says so as the log-in form does: the next start asks for it.
    SClick("pwOld");
    SType(password.toUtf8().constData());
    SClick("pwNew");
    SType("N3w-pass");
    SClick("pwNew2");
    SType("N3w-pass");
    SClick("pwSave");
    EXPECT_EQ(SText("pwNote"), "Password changed, but your password could not be saved in this computer's keyring, "
                               "so it will be kept only until Zorvelin closes.");
    EXPECT_EQ(SJs("$('pwNote').className"), "note grow err");
    EXPECT_EQ(app_->Account().password.toStdString(), "N3w-pass");
    EXPECT_EQ(KeyringAsks(), 3);
    EXPECT_TRUE(app_->IsPasswordStoringEnabled());
    EXPECT_EQ(Stored(SettingsKeys::kAccountPassword).toString().toStdString(), "");
    SEval("$('pwNote').scrollIntoView(false); true");
    MoveMouseAway(win_);
    SaveScreenshot(frame_, GetParam() ? "program-settings-password-not-kept-locked"
                                      : "program-settings-password-not-kept-no-keyring");
}

// The same log-in with a chat server that refuses the connection: the
// status line keeps the keyring's note and says why chat is offline, beside
// it, whichever of the two the page hears first.
TEST_P(ProgramNoKeyring, WhyChatIsOfflineIsSaidBesideTheKeyringNote) {
    // A port nothing listens on (the fixture's own socket is shared with
    // the secret service's processes, which were started after it).
    Set("/Servers/ChatPort", xt::FreePort());
    reg_ = StartPeer("register", {"user=alice", "secret=secret", "linger_ms=100"});
    ASSERT_TRUE(reg_);
    Set("/Servers/CallServer", QString::fromStdString(reg_->hostport()));
    ASSERT_TRUE(StartApp());
    ASSERT_TRUE(Main()->IsPageLoaded());
    Frame()->resize(340, 600);
    TypeCredentials("alice", "secret", Send::Enter);
    ASSERT_TRUE(app_->IsLoggedIn()) << Text("loginError");
    ASSERT_TRUE(WaitForIaxOnline()) << reg_->Dump();
    ASSERT_TRUE(PumpUntil([&] { return Text("labelVoice") == "Voice online" && Js("S.chatReason") != ""; }, 10000))
        << Text("labelVoice") << " " << Text("statusLine") << "\n" << LogText();
    const std::string notice =
        "Your password could not be saved in this computer's keyring, so it will be kept only until Zorvelin closes.";
    const std::string reason = Js("S.chatReason");
    EXPECT_EQ(Text("statusLine"), "Ready. " + notice + " " + reason);
    EXPECT_EQ(Js("$('labelChat').title"), reason);
    Shot(GetParam() ? "program-main-keyring-locked-and-chat-reason" : "program-main-no-keyring-and-chat-reason");
}

// Started with password storing off, the user ticks both boxes of the form:
// the password is stored with storing switched on, before auto-login, so
// the keyring is asked once (auto-login first would switch storing on and
// ask, and storing on would ask again).
TEST_P(ProgramNoKeyring, ALogInThatSwitchesStoringOnAsksTheKeyringOnce) {
    reg_ = StartPeer("register", {"user=alice", "secret=secret", "count=2", "wait=30", "linger_ms=100"});
    ASSERT_TRUE(reg_);
    Set("/Servers/CallServer", QString::fromStdString(reg_->hostport()));
    Set("/Prefs/PasswordStoringEnabled", 0);
    ASSERT_TRUE(StartApp());
    ASSERT_TRUE(Main()->IsPageLoaded());
    Frame()->resize(340, 600);
    EXPECT_EQ(Js("String($('loginRemember').checked) + String($('loginAuto').checked)"), "falsefalse");
    Click("loginUser");
    Type("alice");
    Click("loginPass");
    Type("secret");
    Click("loginRemember");
    Click("loginAuto");
    EXPECT_EQ(Js("String($('loginRemember').checked) + String($('loginAuto').checked)"), "truetrue");
    Click("loginButton");
    ASSERT_TRUE(app_->IsLoggedIn()) << Text("loginError");
    ASSERT_TRUE(WaitForIaxOnline()) << reg_->Dump();
    EXPECT_EQ(KeyringAsks(), 1) << LogText();
    EXPECT_TRUE(app_->IsPasswordStoringEnabled());
    EXPECT_EQ(Stored(SettingsKeys::kAutoLoginOnAppStart).toInt(), 1);
    EXPECT_EQ(Stored(SettingsKeys::kAccountPassword).toString().toStdString(), "");
    ASSERT_TRUE(PumpUntil([&] { return Text("labelVoice") == "Voice online"; }, 2000)) << Text("labelVoice");
    const std::string ready = "Ready. Your password could not be saved in this computer's keyring, so it will be "
                              "kept only until Zorvelin closes.";
    EXPECT_EQ(Text("statusLine"), ready);
    // The next log-in of the run asks the keyring again, and the note is said
    // again, once (as the README tells it).
    Click("btnLogout");
    ASSERT_FALSE(app_->IsLoggedIn());
    ASSERT_NO_FATAL_FAILURE(PasswordAndLogIn("secret"));
    EXPECT_EQ(KeyringAsks(), 2) << LogText();
    EXPECT_EQ(Text("statusLine"), ready);
}

// The next start after such a run (the store as it leaves it: the user name
// and the user's choices, no password): the user name is there, the password
// is asked for, auto-login does not try without it, and the page says why.
TEST_P(ProgramNoKeyring, NextStartAsksForThePasswordAndSaysWhy) {
    reg_ = StartPeer("register", {"user=alice", "secret=secret", "wait=3", "linger_ms=100"});
    ASSERT_TRUE(reg_);
    Set("/Servers/CallServer", QString::fromStdString(reg_->hostport()));
    Set("/Accounts/Default/Username", QStringLiteral("alice"));
    Set("/Accounts/Default/Password", QString());
    Set("/Prefs/AutoLoginOnAppStart", 1);
    ASSERT_TRUE(StartApp());
    ASSERT_TRUE(Main()->IsPageLoaded());
    Frame()->resize(340, 600);
    Pump(300);
    EXPECT_FALSE(app_->IsLoggedIn());
    EXPECT_EQ(Js("$('loginUser').value"), "alice");
    EXPECT_EQ(Js("document.activeElement.id"), "loginPass");
    EXPECT_EQ(Js("String($('loginRemember').checked) + String($('loginAuto').checked)"), "truetrue");
    EXPECT_EQ(Text("statusLine"), "Your password is not saved in this computer's keyring: enter it to log in.");
    EXPECT_EQ(KeyringAsks(), 0) << "nothing stored, nothing to ask for";
    Shot(GetParam() ? "program-main-keyring-locked-next-start" : "program-main-no-keyring-next-start");
    // No registration was tried with an empty password.
    while (reg_->Running()) Pump(50);
    EXPECT_TRUE(reg_->Frames("rx", "IAX", "REGREQ").empty()) << reg_->Dump();
}

// A wrong password typed with "Remember password" ticked, refused by the
// call server, then a log-out: the refused password is not offered again
// ("Saved password"), is gone from memory and the store, and the form does
// not blame the keyring for its absence. The right password typed with
// "Remember password" unticked logs in, and the page says nothing of the
// keyring: nothing was to be saved.
TEST_P(ProgramNoKeyring, ARefusedPasswordIsForgottenAndAnUnrememberedOneSaysNothingOfTheKeyring) {
    reg_ = StartPeer("register", {"user=alice", "secret=secret", "count=2", "wait=30", "linger_ms=100"});
    ASSERT_TRUE(reg_);
    Set("/Servers/CallServer", QString::fromStdString(reg_->hostport()));
    ASSERT_TRUE(StartApp());  // the first start's defaults: remember the password, log in at start
    ASSERT_TRUE(Main()->IsPageLoaded());
    Frame()->resize(340, 600);
    RecordStatuses();
    TypeCredentials("alice", "not-the-secret", Send::Enter);
    ASSERT_TRUE(app_->IsLoggedIn()) << Text("loginError");
    const std::string wrong = "Wrong user name or password. Log out and enter them again.";
    ASSERT_TRUE(PumpUntil([&] { return Text("statusLine") == wrong; }, 10000)) << Text("statusLine") << reg_->Dump();
    Click("btnLogout");
    ASSERT_FALSE(app_->IsLoggedIn());
    EXPECT_EQ(Js("$('loginUser').value + '|' + $('loginPass').value + '|' + $('loginPass').placeholder"), "alice||");
    EXPECT_FALSE(Shown("loginKeepNote")) << Text("loginKeepNote");
    if (!GetParam()) Shot("program-main-refused-password-logged-out");
    EXPECT_EQ(app_->Account().userName.toStdString(), "alice");
    EXPECT_TRUE(app_->Account().password.isEmpty());
    EXPECT_EQ(Stored(SettingsKeys::kAccountPassword).toString().toStdString(), "");
    EXPECT_EQ(Stored(SettingsKeys::kAccountUsername).toString().toStdString(), "alice");
    EXPECT_EQ(Js("String(softphone.getCurrentLogin().passwordRefused)"), "true");
    EXPECT_NE(LogText().find("LogOut: The password the call server refused is forgotten"), std::string::npos);
    // Without a password the form asks for one.
    Click("loginButton");
    EXPECT_EQ(Text("loginError"), "Enter your password.");
    EXPECT_FALSE(app_->IsLoggedIn());

    Eval("window.__statuses = []; true");
    Click("loginRemember");
    EXPECT_EQ(Js("String($('loginRemember').checked) + String($('loginAuto').checked)"), "falsefalse");
    ASSERT_NO_FATAL_FAILURE(PasswordAndLogIn("secret"));
    EXPECT_EQ(Text("statusLine"), "Ready");
    EXPECT_EQ(Statuses().find("keyring"), std::string::npos) << Statuses();
    EXPECT_FALSE(app_->IsPasswordStoringEnabled());
    EXPECT_EQ(Js("String(softphone.getCurrentLogin().passwordRefused)"), "false");
    ExpectPeerOk(*reg_, 5000);
}

INSTANTIATE_TEST_SUITE_P(Keyrings, ProgramNoKeyring, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& i) {
    return std::string(i.param ? "Locked" : "NoSessionBus");
});

// The chat page in the program's chat window, with a partner and no chat
// connection: each line style as the program hands it over, the counter, and
// Enter that cannot send keeps the text and shows the program's notice.
TEST_F(ProgramPages, ChatWindowShowsEachLineStyleAndKeepsUnsentText) {
    ASSERT_TRUE(StartApp());
    IMContact partner;
    partner.Init(nullptr, QStringLiteral("ann@example.test"));
    auto window = std::make_unique<IMMsgWindow>(&partner, QStringLiteral("alice@example.test"));
    window->Init();
    ASSERT_TRUE(window->Browser()->WaitForPageLoad(10000));
    window->resize(360, 480);
    QWebView* view = window->Browser();
    auto text = [&](const char* js) { return window->Browser()->ExecuteJsInMainFrame(QString::fromLatin1(js)).toString().toStdString(); };
    EXPECT_EQ(text("$('partnerName').textContent"), "ann@example.test");
    window->ShowMessage(QStringLiteral("Hi! Are we still on for <b>3 pm</b>?"), CHATMSG_RECEIVED);
    window->ShowMessage(QStringLiteral("Yes, 100% — call me on 1001 & I'll pick up."), CHATMSG_SENT);
    window->ShowMessage(QStringLiteral("ann@example.test is now away"), CHATMSG_NOTICE);
    Pump(100);
    EXPECT_EQ(text("[].map.call(document.querySelectorAll('#messages .msg'), function (m) {"
                   " return m.className + ':' + m.querySelector('.bubble').textContent; }).join('|')"),
              "msg received:Hi! Are we still on for <b>3 pm</b>?|"
              "msg sent:Yes, 100% — call me on 1001 & I'll pick up.|msg notice:ann@example.test is now away");
    EXPECT_EQ(text("String(document.querySelector('#messages b'))"), "null");
    EXPECT_EQ(text("document.querySelectorAll('#messages .meta').length + ''"), "2");

    ClickElement(view, QStringLiteral("chatInput"));
    TypeInto(view, QStringLiteral("See you then"));
    EXPECT_EQ(text("$('charCount').textContent"), "12 / 500");
    PressKey(view, Qt::Key_Return);
    EXPECT_EQ(text("$('chatInput').value"), "See you then");
    EXPECT_EQ(text("document.querySelector('#messages .msg:last-child').className"), "msg notice");
    EXPECT_EQ(text("document.querySelector('#messages .msg:last-child .bubble').textContent").rfind(
                  "The message could not be sent because you are not connected.", 0), 0u);
    MoveMouseAway(view);
    SaveScreenshot(window.get(), QStringLiteral("program-chat"));
    window.reset();
}

}  // namespace
