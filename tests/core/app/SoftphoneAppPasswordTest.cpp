// The account's password with a private Secret Service: stored protected,
// used for the registration, and never in the clear in the settings, the log,
// the pages or on the wire. Without a usable keyring the log-in still works,
// with the password kept for the run only. Any password the server takes
// registers and dials alike.
#include "tests/core/app/AppFixture.h"
#include "tests/core/services/SecretServiceSession.h"

#include "core/app/SettingsKeys.h"
#include "core/services/Logger.h"
#include "engine/client/voip.h"

#include <QByteArray>
#include <QSettings>

#include <cstdlib>

using namespace apptest;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

const char kAsk[] = "PasswordKeyStore: Asking the secret store";

class AppPasswordTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        std::string error;
        ASSERT_TRUE(session_.Start(dir_.path(), &error)) << "no secret service for the test: " << error;
    }
    void TearDown() override {
        AppTest::TearDown();
        session_.Stop();
    }
    zvtest::SecretServiceSession session_;
};

TEST_F(AppPasswordTest, StoredPasswordRegistersAndStaysProtected) {
    const std::string password = "Zq9-Unique-Pw";
    auto peer = StartPeer("register", {"user=alice", "secret=" + password, "wait=25"});
    ASSERT_TRUE(peer);
    Set("/Servers/CallServer", QString::fromStdString(peer->hostport()));
    ASSERT_TRUE(StartApp());
    ASSERT_TRUE(app_->SetUserAccount("alice", QString::fromStdString(password)));
    // Stored with one ask of the keyring; the account is not read back through it.
    Logger::Instance().GetBackEnd()->Flush();
    EXPECT_EQ(Count(LogText(), kAsk), 1) << LogText();
    app_->LoadUserAccount();  // from the store, through the Secret Service
    EXPECT_EQ(app_->Account().password.toStdString(), password);
    ASSERT_TRUE(app_->LogIn());
    ASSERT_TRUE(WaitForIaxOnline()) << peer->Dump();
    ExpectPeerOk(*peer, 5000);
    for (const auto& auth : peer->Records("auth")) {
        EXPECT_TRUE(auth["ok"].truthy());
        EXPECT_FALSE(auth["password_ie"].truthy());
    }
    const std::string base64 = QByteArray::fromStdString(password).toBase64().toStdString();
    // Setting the first account empties the log with the previous user's data,
    // so only the store is sure to hold text here.
    EXPECT_FALSE(zvtest::ReadFile(StorePath()).empty());
    for (const std::string& file : {StorePath(), ProfileDir() + "/Zorvelin.log"}) {
        const std::string text = zvtest::ReadFile(file);
        EXPECT_TRUE(zvtest::FileExists(file)) << file;
        EXPECT_FALSE(Contains(text, password)) << file;
        EXPECT_FALSE(Contains(text, base64.substr(0, 12))) << file;
    }
    for (const auto& s : Window()->scripts) EXPECT_FALSE(Contains(s, password));
}

// A stored password the call server refused, and never took since, goes at
// the log-out: from memory and the store (the user name stays), marked as
// refused until a new one is given. One it took on a later try stays.
TEST_F(AppPasswordTest, ARefusedPasswordIsForgottenAtTheLogOut) {
    auto server = StartPeer("silent", {"duration_ms=20000"});  // the events below are its answers
    ASSERT_TRUE(server);
    Set("/Servers/CallServer", QString::fromStdString(server->hostport()));
    ASSERT_TRUE(StartApp());
    const auto answer = [&](int reply) {
        voip_event_record* r = voipEventAlloc();
        r->type = VOIP_EVENT_REGISTRATION;
        r->ev.reg = {app_->Account().registrationId, reply, -1};
        SoftphoneApp::OnVoipEvent(r);
        Pump(50);
    };
    const auto stored = [&](const char* key) {
        QSettings s(QString::fromStdString(StorePath()), QSettings::IniFormat);
        return s.value(QLatin1String(key)).toString().toStdString();
    };
    for (bool takenLater : {false, true}) {
        SCOPED_TRACE(takenLater ? "taken on a later try" : "refused");
        ASSERT_TRUE(app_->SetUserAccount("alice", QStringLiteral("Zq9-Unique-Pw")));
        EXPECT_TRUE(app_->IsAccountPasswordStored());
        EXPECT_FALSE(app_->IsAccountPasswordRefused());
        ASSERT_TRUE(app_->LogIn());
        ASSERT_GE(app_->Account().registrationId, 0);
        answer(VOIP_REGISTRATION_REJECTED);
        if (takenLater) answer(VOIP_REGISTRATION_ACCEPTED);
        app_->LogOut(false);
        EXPECT_EQ(app_->Account().userName.toStdString(), "alice");
        EXPECT_EQ(stored(SettingsKeys::kAccountUsername), "alice");
        EXPECT_EQ(app_->Account().password.isEmpty(), !takenLater);
        EXPECT_EQ(stored(SettingsKeys::kAccountPassword).empty(), !takenLater);
        EXPECT_EQ(app_->IsAccountPasswordRefused(), !takenLater);
        app_->LoadUserAccount();  // as the next start reads it
        EXPECT_EQ(app_->Account().password.isEmpty(), !takenLater);
    }
    // A new password ends the mark.
    app_->LogIn();
    answer(VOIP_REGISTRATION_REJECTED);
    app_->LogOut(false);
    ASSERT_TRUE(app_->IsAccountPasswordRefused());
    ASSERT_TRUE(app_->SetUserAccount("alice", QStringLiteral("N3w-Unique-Pw")));
    EXPECT_FALSE(app_->IsAccountPasswordRefused());
    EXPECT_EQ(stored(SettingsKeys::kAccountPasswordRefused), "");
}

// ---------------------------------------------------------------- no usable keyring

enum class Keyring { NoSessionBus, Locked };

class AppNoKeyringTest : public AppTest, public ::testing::WithParamInterface<Keyring> {
protected:
    void SetUp() override {
        AppTest::SetUp();
        if (GetParam() == Keyring::NoSessionBus) {
            // Nothing to talk to, and no X display to start a bus through.
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            unsetenv("DISPLAY");
        } else {
            std::string error;
            ASSERT_TRUE(session_.Start(dir_.path(), &error, true)) << "no secret service for the test: " << error;
        }
    }
    void TearDown() override {
        AppTest::TearDown();
        session_.Stop();
    }
    zvtest::SecretServiceSession session_;
};

// A keyring that refuses costs only the password: the user's choices stay,
// the keyring is asked once per log-in, and log-out and quit remove nothing.
TEST_P(AppNoKeyringTest, RefusalKeepsThePasswordForTheRunAndTheUsersChoice) {
    const std::string password = "Zq9-Unique-Pw";
    auto peer = StartPeer("register", {"user=alice", "secret=" + password, "wait=25"});
    ASSERT_TRUE(peer);
    Set("/Servers/CallServer", QString::fromStdString(peer->hostport()));
    Set("/Prefs/AutoLoginOnAppStart", 1);
    ASSERT_TRUE(StartApp());
    ASSERT_TRUE(app_->IsPasswordStoringEnabled());  // the first start's default

    ASSERT_NO_THROW(EXPECT_TRUE(app_->SetUserAccount("alice", QString::fromStdString(password))));
    EXPECT_TRUE(app_->IsPasswordStoringEnabled());
    EXPECT_FALSE(app_->IsAccountPasswordStored());
    EXPECT_EQ(app_->Account().password.toStdString(), password);
    Logger::Instance().GetBackEnd()->Flush();
    EXPECT_EQ(Count(LogText(), kAsk), 1) << LogText();
    EXPECT_EQ(Count(LogText(), "The password cannot be remembered"), 1) << LogText();
    ASSERT_TRUE(app_->LogIn());
    ASSERT_TRUE(WaitForIaxOnline()) << peer->Dump();
    ExpectPeerOk(*peer, 5000);
    auto expectStore = [&](const char* when) {
        SCOPED_TRACE(when);
        QSettings s(QString::fromStdString(StorePath()), QSettings::IniFormat);
        EXPECT_NE(s.value("/Prefs/PasswordStoringEnabled", 1).toInt(), 0);
        EXPECT_EQ(s.value("/Prefs/AutoLoginOnAppStart").toInt(), 1);
        EXPECT_EQ(s.value("/Accounts/Default/Password").toString(), QString());
        EXPECT_EQ(s.value("/Accounts/Default/Username").toString(), QStringLiteral("alice"));
    };
    expectStore("after the log-in");

    // A password change asks once more and ends the same way.
    ASSERT_NO_THROW(EXPECT_TRUE(app_->ChangePassword(QStringLiteral("N3w-Unique-Pw"))));
    EXPECT_TRUE(app_->IsPasswordStoringEnabled());
    EXPECT_EQ(app_->Account().userName.toStdString(), "alice");
    EXPECT_EQ(app_->Account().password.toStdString(), "N3w-Unique-Pw");
    EXPECT_TRUE(app_->IsLoggedIn());
    Logger::Instance().GetBackEnd()->Flush();
    EXPECT_EQ(Count(LogText(), kAsk), 2) << LogText();

    // Log-out and quit keep the user's data: only a user who chose not to be
    // remembered has it removed.
    zvtest::WriteFile(ProfileDir() + "/outgoingHistory.lst", "kept\n");
    ASSERT_NO_THROW(app_->LogOut(false));
    EXPECT_EQ(app_->Account().userName.toStdString(), "alice");
    expectStore("after the log-out");
    app_->Shutdown();
    expectStore("after quitting");
    EXPECT_TRUE(zvtest::FileExists(ProfileDir() + "/outgoingHistory.lst"));
    Logger::Instance().GetBackEnd()->Flush();
    EXPECT_TRUE(Contains(LogText(), "LogOut: Dropping all calls")) << "the log was emptied";
    for (const std::string& file : {StorePath(), ProfileDir() + "/Zorvelin.log"}) {
        EXPECT_FALSE(Contains(zvtest::ReadFile(file), password)) << file;
        EXPECT_FALSE(Contains(zvtest::ReadFile(file), "N3w-Unique-Pw")) << file;
    }
}

INSTANTIATE_TEST_SUITE_P(Keyrings, AppNoKeyringTest, ::testing::Values(Keyring::NoSessionBus, Keyring::Locked),
                         [](const ::testing::TestParamInfo<Keyring>& i) {
                             return std::string(i.param == Keyring::NoSessionBus ? "NoSessionBus" : "Locked");
                         });

// ---------------------------------------------------------------- credentials on the wire

struct Credentials {
    const char* name;
    const char* user;  // UTF-8
    const char* password;
};

void PrintTo(const Credentials& c, std::ostream* os) { *os << c.name; }

class AppCredentialsTest : public AppTest, public ::testing::WithParamInterface<Credentials> {};

// The server checks the MD5 answer over the UTF-8 secret, for the
// registration and for the call's own challenge.
TEST_P(AppCredentialsTest, TheSecretThatRegistersAlsoDials) {
    const std::string user = GetParam().user, password = GetParam().password;
    auto reg = StartPeer("register", {"user=" + user, "secret=" + password, "wait=25"});
    auto call = StartPeer("call-in", {"user=" + user, "secret=" + password, "reply=reject", "wait=25"});
    ASSERT_TRUE(reg && call);
    UsePeer(*call);
    Set("/Servers/RegistrationServer", QString::fromStdString(reg->hostport()));
    ASSERT_TRUE(StartApp());
    ASSERT_TRUE(app_->SetUserAccount(QString::fromStdString(user), QString::fromStdString(password)));
    ASSERT_TRUE(app_->LogIn());
    ASSERT_TRUE(WaitForIaxOnline()) << reg->Dump();
    ExpectPeerOk(*reg, 5000);
    ASSERT_TRUE(app_->DialWithAccount(QStringLiteral("100"), "x", 2)) << (Window()->status.empty() ? "" : Window()->status.back());
    ExpectPeerOk(*call, 15000);
    for (auto* peer : {reg.get(), call.get()}) {
        const auto auths = peer->Records("auth");
        ASSERT_FALSE(auths.empty()) << peer->Dump();
        for (const auto& auth : auths) EXPECT_TRUE(auth["ok"].truthy()) << peer->Dump();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Passwords, AppCredentialsTest,
    ::testing::Values(Credentials{"NonLatinPassword", "alice", "\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87-7\xC3\xBC"},
                      Credentials{"NonLatinUser", "J\xC3\xBCrgen-\xE5\xBC\xA0", "secret"},
                      Credentials{"AtBeforeSlash", "alice", "p@ss/w0rd"},
                      Credentials{"SlashesAndAts", "alice", "a/b@c/d@:e"},
                      Credentials{"AtInUser", "alice@home", "pw@x:y"}),
    [](const ::testing::TestParamInfo<Credentials>& i) { return std::string(i.param.name); });

// Only what the engine would read back differently is refused, and the
// reason reaches the main window.
TEST_F(AppTest, DialRefusesOnlyWhatWouldSendTheCallElsewhere) {
    Set("/Servers/CallServer", QStringLiteral("127.0.0.1:9"));
    Set("/Prefs/PasswordStoringEnabled", 0);
    ASSERT_TRUE(StartApp());
    ASSERT_TRUE(app_->SetUserAccount(QStringLiteral("alice"), QStringLiteral("pw")));
    const struct {
        const char* number;
        const char* user;
        QString password;
        const char* reason;  // empty: placed
    } cases[] = {
        {"100", "bob", QStringLiteral("p@ss/w:0rd@x/"), ""},
        {"100", "bob@home", QStringLiteral("p@ss:w"), ""},
        {"12:34", "bob", QStringLiteral("pw"), ""},
        {"evil.example/100", "bob", QStringLiteral("pw"), ""},  // a number at the account's server
        {"100@evil.example", "bob", QStringLiteral("pw"), "the number"},
        {"100", "bob:x", QStringLiteral("pw"), "user name and password"},
        {"100", "bob@home", QStringLiteral("pw/x"), "user name and password"},  // the "/" would end the host
        {"100", "bob", QString(100, QLatin1Char('x')), "user name and password"},  // longer than the engine keeps
        {"100", "bob", QStringLiteral("a\nb"), "user name and password"},
    };
    for (const auto& c : cases) {
        std::vector<std::string>& told = Window()->notPlaced;
        told.clear();
        const bool placed = app_->DialWithCredentials(QString::fromUtf8(c.number), QString::fromUtf8(c.user),
                                                      c.password, "x", 2);
        EXPECT_EQ(placed, *c.reason == 0) << c.number << " " << c.user;
        if (*c.reason) {
            ASSERT_EQ(told.size(), 1u) << c.number << " " << c.user;
            EXPECT_TRUE(Contains(told[0], "not placed")) << told[0];
            EXPECT_TRUE(Contains(told[0], c.reason)) << told[0];
        } else {
            EXPECT_TRUE(told.empty()) << c.number << " " << told[0];
        }
        voip_calls_hangup_all();
    }
}

}  // namespace
