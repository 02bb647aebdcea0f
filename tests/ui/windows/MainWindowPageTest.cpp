// The real main page in the real web view, driven by the real application
// object against the scripted IAX2 peer: log-in, dialling, ring-out, answer,
// busy, hang-up, redial, incoming calls answered and rejected, DTMF; every
// page callback is recorded with its arguments as the page received them.
#include "tests/ui/windows/MainPageFixture.h"
#include "tests/core/services/SecretServiceSession.h"

#include "core/app/SettingsKeys.h"
#include "core/app/ToneBuffer.h"
#include "core/calls/SoftphoneCallHistory.h"
#include "core/services/HostLookup.h"
#include "core/services/Logger.h"
#include "core/services/PasswordStore.h"
#include "engine/client/voip.h"
#include "engine/iax2/iax_session.h"
#include "ui/browser/UiPaths.h"
#include "ui/jsapi/IJsApiApplication.h"
#include "ui/windows/MainWindow.h"
#include "ui/windows/MyFrame.h"

#include <QDir>
#include <QRegularExpression>
#include <QSettings>
#include <QStringList>
#include <QVariant>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace apptest;

namespace {

TEST_F(MainPageTest, StartsIntoTheMainPageAndAsksForItsContactList) {
    ASSERT_TRUE(StartApp());
    EXPECT_TRUE(Main()->IsPageLoaded());
    EXPECT_TRUE(Main()->url().isLocalFile());
    EXPECT_EQ(Main()->url().toLocalFile().toStdString(),
              QDir(QString::fromStdString(prog_)).canonicalPath().toStdString() + "/htmlUI/mainWindow/mainWindow.html");
    const std::string log = LogText();
    EXPECT_NE(log.find("Startup: Main window loaded"), std::string::npos);
    EXPECT_NE(log.find("Startup: Startup complete"), std::string::npos);
    EXPECT_LT(log.find("Startup: Main window loaded"), log.find("Startup: Startup complete"));
    // The page's own functions of the main window.
    EXPECT_EQ(Js("String(softphone.getDisplayMode())"), "0");
    // The page answered "fetchContactlist();" with its list, now in the profile.
    const std::string listFile = ProfileDir() + "/contactlist.xml";
    const std::string list = zvtest::ReadFile(listFile);
    EXPECT_NE(list.find("<"), std::string::npos) << list;
    EXPECT_EQ(Js("try { softphone.updateContactlist(1); 'no' } catch (e) { e.message }"),
              "setContactlist: Incorrect argument(s) passed: this function accepts 1 string argument");
    EXPECT_EQ(Js("try { softphone.updateContactlist('a', 'b'); 'no' } catch (e) { e.message }"),
              "setContactlist: Incorrect argument(s) passed: this function accepts 1 string argument");
    EXPECT_EQ(zvtest::ReadFile(listFile), list);
    // A list the store refuses: the page gets the store's own reason.
    EXPECT_EQ(Js("try { softphone.updateContactlist('<softphone><list_contact>'); 'no' } catch (e) { e.message }")
                  .rfind("setContactlist: Exception while setting contactlist: SoftphoneContactlist::LoadFromString: "
                         "Error parsing XML string.",
                         0),
              0u);
    EXPECT_EQ(zvtest::ReadFile(listFile), list);
    EXPECT_EQ(Js("softphone.notifyLogoutComplete(); 'ok'"), "ok");
    EXPECT_TRUE(Main()->LogoutComplete());
    // With a tray, closing the main window only hides it (the tray brings it
    // back and quits). Without one it is minimised into the task bar when
    // hidden, and closing it quits as the tray's Exit would.
    MyFrame* frame = static_cast<MyFrame*>(app_->MainWindowSeam());
    int quits = 0;
    frame->SetQuitForTesting([&] { ++quits; });
    MyFrame::SetSystemTrayForTesting(1);
    EXPECT_TRUE(frame->isVisible());
    frame->close();
    EXPECT_FALSE(frame->isVisible());
    EXPECT_FALSE(frame->IsAppVisible());
    EXPECT_EQ(quits, 0);
    MyFrame::SetSystemTrayForTesting(0);
    frame->ShowApp();
    EXPECT_EQ(Js("softphone.appSetVisible(false); 'ok'"), "ok");
    EXPECT_TRUE(frame->isVisible());
    EXPECT_TRUE(frame->isMinimized());
    EXPECT_FALSE(frame->IsAppVisible());
    frame->ShowApp();
    EXPECT_FALSE(frame->isMinimized());
    frame->close();
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(frame->isVisible());
    MyFrame::SetSystemTrayForTesting(-1);
}

TEST_F(MainPageTest, StartupWithoutTheMainPageIsNotReportedComplete) {
    zvtest::WriteFile(prog_ + "/htmlUI/gui.conf", "[MainWindow]\nGuiLoadUrl=htmlUI/none/missing.html\n");
    ASSERT_TRUE(StartApp());
    Logger::Instance().GetBackEnd()->Flush();
    const std::string log = LogText();
    EXPECT_EQ(log.find("Startup: Startup complete"), std::string::npos) << log;
    EXPECT_NE(log.find("Startup: Startup incomplete"), std::string::npos) << log;
}

// A fatal error while the main page loads (a first start whose window
// configuration has no default size) ends the program through the event
// loop, with its box and the shut-down, instead of leaving it running with
// no window.
TEST_F(MainPageTest, FatalErrorWhileLoadingTheMainPageEndsTheProgram) {
    zvtest::WriteFile(prog_ + "/htmlUI/mainWindow/window.conf", "MinWidth=300\nMinHeight=480\n");
    EXPECT_EQ(StartAppAndRunEventLoop(), 3);
    ASSERT_FALSE(Boxes().empty());
    EXPECT_EQ(Boxes().back().text.toStdString(),
              "A critical error has occurred. Error message:\nGuiLoading: Could not load default main window size "
              "from window config file\nPlease contact the support for solving the problem\nPlease excuse us for the "
              "inconvenience");
    Logger::Instance().GetBackEnd()->Flush();
    const std::string log = LogText();
    EXPECT_NE(log.find("MyAbortException in application eventloop: Message: GuiLoading: Could not load default"),
              std::string::npos) << log;
    EXPECT_EQ(log.find("Startup: Startup complete"), std::string::npos) << log;
    EXPECT_EQ(log.find("Startup: Startup incomplete"), std::string::npos) << log;
    EXPECT_GT(gAppState, 2);  // the shut-down ran
}

// Events a chat client sent before it was deleted (log-out) are dropped
// when they arrive, their records with them; a later client's count.
TEST_F(MainPageTest, QueuedEventsOfADeletedChatClientDoNotSetChatOnline) {
    ASSERT_TRUE(StartApp());
    Main()->OnIMClientEvent(IMSTATE_CONNECTED, new IMEventInfo);
    Main()->OnIMClientEvent(IMSTATE_ERROR, new IMEventInfo);
    Main()->DeleteJabberCLient();
    Pump(100);
    EXPECT_FALSE(app_->IsChatOnline());
    Logger::Instance().GetBackEnd()->Flush();
    EXPECT_NE(LogText().find("MainWindow: Event of a deleted chat client dropped"), std::string::npos);
    Main()->OnIMClientEvent(IMSTATE_CONNECTED, new IMEventInfo);
    EXPECT_TRUE(PumpUntil([&] { return app_->IsChatOnline(); }, 2000));
    // Still queued when the program ends: freed with the event.
    Main()->OnIMClientEvent(IMSTATE_DISCONNECTED, new IMEventInfo);
}

TEST_F(MainPageTest, PasswordIsNeverReadableByPageScript) {
    auto peer = StartPeer("call-in", {"user=alice", "secret=secret", "reply=busy"});
    ASSERT_TRUE(peer);
    StartAndLogIn(*peer);
    const std::string login = Js("JSON.stringify(softphone.getCurrentLogin())");
    EXPECT_EQ(login, R"({"username":"alice","hasPassword":true,"passwordStored":false,"passwordRefused":false})");
    EXPECT_EQ(Js("softphone.getUserAuthString()"), "&user=alice&version=4.0.1119");
    EXPECT_EQ(Js("document.documentElement.outerHTML.indexOf('secret')"), "-1");
    // The page still knows a password is there: an empty field logs in again.
    EXPECT_EQ(Js("String(hasSavedPassword(softphone.getCurrentLogin()))"), "true");
}

TEST_F(MainPageTest, DialRingOutAnswerTimerDtmfAndHangUp) {
    auto peer = StartPeer("call-in", {"user=alice", "secret=secret", "wait=60", "ring_ms=300", "dtmf_in=12#",
                                      "dtmf_wait=10", "hangup_wait=15"});
    ASSERT_TRUE(peer);
    StartAndLogIn(*peer);
    DialFromPage("(100) 1");
    ASSERT_TRUE(WaitFor(R"(onDial("(100) 1",""))")) << Dump();
    ASSERT_TRUE(WaitFor(R"(onRingOut("1001",""))")) << Dump() << peer->Dump();
    ASSERT_TRUE(WaitFor(R"(onCallAnswered("1001",""))")) << Dump() << peer->Dump();
    EXPECT_EQ(Main()->GetDisplayMode(), MainWindow::InCall);
    EXPECT_EQ(Js("String(softphone.getDisplayMode())"), "2");
    // The call timer runs on every second tick of the 500 ms timer.
    ASSERT_TRUE(PumpUntil([&] { return HasPrefix(R"(onCallTimerTick("  0:0)"); }, 4000)) << Dump();
    EXPECT_EQ(Js("S.callTime.length"), "5");
    for (const char* k : {"1", "2", "#"}) Eval(QStringLiteral("pressKey('%1'); true").arg(k));
    EXPECT_EQ(Js("S.dtmf"), "12#");
    Pump(300);
    Eval("hangup(); true");
    ASSERT_TRUE(WaitFor("onCallDisconnected()")) << Dump();
    EXPECT_EQ(Main()->GetDisplayMode(), MainWindow::Idle);
    ExpectPeerOk(*peer, 8000);
    const auto news = peer->Frames("rx", "IAX", "NEW");
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0]["ies"]["CALLED NUMBER"].str(), "1001");
    // The history keeps the number as given.
    EXPECT_EQ(app_->OutgoingHistory().Entries().at(0).number.toStdString(), "(100) 1");
}

// The selected call's handle is one the call handler does not know (its
// descriptor moved on to another generation): the timer stops showing, and
// the program goes on.
TEST_F(MainPageTest, CallTimerStopsQuietlyForAHandleTheHandlerDoesNotKnow) {
    auto peer = StartPeer("call-in", {"user=alice", "secret=secret", "ring_ms=200", "hangup_wait=30", "wait=60"});
    ASSERT_TRUE(peer);
    StartAndLogIn(*peer);
    DialFromPage("1001");
    ASSERT_TRUE(WaitFor(R"(onCallAnswered("1001",""))")) << Dump() << peer->Dump();
    ASSERT_TRUE(PumpUntil([&] { return HasPrefix("onCallTimerTick("); }, 4000)) << Dump();
    CallDescriptor* call = app_->GetCallHandler()->GetCallByHandle(voip_call_selected());
    ++call->uniqueId;
    Eval("window.__rec = []; true");
    Pump(2500);  // five ticks of the application's timer
    EXPECT_FALSE(HasPrefix("onCallTimerTick(")) << Dump();
    EXPECT_EQ(Main()->GetDisplayMode(), MainWindow::InCall);
    --call->uniqueId;
    ASSERT_TRUE(PumpUntil([&] { return HasPrefix("onCallTimerTick("); }, 4000)) << Dump();
    Eval("hangup(); true");
    ASSERT_TRUE(WaitFor("onCallDisconnected()")) << Dump();
    ExpectPeerOk(*peer, 8000);
}

TEST_F(MainPageTest, BusyThenRedialReachesTheSameNumber) {
    auto busy = StartPeer("call-in", {"user=alice", "secret=secret", "reply=busy", "wait=60"});
    ASSERT_TRUE(busy);
    StartAndLogIn(*busy);
    DialFromPage("200");
    const int busyPlays = gApp->BusyTone() ? gApp->BusyTone()->PlayCount() : -1;
    ASSERT_TRUE(WaitFor(R"(onBusy("200",""))")) << Dump() << busy->Dump();
    EXPECT_EQ(Main()->GetDisplayMode(), MainWindow::Dialling);
    // The busy tone sounds for it.
    ASSERT_TRUE(gApp->BusyTone());
    EXPECT_EQ(gApp->BusyTone()->PlayCount(), busyPlays + 1);
    Eval("hangup(); true");
    ASSERT_TRUE(WaitFor("onCallDisconnected()")) << Dump();
    ExpectPeerOk(*busy, 5000);

    auto second = StartPeer("call-in", {"user=alice", "secret=secret", "reply=busy"});
    ASSERT_TRUE(second);
    Set("/Servers/CallServer", QString::fromStdString(second->hostport()));
    app_->LoadUserAccount();             // the call host of the second peer
    app_->ChangePassword("secret");      // held in memory only, so given again
    Eval("window.__rec = []; $('dialField').value = ''; primaryAction(); true");  // empty field: redial
    ASSERT_TRUE(WaitFor(R"(onDial("200",""))")) << Dump();
    ASSERT_TRUE(WaitFor(R"(onBusy("200",""))")) << Dump() << second->Dump();
    Eval("hangup(); true");
    ASSERT_TRUE(WaitFor("onCallDisconnected()")) << Dump();
    ExpectPeerOk(*second, 5000);
    EXPECT_EQ(second->Frames("rx", "IAX", "NEW").size(), 1u);
}

// The call server given by a name that takes its resolver 700 ms: each dial
// is on the card at once and does what the user asked last. A hang-up or a
// log-out while it waits sends nothing; of two dials the later goes out.
// The history and Recent have only the call placed.
TEST_F(MainPageTest, ADialWaitingForTheServersNameDoesWhatTheUserAskedLast) {
    auto peer = StartPeer("call-in", {"user=alice", "secret=secret", "reply=busy", "wait=30", "hangup_wait=20"});
    auto after = StartPeer("silent", {"duration_ms=6000"});
    ASSERT_TRUE(peer && after);
    StartAndLogIn(*peer);
    const auto split = [](const iaxpeer::Peer& p) {
        const std::string hp = p.hostport();
        return std::make_pair(hp.substr(0, hp.find(':')), QString::fromStdString(hp.substr(hp.find(':'))));
    };
    // The call server's name is the peer's address, found after 700 ms.
    const auto serverIs = [&](const iaxpeer::Peer& p) {
        HostLookup::SetResolver([address = split(p).first](const std::string&, std::string* found) {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            *found = address;
            return HostLookup::Result::Found;
        });
        app_->SetAccountCallHost(QStringLiteral("pbx.name.test") + split(p).second);
    };
    serverIs(*peer);
    const auto news = [](const iaxpeer::Peer& p) { return p.Frames("rx", "IAX", "NEW").size(); };
    const auto waiting = [&](const char* number) {
        EXPECT_TRUE(Has("onDial(\"" + std::string(number) + "\",\"\")")) << Dump();
        EXPECT_EQ(Js("String(softphone.getDisplayMode())"), "5");
        EXPECT_EQ(Js("S.call ? S.call.number + '|' + S.call.placed : 'none'"), std::string(number) + "|false");
    };

    // Hang up while it waits.
    DialFromPage("600");
    waiting("600");
    Eval("hangup(); true");
    EXPECT_TRUE(Has("onCallDisconnected()")) << Dump();
    EXPECT_EQ(Main()->GetDisplayMode(), MainWindow::Idle);
    Pump(1000);
    EXPECT_EQ(news(*peer), 0u) << peer->Dump();

    // Two dials, the second before the first one's name is found (a web
    // client may dial while the card shows one).
    Eval("window.__rec = []; true");
    EXPECT_TRUE(Main()->Dial(QStringLiteral("601"), QString()));
    waiting("601");
    EXPECT_TRUE(Main()->Dial(QStringLiteral("602"), QString()));
    waiting("602");
    ASSERT_TRUE(WaitFor(R"(onBusy("602",""))", 5000)) << Dump() << peer->Dump();
    EXPECT_EQ(news(*peer), 1u);
    EXPECT_EQ(peer->Frames("rx", "IAX", "NEW")[0]["ies"]["CALLED NUMBER"].str(), "602");
    EXPECT_TRUE(Has(R"(onDialPlaced("602",""))")) << Dump();
    EXPECT_FALSE(Has(R"(onDialPlaced("601",""))")) << Dump();
    Eval("hangup(); true");
    ExpectPeerOk(*peer, 5000);
    ASSERT_EQ(app_->OutgoingHistory().Entries().size(), 1u);
    EXPECT_EQ(app_->OutgoingHistory().Entries().at(0).number.toStdString(), "602");
    EXPECT_EQ(Js("S.history.map(function (h) { return h.n; }).join()"), "602");

    // Log out while it waits.
    serverIs(*after);
    Eval("window.__rec = []; true");
    DialFromPage("603");
    waiting("603");
    Eval("doLogOut(); true");
    EXPECT_FALSE(app_->IsLoggedIn());
    EXPECT_EQ(Main()->GetDisplayMode(), MainWindow::Idle);
    EXPECT_EQ(Js("String(S.call)"), "null");
    Pump(1000);
    EXPECT_EQ(news(*after), 0u) << after->Dump();
    EXPECT_FALSE(Has(R"(onDialPlaced("603",""))")) << Dump();
    HostLookup::SetResolver(nullptr);
}

TEST_F(MainPageTest, RefusedDialIsNeitherRecordedNorReported) {
    auto peer = StartPeer("silent", {"duration_ms=1500"});
    ASSERT_TRUE(peer);
    StartAndLogIn(*peer);
    // What the engine would read as another context or host; a "/" or ":"
    // inside a number stays part of the number and is dialled.
    for (const char* number : {"100@evil.example", "100@other/1", "1@evil.example:4569", "   "}) {
        DialFromPage(number);
        Pump(50);
    }
    EXPECT_FALSE(HasPrefix("onDial(")) << Dump();
    EXPECT_TRUE(app_->OutgoingHistory().Entries().empty());
    EXPECT_TRUE(app_->LastDialledNumber().isEmpty());
    EXPECT_FALSE(Main()->Redial());
    EXPECT_EQ(peer->Frames("rx", "IAX", "NEW").size(), 0u);
    // A console command is not a call either.
    EXPECT_FALSE(Main()->Dial(" %version", QString()));
    EXPECT_FALSE(HasPrefix("onDial(")) << Dump();
}

// The number and name a page dials with, and the user a local web client
// dials as, reach the log on one line that their controls cannot bend,
// whatever becomes of the call.
TEST_F(MainPageTest, DialledNumberAndNameCannotBendALogLine) {
    ASSERT_TRUE(StartApp());
    const QString hostile = QStringLiteral("'1\\u001b[2J\\u0007\\r\\n[16-12-2026 12:00:00] forged\\u202e\\u2060\\ufeff2'");
    const std::string shown = "1?[2J???[16-12-2026 12:00:00] forged???2";
    EXPECT_EQ(Js("softphone.dial(" + hostile + ", " + hostile + "); 'ok'"), "ok");
    Main()->Dial(QStringLiteral("3\x1b]0;t\x07"), QStringLiteral("n\r\nx"), QStringLiteral("bob\nforged"),
                 QStringLiteral("pw"));
    const std::string log = LogText();
    EXPECT_NE(log.find("] Dial: Trying to dial number " + shown + ", name " + shown + " \r\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("] Dial: Trying to dial number 3?]0;t?, name n??x as user bob?forged\r\n"), std::string::npos)
        << log;
    for (const char* never : {"\x1B", "\x07", "\xE2\x80\xAE", "\xE2\x81\xA0", "\xEF\xBB\xBF", "\nforged", "\nx"})
        EXPECT_EQ(log.find(never), std::string::npos) << testing::PrintToString(std::string(never));
}

// The chat's certificate notice names the server as given, in any script.
TEST_F(MainPageTest, OfflineNoticeKeepsANameOutsideLatin1) {
    ASSERT_TRUE(StartApp());
    ASSERT_TRUE(Eval(RecorderScript({"onChatOfflineError"})).toBool());
    const std::string why = "the chat server's certificate is not valid for "
                            "\xD1\x87\xD0\xB0\xD1\x82.\xE4\xBE\x8B.test";  // "чат.例.test"
    app_->ReportChatConnectError(1, 13, QString::fromStdString(why));
    EXPECT_TRUE(Has("onChatOfflineError(1,13,\"" + why + "\")")) << Dump();
    EXPECT_EQ(Js("$('statusLine').textContent"), "Chat could not connect securely: " + why + ".");
}

// A password with "@" and "/" in any order, or outside Latin-1, typed with
// "Remember password" ticked, is stored through the keyring as typed, logs in
// and dials; through ring-out, answer and hang-up no page call, neither
// history, not the log and not the store holds any piece of it, and the pages
// get the number dialled.
struct PasswordCase {
    const char* name;
    const char* password;  // UTF-8
};

void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.name; }

class PasswordCallTest : public MainPageTest, public ::testing::WithParamInterface<PasswordCase> {
protected:
    // "Remember password" ticked: every password takes the keyring's path.
    void SetUp() override {
        MainPageTest::SetUp();
        std::string error;
        ASSERT_TRUE(secrets_.Start(dir_.path(), &error)) << "no secret service for the test: " << error;
    }
    void TearDown() override {
        MainPageTest::TearDown();
        secrets_.Stop();
    }
    zvtest::SecretServiceSession secrets_;
    // Each run of four or more characters, and each part between "@" and "/"
    // of three or more: a password cut at either is still found.
    static std::vector<QString> Pieces(const QString& password) {
        std::vector<QString> out;
        for (int len = 4; len <= password.size(); ++len)
            for (int i = 0; i + len <= password.size(); ++i) out.push_back(password.mid(i, len));
        for (const QString& part : password.split(QRegularExpression(QStringLiteral("[@/]"))))
            if (part.size() >= 3) out.push_back(part);
        return out;
    }
    static std::string Leak(const QString& text, const std::vector<QString>& pieces) {
        for (const QString& p : pieces)
            if (text.contains(p)) return p.toStdString();
        return std::string();
    }
    // A history file: UTF-16LE code units.
    QString HistoryFile(const char* name) {
        const std::string bytes = zvtest::ReadFile(ProfileDir() + "/" + name);
        return QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.data()), static_cast<int>(bytes.size() / 2));
    }
};

TEST_P(PasswordCallTest, NoPieceOfThePasswordReachesPagesHistoriesOrTheLog) {
    const QString password = QString::fromUtf8(GetParam().password);
    const std::string pw = password.toStdString();
    // A loaded machine can take a while to start the program and its page.
    reg_ = StartPeer("register", {"user=alice", "secret=" + pw, "wait=40", "linger_ms=100"});
    auto peer = StartPeer("call-in", {"user=alice", "secret=" + pw, "wait=60", "ring_ms=300", "hangup_wait=15"});
    ASSERT_TRUE(reg_ && peer);
    Set("/Servers/CallServer", QString::fromStdString(peer->hostport()));
    Set("/Servers/RegistrationServer", QString::fromStdString(reg_->hostport()));
    ASSERT_TRUE(StartApp());
    ASSERT_TRUE(Main()->IsPageLoaded());
    // Every function of the page the program calls, with its arguments.
    const QStringList functions =
        Eval("Object.keys(window).filter(function (n) { return typeof window[n] === 'function' &&"
             " (/^on[A-Z]/.test(n) || n === 'displayStatusMsg' || n === 'fetchContactlist'); })")
            .toStringList();
    ASSERT_TRUE(functions.contains(QStringLiteral("onRingOut"))) << functions.join(' ').toStdString();
    ASSERT_TRUE(Eval(RecorderScript(functions)).toBool());
    Eval(QStringLiteral("$('loginUser').value = 'alice'; $('loginPass').value = %1;"
                        "$('loginRemember').checked = true; $('loginAuto').checked = false; submitLogin(); true")
             .arg(JsQuote(GetParam().password)));
    ASSERT_TRUE(app_->IsLoggedIn()) << Js("$('loginError').textContent");
    ASSERT_TRUE(WaitForIaxOnline()) << reg_->Dump();
    // Stored protected, and what the keyring's key opens is the password as typed.
    EXPECT_TRUE(app_->IsAccountPasswordStored());
    {
        QSettings store(QString::fromStdString(StorePath()), QSettings::IniFormat);
        EXPECT_EQ(DecodeStoredPassword(store.value(QLatin1String(SettingsKeys::kAccountPassword)).toString()), password);
    }

    DialFromPage("1001");
    ASSERT_TRUE(WaitFor(R"(onDial("1001",""))")) << Dump();
    ASSERT_TRUE(WaitFor(R"(onRingOut("1001",""))")) << Dump() << peer->Dump();
    ASSERT_TRUE(WaitFor(R"(onCallAnswered("1001",""))")) << Dump() << peer->Dump();
    Eval("hangup(); true");
    ASSERT_TRUE(WaitFor("onCallDisconnected()")) << Dump();
    ExpectPeerOk(*peer, 8000);
    const auto auths = peer->Records("auth");
    ASSERT_FALSE(auths.empty()) << peer->Dump();
    for (const auto& auth : auths) EXPECT_TRUE(auth["ok"].truthy()) << peer->Dump();
    EXPECT_EQ(peer->Frames("rx", "IAX", "NEW").at(0)["ies"]["CALLED NUMBER"].str(), "1001");

    const std::vector<QString> pieces = Pieces(password);
    for (const std::string& call : Rec())
        EXPECT_EQ(Leak(QString::fromStdString(call), pieces), "") << call;
    ASSERT_EQ(app_->OutgoingHistory().Entries().size(), 1u);
    EXPECT_EQ(app_->OutgoingHistory().Entries()[0].number.toStdString(), "1001");
    for (const auto* history : {&app_->OutgoingHistory(), &app_->IncomingHistory()})
        for (const auto& e : history->Entries()) EXPECT_EQ(Leak(e.number + '|' + e.name, pieces), "");
    const QString outgoing = HistoryFile(SoftphoneCallHistory::kOutgoingFileName);
    EXPECT_TRUE(outgoing.startsWith(QStringLiteral("1001|"))) << outgoing.toStdString();
    EXPECT_EQ(Leak(outgoing, pieces), "") << outgoing.toStdString();
    EXPECT_EQ(Leak(HistoryFile(SoftphoneCallHistory::kIncomingFileName), pieces), "");
    Logger::Instance().GetBackEnd()->Flush();
    const QString log = QString::fromStdString(LogText());
    EXPECT_TRUE(log.contains(QStringLiteral("1001"))) << log.toStdString();
    EXPECT_EQ(Leak(log, pieces), "") << log.toStdString();
    const QString store = QString::fromStdString(zvtest::ReadFile(StorePath()));
    EXPECT_EQ(Leak(store, pieces), "") << store.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Passwords, PasswordCallTest,
    ::testing::Values(PasswordCase{"NonLatin", "\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87-7\xC3\xBC"},  // "Ключ-7ü"
                      PasswordCase{"AtBeforeSlash", "p@ss/w0rd"}, PasswordCase{"SlashesAndAts", "a/b@c/d@:e"},
                      // No word of the log's own ("secret store") inside it.
                      PasswordCase{"AtAndSlash", "zq@v4ult/2"}),
    [](const ::testing::TestParamInfo<PasswordCase>& i) { return std::string(i.param.name); });

class IncomingCallTest : public MainPageTest, public ::testing::WithParamInterface<bool> {};

TEST_P(IncomingCallTest, RingingCallIsAnsweredOrRejectedFromThePage) {
    const bool answer = GetParam();
    ASSERT_TRUE(StartApp());
    Record();
    voip_accept_direct_calls = 1;
    auto peer = StartPeer("call-out", {"calling_number=5550100", "calling_name=O'Brien <b>\\\"",
                                       answer ? "expect=answer" : "expect=reject", "end=server-hangup"},
                          iax_get_port());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(WaitFor(R"(onRingIn("5550100","O'Brien <b>\\\""))")) << Dump() << peer->Dump();
    EXPECT_EQ(Js("S.call.name"), "O'Brien <b>\\\"");
    EXPECT_EQ(Main()->GetDisplayMode(), MainWindow::RingingIn);
    if (answer) {
        Eval("answer(); true");
        ASSERT_TRUE(WaitFor(R"(onCallAnswered("5550100","O'Brien <b>\\\""))")) << Dump();
    } else {
        Eval("hangup(); true");  // while ringing in, hang-up rejects
    }
    ASSERT_TRUE(WaitFor("onCallDisconnected()")) << Dump() << peer->Dump();
    voip_accept_direct_calls = 0;
    ExpectPeerOk(*peer, 5000);
    EXPECT_EQ(app_->IncomingHistory().Entries().at(0).number.toStdString(), "5550100");
    // Nothing rings any more: answering finds no call.
    EXPECT_EQ(Js("String(softphone.answerRingingCall())"), "false");
}

INSTANTIATE_TEST_SUITE_P(AnswerOrReject, IncomingCallTest, ::testing::Bool());

TEST(MainWindowText, CallTimeFormat) {
    EXPECT_EQ(MainWindow::FormatCallTime(247).toStdString(), "  4:07");
    EXPECT_EQ(MainWindow::FormatCallTime(125).toStdString(), "  2:05");
    EXPECT_EQ(MainWindow::FormatCallTime(0).toStdString(), "  0:00");
    EXPECT_EQ(MainWindow::FormatCallTime(6000).toStdString(), "100:00");
}

}  // namespace
