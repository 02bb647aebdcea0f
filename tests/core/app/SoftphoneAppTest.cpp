// The application object run for real: initialisation, the account and the
// online state, the engine event bridge, registration with its retry, and
// calls through the call handler, against the scripted IAX2 peer.
#include "tests/core/app/AppFixture.h"

#include "core/app/MyException.h"
#include "core/app/ToneBuffer.h"
#include "core/services/HostLookup.h"
#include "engine/client/voip.h"
#include "engine/iax2/iax_session.h"

#include <QFileInfo>
#include <QTextCodec>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace apptest;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
std::string Tip(SoftphoneApp& app) { return app.TrayIcon().toolTip().toStdString(); }
std::string Icon(SoftphoneApp& app) { return app.TrayIcon().property("zvIconPath").toString().toStdString(); }

// ---------------------------------------------------------------- initialisation

TEST_F(AppTest, FreshProfileStartsInTheLoggedOutState) {
    ASSERT_TRUE(StartApp());
    EXPECT_TRUE(Boxes().empty());
    EXPECT_FALSE(app_->HasUserAccount());
    EXPECT_FALSE(app_->LogIn());
    EXPECT_EQ(app_->GetUserAuthString(), "");
    EXPECT_EQ(app_->Account().callHost, "iax.zorvelin.net");
    EXPECT_EQ(Tip(*app_), "Zorvelin Zurareviv\nVoice: Offline\nChat:  Offline");
    EXPECT_EQ(Icon(*app_), ":/tray_offline.png");
    const std::string log = LogText();
    EXPECT_TRUE(Contains(log, "Starting Zorvelin version 4.0.1119 (normal install) on Linux")) << log;
    EXPECT_TRUE(Contains(log, "IAX config: using WIDEBAND (16000 Hz)"));
    EXPECT_TRUE(Contains(log, "IAX ocnfiguration: jitterbuffer disabled"));
    EXPECT_TRUE(Contains(log, "Startup: Startup complete"));
    EXPECT_EQ(gAppState, 2);
    EXPECT_EQ(app_->CallCount(), 1);
    EXPECT_NE(app_->RingTone(), nullptr);
    // The application tick reaches the main window.
    const int before = Window()->ticks;
    app_->OnTimerTick();
    EXPECT_EQ(Window()->ticks, before + 1);
}

TEST_F(AppTest, SettingsShapeTheEngine) {
    Set("/Prefs/AudioSamplerate", 44100);
    Set("/Prefs/UseJitterbuffer", 1);
    Set("nCalls", 3);
    ASSERT_TRUE(StartApp());
    EXPECT_EQ(voip_audio_rate, 8000);
    EXPECT_EQ(app_->CallCount(), 3);
    EXPECT_EQ(app_->GetCallHandler()->Count(), 3);
    const std::string log = LogText();
    EXPECT_TRUE(Contains(log, "IAX config: using NARROWBAND (8000 Hz)"));
    EXPECT_TRUE(Contains(log, "IAX ocnfiguration: jitterbuffer enabled"));
}

TEST_F(AppTest, MissingBootConfigurationFailsInitialisationWithTheBox) {
    unlink((prog_ + "/appBoot.conf").c_str());
    EXPECT_FALSE(StartApp());
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].title.toStdString(), "Zorvelin Zurareviv initialization error");
    EXPECT_TRUE(Contains(Boxes()[0].text.toStdString(),
                         "Error message:\nSoftphoneStartup: Could not find application startup configuration, "
                         "application cannot start\n"));
}

// A step that fails once the main store is open closes it again: a first
// start that fails leaves no empty store behind.
TEST_F(AppTest, FailedInitialisationClosesTheMainStore) {
    SoftphoneApp::SetMainWindowFactory([](SoftphoneApp*) -> IAppMainWindow* { throw MyException("no frame"); });
    EXPECT_FALSE(StartApp());
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_TRUE(Contains(Boxes()[0].text.toStdString(), "Error message:\nno frame\n")) << Boxes()[0].text.toStdString();
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(StorePath())));
}

// ---------------------------------------------------------------- registration

TEST_F(AppTest, LogInRegistersAndTheOnlineStateFollows) {
    auto peer = StartPeer("register", {"user=alice", "secret=Pa55&word#1", "wait=25"});
    ASSERT_TRUE(peer);
    UsePeer(*peer);
    ASSERT_TRUE(StartApp());
    EXPECT_TRUE(app_->SetUserAccount("alice", "Pa55&word#1"));
    EXPECT_TRUE(app_->LogIn());
    EXPECT_TRUE(app_->LogIn());  // already logged in: nothing new
    ASSERT_TRUE(WaitForIaxOnline()) << peer->Dump();
    EXPECT_EQ(Window()->scripts, std::vector<std::string>{"onIaxOnlineStateChange(1);"});
    EXPECT_EQ(Tip(*app_), "Zorvelin Zurareviv\nVoice: Online\nChat:  Offline");
    EXPECT_EQ(Icon(*app_), ":/tray_half_online.png");
    app_->SetChatOnline(true, true);
    EXPECT_EQ(Icon(*app_), ":/tray_online.png");
    app_->SetIaxOnline(true, true);  // unchanged: no page call
    EXPECT_EQ(Window()->scripts.size(), 2u);
    // The pages' auth string keeps its query intact.
    EXPECT_EQ(app_->GetUserAuthString().toStdString(), "&user=alice&pass=Pa55%26word%231&version=4.0.1119");
    ExpectPeerOk(*peer, 5000);

    app_->LogOut(false);
    EXPECT_FALSE(app_->IsIaxOnline());
    EXPECT_EQ(Window()->scripts.back(), "onIaxOnlineStateChange(0);");
    EXPECT_EQ(app_->Account().registrationId, -1);
    // Nothing of the password in the clear on disk.
    for (const std::string& file : {StorePath(), ProfileDir() + "/Zorvelin.log"}) {
        EXPECT_FALSE(Contains(zvtest::ReadFile(file), "Pa55")) << file;
    }
}

TEST_F(AppTest, RejectedRegistrationIsRetriedOnTheTimersSchedule) {
    auto peer = StartPeer("register", {"mode=reject", "count=2", "wait=25"});
    ASSERT_TRUE(peer);
    UsePeer(*peer);
    ASSERT_TRUE(StartApp());
    app_->SetUserAccount("alice", "secret");
    app_->LogIn();
    RegistrationRetryTimer& timer = app_->RetryTimer();
    ASSERT_TRUE(PumpUntil([&] { return timer.armed && !timer.waiting; }, 5000)) << peer->Dump();
    // Offline from the start: the pages hear of the first rejection since
    // the log-in, and of no later one.
    EXPECT_TRUE(Window()->scripts.empty());
    const std::vector<std::string> refused{"onIaxOfflineError(101,0,Registration rejected)"};
    EXPECT_EQ(Window()->errors, refused);
    EXPECT_EQ(timer.retries, 300);
    const int firstId = app_->Account().registrationId;
    for (int tick = 1; tick <= 30; ++tick) app_->OnTimerTick();
    EXPECT_EQ(app_->Account().registrationId, firstId);
    app_->OnTimerTick();  // the 31st tick re-registers
    EXPECT_NE(app_->Account().registrationId, firstId);
    EXPECT_TRUE(timer.waiting);
    ASSERT_TRUE(PumpUntil([&] { return !timer.waiting; }, 5000)) << peer->Dump();
    EXPECT_EQ(timer.retries, 299);
    ExpectPeerOk(*peer, 5000);
    EXPECT_EQ(peer->Frames("rx", "IAX", "REGREQ").size(), 4u);  // two attempts, each with the MD5 answer
    EXPECT_TRUE(Contains(LogText(), "Retrying previously failed registration"));
    EXPECT_EQ(Window()->errors, refused);
    EXPECT_EQ(LogCount("The server refused the registration"), 1u) << LogText();
}

// Accepted, then rejected at the refresh: the pages hear of it; a time-out
// reply re-registers at once under a new id and a late reply to the old one
// is only logged.
TEST_F(AppTest, RejectionAndTimeOutWhileOnlineReachThePages) {
    auto peer = StartScript(R"([
      {"do": "expect", "type": "IAX", "sub": "REGREQ", "new": true, "as": "r1", "timeout": 25},
      {"do": "send", "leg": "r1", "type": "IAX", "sub": "REGACK", "ies": [["USERNAME", "alice"], ["REFRESH", 60]]},
      {"do": "acked", "leg": "r1"},
      {"do": "expect", "type": "IAX", "sub": "REGREQ", "new": true, "as": "r2", "timeout": 10},
      {"do": "send", "leg": "r2", "type": "IAX", "sub": "REGREJ", "ies": [["CAUSE", "Refused"]]},
      {"do": "acked", "leg": "r2"}
    ])");
    ASSERT_TRUE(peer);
    UsePeer(*peer);
    Set("/Prefs/IAXReregisterPeriod", 1);
    ASSERT_TRUE(StartApp());
    app_->SetUserAccount("alice", "secret");
    app_->LogIn();
    ASSERT_TRUE(WaitForIaxOnline()) << peer->Dump();
    ASSERT_TRUE(PumpUntil([&] { return !Window()->errors.empty(); }, 8000)) << peer->Dump();
    EXPECT_EQ(Window()->errors, std::vector<std::string>{"onIaxOfflineError(101,0,Registration rejected)"});
    EXPECT_FALSE(app_->IsIaxOnline());
    EXPECT_TRUE(app_->RetryTimer().armed);
    // Only the online call reached the pages as a state change.
    EXPECT_EQ(Window()->scripts, std::vector<std::string>{"onIaxOnlineStateChange(1);"});
    ExpectPeerOk(*peer, 5000);

    // A time-out reply for the current registration: a new one at once.
    app_->StartRegistration();
    app_->SetIaxOnline(true, false);
    const int oldId = app_->Account().registrationId;
    ASSERT_GE(oldId, 0);
    voip_event_record* timeout = voipEventAlloc();
    timeout->type = VOIP_EVENT_REGISTRATION;
    timeout->ev.reg = {oldId, VOIP_REGISTRATION_TIMEOUT, -1};
    SoftphoneApp::OnVoipEvent(timeout);
    Pump(50);
    // Then why voice stays offline, naming the server that gave no answer.
    ASSERT_GE(Window()->errors.size(), 2u);
    EXPECT_EQ(*(Window()->errors.end() - 2), "onIaxOfflineError(100,0,Registration reply timeout)");
    EXPECT_EQ(Window()->errors.back().rfind("onIaxOfflineError(105,0,Servers/CallServer ", 0), 0u)
        << Window()->errors.back();
    EXPECT_NE(app_->Account().registrationId, oldId);
    EXPECT_GE(app_->Account().registrationId, 0);
    voip_event_record* late = voipEventAlloc();
    late->type = VOIP_EVENT_REGISTRATION;
    late->ev.reg = {oldId, VOIP_REGISTRATION_ACCEPTED, -1};
    SoftphoneApp::OnVoipEvent(late);
    Pump(50);
    EXPECT_FALSE(app_->IsIaxOnline());
    EXPECT_TRUE(Contains(LogText(), "HandleIAXRegEvent: Registration event received for an unknown registration"));
}

// The server drops out for longer than a refresh period and comes back: the
// engine keeps refreshing the same registration, which goes through again
// once the server answers.
TEST_F(AppTest, RegistrationSurvivesTheServerGoingAwayAndComingBack) {
    // After the outage the old registration's last retry and the new one's
    // first REGREQ arrive together; the server serves the one still wanted.
    auto peer = StartPeer("register", {"count=2", "wait=40", "follow_newest=1"});
    ASSERT_TRUE(peer);
    Set("/Prefs/PasswordStoringEnabled", 0);
    Set("/Prefs/IAXReregisterPeriod", 2);
    ASSERT_TRUE(StartApp());
    // The outage counts from the relay's start: the first registration goes
    // through before it.
    iaxpeer::Relay relay(dir_.file("relay.log"));
    std::string err;
    ASSERT_TRUE(relay.Launch(peer->hostport(), {"--outage", "1.5:8", "--timeout", "50"}, &err)) << err;
    Set("/Servers/CallServer", QString("127.0.0.1:%1").arg(relay.port()));
    app_->SetUserAccount("alice", "secret");
    app_->LogIn();
    ASSERT_TRUE(WaitForIaxOnline()) << peer->Dump();
    const int id = app_->Account().registrationId;
    ExpectPeerOk(*peer, 20000);  // the second registration is accepted after the outage
    Pump(200);
    EXPECT_TRUE(app_->IsIaxOnline());
    EXPECT_EQ(app_->Account().registrationId, id);
    EXPECT_FALSE(Contains(LogText(), "unknown registration"));
    EXPECT_EQ(Window()->scripts, std::vector<std::string>{"onIaxOnlineStateChange(1);"});
}

TEST_F(AppTest, RegistrationThatCannotBeCreatedIsReportedAndRetried) {
    Set("/Servers/CallServer", "not a host:port");
    Set("/Prefs/PasswordStoringEnabled", 0);
    ASSERT_TRUE(StartApp());
    app_->SetUserAccount("alice", "secret");
    EXPECT_TRUE(app_->LogIn());
    EXPECT_LT(app_->Account().registrationId, 0);
    EXPECT_EQ(Window()->status, std::vector<std::string>{"Could not register with the server"});
    EXPECT_TRUE(app_->RetryTimer().armed);
    EXPECT_FALSE(app_->RetryTimer().waiting);
    EXPECT_TRUE(Contains(LogText(), "StartRegistration: The registration with the server 'not a host:port' could "
                                    "not be created"));
    for (int tick = 0; tick < 31; ++tick) app_->OnTimerTick();
    EXPECT_EQ(Window()->status.size(), 2u);  // tried again, failed again, said so again
}

// A resolver in the test's hands: it fails, hangs (until released, at most
// 5 s) or gives the addresses of its table (an empty one: the name has IPv6
// addresses only), and counts the names asked.
struct FakeResolver {
    enum Mode { Fail, Hang, Answer };
    std::mutex m;
    std::condition_variable cv;
    Mode mode = Fail;
    bool released = false;
    std::map<std::string, std::string> table;
    std::map<std::string, int> asked;

    static FakeResolver& Get() {
        static FakeResolver r;  // outlives the detached look-ups
        return r;
    }
    HostLookup::Result Resolve(const std::string& host, std::string* address) {
        std::unique_lock<std::mutex> lock(m);
        ++asked[host];
        if (mode == Hang) cv.wait_for(lock, std::chrono::seconds(5), [&] { return released; });
        if (mode == Fail || table.count(host) == 0) return HostLookup::Result::NotFound;
        if (table[host].empty()) return HostLookup::Result::NoIPv4;
        *address = table[host];
        return HostLookup::Result::Found;
    }
    // A look-up already hanging goes on hanging; the next ones follow the new mode.
    void Switch(Mode next, std::map<std::string, std::string> names) {
        std::lock_guard<std::mutex> lock(m);
        mode = next;
        table = std::move(names);
    }
    void Set(Mode next, std::map<std::string, std::string> names = {}) {
        std::lock_guard<std::mutex> lock(m);
        mode = next;
        released = false;
        table = std::move(names);
        asked.clear();
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(m);
            released = true;
        }
        cv.notify_all();
    }
    int Asked(const std::string& host) {
        std::lock_guard<std::mutex> lock(m);
        return asked[host];
    }
};

class LookupTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        FakeResolver::Get().Set(FakeResolver::Fail);
        HostLookup::SetResolver([](const std::string& h, std::string* a) { return FakeResolver::Get().Resolve(h, a); });
        SoftphoneApp::SetHostLookupTimeout(300);
    }
    void TearDown() override {
        AppTest::TearDown();
        FakeResolver::Get().Release();
        HostLookup::SetResolver(nullptr);
        SoftphoneApp::SetHostLookupTimeout(8000);
    }
    static long MsSince(std::chrono::steady_clock::time_point t) {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
    }
};

// A resolver that fails, or takes the query and never answers: the log-in
// and the dial return at once, the registration says it could not start
// and is retried, the dial is told as not placed, and no call exists.
TEST_F(LookupTest, AFailedOrSilentLookUpGivesTheRegistrationAndDialSentences) {
    Set("/Servers/CallServer", "pbx.name.test:4569");
    Set("/Prefs/PasswordStoringEnabled", 0);
    ASSERT_TRUE(StartApp());
    RecordingMainWindow* w = Window();
    const std::string unknown =
        "The call server pbx.name.test cannot be found: check your network and the Servers/CallServer setting.";
    const std::string noIPv4 = "The call server pbx.name.test has no IPv4 address (only IPv6, which calls cannot use): "
                               "check the Servers/CallServer setting.";
    struct Case {
        FakeResolver::Mode mode;
        std::map<std::string, std::string> table;
        const char* logged;
        std::string sentence;  // the dial's, and the tray's for the registration
        const char* error;
    } const cases[] = {
        {FakeResolver::Fail, {}, "could not be looked up: not found", unknown,
         "onIaxOfflineError(103,0,Servers/CallServer pbx.name.test)"},
        {FakeResolver::Hang, {}, "could not be looked up: no answer from the resolver in time", unknown,
         "onIaxOfflineError(103,0,Servers/CallServer pbx.name.test)"},
        {FakeResolver::Answer, {{"pbx.name.test", ""}}, "could not be looked up: no IPv4 address (IPv6 only)", noIPv4,
         "onIaxOfflineError(104,0,Servers/CallServer pbx.name.test)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        FakeResolver::Get().Set(c.mode, c.table);
        app_->SetUserAccount("alice", "secret");
        w->status.clear();
        w->notPlaced.clear();
        w->errors.clear();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(app_->LogIn());
        int placed = 0;
        EXPECT_TRUE(app_->DialWithAccount("600", nullptr, 0, [&] { ++placed; }));
        EXPECT_LT(MsSince(start), 2500);  // a hung look-up holds it back 5 s
        EXPECT_TRUE(app_->IsRegistrationLookupRunning());
        EXPECT_TRUE(app_->HasPendingDial());
        ASSERT_TRUE(PumpUntil([&] { return !w->status.empty() && !w->notPlaced.empty(); }, 3000));
        EXPECT_EQ(w->status, std::vector<std::string>{"Could not register with the server"});
        EXPECT_EQ(w->notPlaced, std::vector<std::string>{c.sentence});
        // The page is told why voice stays offline (not left to guess that
        // the server does not answer), once however often the retry fails;
        // the tray says it too.
        ASSERT_TRUE(PumpUntil([&] { return !w->errors.empty(); }, 1000));
        EXPECT_EQ(w->errors, std::vector<std::string>{c.error});
        EXPECT_EQ(Tip(*app_), "Zorvelin Zurareviv\nVoice: Offline\nChat:  Offline\n" + c.sentence);
        EXPECT_EQ(placed, 0);
        EXPECT_FALSE(app_->HasPendingDial());
        EXPECT_LT(app_->Account().registrationId, 0);
        EXPECT_FALSE(app_->GetCallHandler()->At(0)->inUse);
        EXPECT_TRUE(app_->RetryTimer().armed);
        EXPECT_FALSE(app_->RetryTimer().waiting);
        EXPECT_EQ(LogCount(std::string("The server name 'pbx.name.test' ") + c.logged), 1u) << LogText();
        EXPECT_EQ(LogCount(std::string("Dial: the engine placed no call (reason 5): the call server's name ") +
                           c.logged),
                  1u);
        // The retry looks the name up again (or waits on the look-up still
        // hanging) and fails the same way.
        for (int tick = 0; tick < 31; ++tick) app_->OnTimerTick();
        EXPECT_TRUE(PumpUntil([&] { return w->status.size() == 2; }, 3000)) << w->status.size();
        Pump(50);
        EXPECT_EQ(w->errors.size(), 1u);
        // The dial joined the log-in's look-up; the retry asked again.
        if (c.mode != FakeResolver::Hang) {
            EXPECT_EQ(FakeResolver::Get().Asked("pbx.name.test"), 2);
        }
        app_->LogOut(false);
        EXPECT_EQ(Tip(*app_), "Zorvelin Zurareviv\nVoice: Offline\nChat:  Offline");
    }
    // A look-up that ends after the log-out starts nothing.
    FakeResolver::Get().Set(FakeResolver::Hang, {{"pbx.name.test", "127.0.0.1"}});
    app_->SetUserAccount("alice", "secret");
    w->status.clear();
    EXPECT_TRUE(app_->LogIn());
    EXPECT_TRUE(app_->DialWithAccount("600", nullptr, 0));
    Pump(50);
    app_->LogOut(false);
    FakeResolver::Get().Release();
    Pump(500);
    EXPECT_LT(app_->Account().registrationId, 0);
    EXPECT_TRUE(w->status.empty());
    EXPECT_FALSE(app_->GetCallHandler()->At(0)->inUse);
}

// A look-up whose resolver has not answered within its own time-out is not
// joined: the dial and the registration's retry that come after it ask the
// resolver again, and get through once it answers. One that comes while the
// look-up may still be answered joins it; a dial stopped while it waits is
// told to the main window.
TEST_F(LookupTest, AfterALookUpRanPastItsTimeOutTheDialAndTheRetryAskAfresh) {
    Set("/Servers/CallServer", "pbx.name.test:4569");
    Set("/Prefs/PasswordStoringEnabled", 0);
    ASSERT_TRUE(StartApp());
    RecordingMainWindow* w = Window();
    FakeResolver::Get().Set(FakeResolver::Hang);
    app_->SetUserAccount("alice", "secret");
    ASSERT_TRUE(app_->LogIn());
    ASSERT_TRUE(app_->DialWithAccount("600", nullptr, 0));
    EXPECT_TRUE(app_->HasPendingDial());
    app_->CancelPendingDial();
    EXPECT_EQ(w->dialsStopped, 1);
    EXPECT_FALSE(app_->HasPendingDial());
    ASSERT_TRUE(PumpUntil([&] { return !w->status.empty(); }, 2000));  // the registration gave up
    EXPECT_EQ(FakeResolver::Get().Asked("pbx.name.test"), 1);
    FakeResolver::Get().Switch(FakeResolver::Answer, {{"pbx.name.test", "127.0.0.1"}});
    int placed = 0;
    ASSERT_TRUE(app_->DialWithAccount("601", nullptr, 0, [&] { ++placed; }));
    ASSERT_TRUE(PumpUntil([&] { return placed == 1; }, 2000));
    EXPECT_EQ(FakeResolver::Get().Asked("pbx.name.test"), 2);
    EXPECT_TRUE(w->notPlaced.empty());
    for (int tick = 0; tick < 31; ++tick) app_->OnTimerTick();
    EXPECT_TRUE(PumpUntil([&] { return app_->Account().registrationId >= 0; }, 2000));
    EXPECT_EQ(FakeResolver::Get().Asked("pbx.name.test"), 3);
    EXPECT_EQ(w->dialsStopped, 1);
    app_->LogOut(false);
    FakeResolver::Get().Release();
}

// A registration whose look-up found no such name registers as soon as a
// dial's look-up finds it, without waiting for the retry; the call server's
// name found says nothing of a registration server of another name.
TEST_F(LookupTest, ARegistrationWhoseNameWasNotFoundRegistersOnceADialFindsIt) {
    auto reg = StartPeer("register", {"user=alice", "secret=secret", "wait=20", "linger_ms=100"});
    auto call = StartPeer("silent", {"duration_ms=15000"});
    ASSERT_TRUE(reg && call);
    const auto portOf = [](const iaxpeer::Peer& p) { return p.hostport().substr(p.hostport().find(':')); };
    const std::string address = reg->hostport().substr(0, reg->hostport().find(':'));
    Set("/Servers/CallServer", QString::fromStdString("pbx.name.test" + portOf(*call)));
    Set("/Prefs/PasswordStoringEnabled", 0);
    ASSERT_TRUE(StartApp());
    app_->SetUserAccount("alice", "secret");
    for (const char* registrar : {"reg.name.test", "pbx.name.test"}) {
        SCOPED_TRACE(registrar);
        Set("/Servers/RegistrationServer", QString::fromStdString(registrar + portOf(*reg)));
        FakeResolver::Get().Set(FakeResolver::Fail);
        const size_t errors = Window()->errors.size();
        ASSERT_TRUE(app_->LogIn());
        ASSERT_TRUE(PumpUntil([&] { return Window()->errors.size() > errors; }, 2000));
        EXPECT_EQ(Window()->errors.back().rfind("onIaxOfflineError(103,0,", 0), 0u) << Window()->errors.back();
        FakeResolver::Get().Switch(FakeResolver::Answer, {{"pbx.name.test", address}});
        int placed = 0;
        ASSERT_TRUE(app_->DialWithAccount("600", nullptr, 0, [&] { ++placed; }));
        ASSERT_TRUE(PumpUntil([&] { return placed == 1; }, 2000));
        voip_calls_hangup_all();
        const bool sameName = registrar[0] == 'p';
        EXPECT_EQ(PumpUntil([&] { return app_->IsIaxOnline(); }, 1500), sameName) << reg->Dump();
        EXPECT_EQ(FakeResolver::Get().Asked(registrar), sameName ? 2 : 1);
        app_->LogOut(false);
        app_->SetUserAccount("alice", "secret");
    }
    ExpectPeerOk(*reg, 5000);
}

// Servers given by name: the engine is given the addresses found, each
// registration and each dial asks the resolver again (a server that moves
// is followed), and the dial is recorded only once the engine placed it.
TEST_F(LookupTest, ServersByNameAreLookedUpForEachRegistrationAndDial) {
    auto reg = StartPeer("register", {"user=alice", "secret=secret", "count=2", "linger_ms=100"});
    auto call = StartPeer("call-in", {"user=alice", "secret=secret", "reply=busy", "wait=25"});
    ASSERT_TRUE(reg && call);
    auto addressOf = [](const iaxpeer::Peer& p) { return p.hostport().substr(0, p.hostport().find(':')); };
    auto portOf = [](const iaxpeer::Peer& p) { return p.hostport().substr(p.hostport().find(':')); };
    FakeResolver::Get().Set(FakeResolver::Answer,
                            {{"reg.name.test", addressOf(*reg)}, {"pbx.name.test", addressOf(*call)}});
    Set("/Servers/RegistrationServer", QString::fromStdString("reg.name.test" + portOf(*reg)));
    Set("/Servers/CallServer", QString::fromStdString("pbx.name.test" + portOf(*call)));
    Set("/Prefs/PasswordStoringEnabled", 0);
    ASSERT_TRUE(StartApp());
    app_->SetUserAccount("alice", "secret");
    ASSERT_TRUE(app_->LogIn());
    ASSERT_TRUE(WaitForIaxOnline()) << reg->Dump();
    EXPECT_EQ(FakeResolver::Get().Asked("reg.name.test"), 1);
    int placed = 0;
    ASSERT_TRUE(app_->DialWithAccount("100", nullptr, 0, [&] { ++placed; }));
    ASSERT_TRUE(PumpUntil([&] { return placed == 1; }, 3000));
    EXPECT_EQ(FakeResolver::Get().Asked("pbx.name.test"), 1);
    RecordingMainWindow* w = Window();
    ASSERT_TRUE(PumpUntil([&] { return !w->callEvents.empty() && w->callEvents.back().rfind("Busy", 0) == 0; },
                          5000))
        << call->Dump();
    voip_calls_hangup_all();
    ExpectPeerOk(*call, 5000);
    ASSERT_EQ(call->Frames("rx", "IAX", "NEW").size(), 1u);
    EXPECT_EQ(call->Frames("rx", "IAX", "NEW")[0]["ies"]["CALLED NUMBER"].str(), "100");
    app_->ReRegister();
    ExpectPeerOk(*reg, 10000);
    EXPECT_EQ(FakeResolver::Get().Asked("reg.name.test"), 2);
    EXPECT_TRUE(PumpUntil([&] { return app_->IsIaxOnline(); }, 5000));
    EXPECT_TRUE(w->notPlaced.empty());
}

// ---------------------------------------------------------------- event bridge

TEST_F(AppTest, EventsFromAnotherThreadAreDispatchedOnTheGuiThread) {
    ASSERT_TRUE(StartApp());
    struct ErrorCase {
        int type, system, code;
        const char* message;
        const char* expected;
    };
    const ErrorCase cases[] = {
        {VOIP_ERROR_NETWORK, 1, 111, "Connection refused", "onIaxOfflineError(2,111,Connection refused)"},
        {VOIP_ERROR_NETWORK, 1, 101, nullptr, "onIaxOfflineError(2,101,IAX: system network error)"},
        {VOIP_ERROR_NETWORK, 0, 1, nullptr, "onIaxOfflineError(1,0,IAX: network timeout)"},
        {VOIP_ERROR_NETWORK, 0, 7, nullptr, "onIaxOfflineError(2,0,IAX: network error)"},
        {5, 1, 9, nullptr, "onIaxOfflineError(1000,9,General error)"},
        {5, 0, 9, "odd", "onIaxOfflineError(1000,0,odd)"},
    };
    for (const ErrorCase& c : cases) {
        app_->SetIaxOnline(true, false);
        std::thread engine([&] {
            const size_t len = c.message ? strlen(c.message) + 1 : 0;
            voip_event_record* e = voipEventAllocExtended(static_cast<int>(len));
            e->type = VOIP_EVENT_ERROR;
            e->ev.error.error_type = c.type;
            e->ev.error.error_code = c.code;
            e->ev.error.is_system = c.system;
            if (c.message) {
                memcpy(voip_event_extension(e), c.message, len);
                e->ev.error.message = voip_event_extension(e);
            }
            EXPECT_EQ(SoftphoneApp::OnVoipEvent(e), VOIP_EVENT_TAKEN);
        });
        engine.join();
        Pump(20);
        ASSERT_FALSE(Window()->errors.empty());
        EXPECT_EQ(Window()->errors.back(), c.expected);
        EXPECT_FALSE(app_->IsIaxOnline());
    }
    EXPECT_EQ(Window()->errors.size(), std::size(cases));
    // An error while offline tells no page, and arms the retry.
    app_->RetryTimer().Reset();
    std::thread engine([] {
        for (int type : std::initializer_list<int>{VOIP_EVENT_TEXT, VOIP_EVENT_LEVELS, VOIP_EVENT_NETSTAT, VOIP_EVENT_URL, 42,
                         VOIP_EVENT_ERROR, VOIP_EVENT_REGISTRATION}) {
            voip_event_record* e = voipEventAlloc();
            e->type = type;
            if (type == VOIP_EVENT_REGISTRATION) e->ev.reg = {9999, VOIP_REGISTRATION_ACCEPTED, -1};
            SoftphoneApp::OnVoipEvent(e);
        }
    });
    engine.join();
    Pump(30);
    EXPECT_EQ(Window()->errors.size(), std::size(cases));
    EXPECT_EQ(Window()->netstats, 1);
    EXPECT_TRUE(app_->RetryTimer().armed);
    EXPECT_TRUE(Contains(LogText(), "HandleIAXRegEvent: Registration event received for an unknown registration"));
    // Shut-down still dispatches what is queued; once the engine is down,
    // records are freed, not dispatched.
    voip_event_record* e = voipEventAlloc();
    e->type = VOIP_EVENT_NETSTAT;
    SoftphoneApp::OnVoipEvent(e);
    app_->Shutdown();
    EXPECT_EQ(Window()->netstats, 2);
    e = voipEventAlloc();
    e->type = VOIP_EVENT_NETSTAT;
    SoftphoneApp::OnVoipEvent(e);
    Pump(20);
    EXPECT_EQ(Window()->netstats, 2);
}

// The engine's texts: only a sound device that cannot be opened or read is
// told to the main window, once for the selected call however often the
// engine repeats it.
TEST_F(AppTest, SoundDeviceTextsAreToldOncePerCall) {
    ASSERT_TRUE(StartApp());
    const char kFatalText[] =
        "engine audio: Can't open Audio Device.  Perhaps you do not have an input or output device?";
    struct Text {
        int subtype;
        const char* message;
        size_t toldAfter;
    };
    const Text texts[] = {
        {voip_text_status, "Call 0 accepted", 0},
        {voip_text_status, "Can't start audio", 0},  // only the error kinds count
        {voip_text_error, "Unexpected registration reply", 0},
        {voip_text_error, "Can't start audio", 1},
        {voip_text_error, "Can't start audio", 1},
        {voip_text_fatal, kFatalText, 1},
        {voip_text_error, "ERROR reading audio\n", 1},
    };
    for (const Text& t : texts) {
        SCOPED_TRACE(t.message);
        std::thread engine([&] {
            voip_event_record* e = voipEventAlloc();
            e->type = VOIP_EVENT_TEXT;
            e->ev.text.subtype = t.subtype;
            snprintf(e->ev.text.message, sizeof e->ev.text.message, "%s", t.message);
            SoftphoneApp::OnVoipEvent(e);
        });
        engine.join();
        Pump(20);
        EXPECT_EQ(Window()->audio.size(), t.toldAfter);
    }
    ASSERT_EQ(Window()->audio.size(), 1u);
    EXPECT_EQ(Window()->audio[0],
              "No sound device could be opened: nothing can be heard or sent in this call. Check the sound "
              "devices in Settings.");
    EXPECT_TRUE(Contains(LogText(), "OnIaxTextEvent: Can't start audio"));
}

TEST_F(AppTest, EventLoopReportsExceptionsAndEndsOnlyOnTheFatalKind) {
    ASSERT_TRUE(StartApp());
    QTimer::singleShot(0, [] { throw MyException("page handler failed"); });
    Pump(20);
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].title.toStdString(), "Zorvelin Zurareviv Error");
    EXPECT_EQ(Boxes()[0].text.toStdString(), "Error:\npage handler failed");
    QTimer::singleShot(0, [] { throw 42; });
    Pump(20);
    EXPECT_EQ(Boxes().back().text.toStdString(), "An unrecognized exception has occurred");
    // A standard exception's text is read as UTF-8 whatever the locale says.
    QTextCodec* locale = QTextCodec::codecForLocale();
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("ISO-8859-1"));
    QTimer::singleShot(0, [] { throw std::runtime_error("Ger\xC3\xA4t \xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87"); });
    Pump(20);
    QTextCodec::setCodecForLocale(locale);
    EXPECT_EQ(Boxes().back().text.toStdString(), "Error:\nGer\xC3\xA4t \xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87");
    // The loop goes on.
    bool ran = false;
    QTimer::singleShot(0, [&] { ran = true; });
    Pump(20);
    EXPECT_TRUE(ran);
    QTimer::singleShot(0, [] { throw DerivedException<MyException>("broken"); });
    EXPECT_THROW(QCoreApplication::processEvents(), DerivedException<MyException>);
    EXPECT_EQ(Boxes().back().text.toStdString(),
              "A critical error has occurred. Error message:\nbroken\nPlease contact the support for solving the "
              "problem\nPlease excuse us for the inconvenience");
    const std::string log = LogText();
    EXPECT_TRUE(Contains(log, "MyException in application eventloop: Message: page handler failed\nResuming execution"));
    EXPECT_TRUE(Contains(log, "MyAbortException in application eventloop: Message: broken\nTerminating application"));
}

// ---------------------------------------------------------------- calls

TEST_F(AppTest, IncomingCallRingsIsAnsweredAndEnds) {
    ASSERT_TRUE(StartApp());
    voip_accept_direct_calls = 1;  // the peer calls without a registration first
    auto peer = StartPeer("call-out", {"calling_number=5550100", "calling_name=Bob", "expect=answer",
                                       "end=server-hangup"},
                          iax_get_port());
    ASSERT_TRUE(peer);
    RecordingMainWindow* w = Window();
    ASSERT_TRUE(PumpUntil([&] { return !w->callEvents.empty() && w->callEvents.back().rfind("RingIn", 0) == 0; },
                          5000))
        << peer->Dump();
    EXPECT_EQ(w->callEvents.front(), "New:5550100:Bob");
    EXPECT_EQ(app_->RingTone()->PlayCount(), 1);
    CallDescriptor* call = app_->GetCallHandler()->At(0);
    voip_answer_call(call->Handle());
    ASSERT_TRUE(PumpUntil([&] { return w->callEvents.back().rfind("Disconnected", 0) == 0; }, 8000))
        << peer->Dump();
    voip_accept_direct_calls = 0;
    EXPECT_EQ(app_->RingTone()->PlayCount(), 0);
    // In order: new, ring-in (maybe again), answered (maybe again), disconnected once.
    std::vector<std::string> kinds;
    for (const auto& e : w->callEvents) {
        const std::string kind = e.substr(0, e.find(':'));
        if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"New", "RingIn", "Answered", "Disconnected"}));
    EXPECT_NE(w->lastCall[0].startTime, 0);
    EXPECT_NE(w->lastCall[0].endTime, 0);
    ExpectPeerOk(*peer, 5000);
}

TEST_F(AppTest, OutgoingBusyCallKeepsTheDialledName) {
    auto peer = StartPeer("call-in", {"user=alice", "secret=secret", "reply=busy", "wait=25"});
    ASSERT_TRUE(peer);
    UsePeer(*peer);
    ASSERT_TRUE(StartApp());
    app_->SetUserAccount("alice", "secret");
    static const char name[] = "Carol";
    ASSERT_TRUE(app_->DialWithAccount("(100) 1", name, sizeof name));
    RecordingMainWindow* w = Window();
    ASSERT_TRUE(PumpUntil([&] { return !w->callEvents.empty() && w->callEvents.back().rfind("Busy", 0) == 0; },
                          5000))
        << peer->Dump();
    for (const auto& e : w->callEvents) EXPECT_FALSE(Contains(e, "secret")) << e;
    EXPECT_EQ(w->callEvents.front(), "New:1001:Carol");
    CallDescriptor* call = app_->GetCallHandler()->At(0);
    EXPECT_TRUE(call->outgoing);
    voip_call_hangup(call->Handle());
    ASSERT_TRUE(PumpUntil([&] { return w->callEvents.back().rfind("Disconnected", 0) == 0; }, 5000));
    EXPECT_EQ(w->lastCall[0].endTime, 0);
    EXPECT_EQ(app_->RingbackTone()->PlayCount(), 0);
    ExpectPeerOk(*peer, 5000);
    const auto news = peer->Frames("rx", "IAX", "NEW");
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0]["ies"]["CALLED NUMBER"].str(), "1001");
}

// A quit in the middle of a call: the server hears the hang-up before the
// engine goes down.
TEST_F(AppTest, QuitDuringACallHangsUpAtTheServerFirst) {
    auto peer = StartPeer("call-in", {"user=alice", "secret=secret", "ring_ms=100", "hangup_wait=20"});
    ASSERT_TRUE(peer);
    UsePeer(*peer);
    ASSERT_TRUE(StartApp());
    app_->SetUserAccount("alice", "secret");
    ASSERT_TRUE(app_->DialWithAccount("100", "", 0));
    RecordingMainWindow* w = Window();
    ASSERT_TRUE(PumpUntil([&] { return !w->callEvents.empty() && w->callEvents.back().rfind("Answered", 0) == 0; },
                          5000))
        << peer->Dump();
    app_->Shutdown();
    ExpectPeerOk(*peer, 5000);
    EXPECT_EQ(peer->Frames("rx", "IAX", "HANGUP").size(), 1u) << peer->Dump();
}

TEST_F(AppTest, DialRefusesWhatWouldRedirectTheCall) {
    Set("/Servers/CallServer", QStringLiteral("127.0.0.1:9"));
    ASSERT_TRUE(StartApp());
    EXPECT_FALSE(app_->DialWithAccount("100", nullptr, 0));
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].text.toStdString(), "Cannot dial the requested number, you do not have an user account");
    EXPECT_FALSE(app_->DialWithAccount(" ( ) ", nullptr, 0));
    EXPECT_FALSE(app_->DialWithAccount("", nullptr, 0));
    EXPECT_EQ(Boxes().size(), 1u);
    Set("/Prefs/PasswordStoringEnabled", 0);
    app_->SetUserAccount("alice", "secret");
    EXPECT_FALSE(app_->DialWithAccount("100@ctx", nullptr, 0));
    // The engine reads these back as they are: a number for the account's server.
    for (const char* number : {"100/200", "evil.example:4569"}) {
        EXPECT_TRUE(app_->DialWithAccount(number, nullptr, 0)) << number;
        voip_calls_hangup_all();
    }
    EXPECT_FALSE(app_->DialWithCredentials("100", "a@evil.example/", "pw", nullptr, 0));
    // The reason names each cause.
    EXPECT_FALSE(app_->DialWithCredentials("100", "al/ice", "pw", nullptr, 0));
    ASSERT_FALSE(Window()->notPlaced.empty());
    EXPECT_NE(Window()->notPlaced.back().find("a \":\" or \"/\" in the user name"), std::string::npos)
        << Window()->notPlaced.back();
    EXPECT_TRUE(app_->DialWithCredentials("100", "bob", "pw/x@evil.example", nullptr, 0));
    voip_calls_hangup_all();
    EXPECT_FALSE(app_->DialWithCredentials("100", "", "pw", nullptr, 0));
    EXPECT_THROW(app_->SetUserAccount("", "pw"), MyException);
}

}  // namespace
