// The account's password with a private Secret Service: stored protected,
// used for the registration, and never in the clear in the settings, the log,
// the pages or on the wire.
#include "tests/core/app/AppFixture.h"
#include "tests/core/services/SecretServiceSession.h"

#include <QByteArray>

using namespace apptest;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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

}  // namespace
