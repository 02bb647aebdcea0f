// The hardware phone behind the real program: a test double of the device
// driver is found by the start-up probe, gets the phone book and the call
// lists, rings with the caller and its keys dial, answer, hang up and send
// DTMF in real calls against the scripted IAX2 peer, on the real main page.
#include "tests/ui/windows/MainPageFixture.h"

#include "core/calls/HWPhoneInterface.h"
#include "core/services/Logger.h"
#include "tests/core/calls/FakeHWPhoneDevice.h"
#include "engine/client/voip.h"
#include "engine/iax2/iax_session.h"

#include <algorithm>

using namespace apptest;

namespace {

const char kContacts[] =
    "<softphone><list_contact><group>"
    "<contact><name>Alexandra Fitzgerald-Smith</name><home_phone>1001</home_phone>"
    "<business_phone>2002</business_phone></contact>"
    "<contact><name>Bob</name><cellular>5550100</cellular></contact>"
    "</group></list_contact></softphone>";

// Puts a fake device behind the start-up probe of the real program. The tests press handset keys
// through Keys() and read what the device was asked from device_.
class HWPhoneCalls : public MainPageTest {
protected:
    void SetUp() override {
        MainPageTest::SetUp();
        // The adapter talks to its device on the GUI thread only.
        auto* log = &device_;
        auto* handler = &keys_;
        // Set before a test starts the app, because the start-up probe is what calls the finder.
        // The lambda holds pointers to members of this fixture, so it must not be called after the
        // fixture is gone.
        HWPhoneInterface::SetDefaultDeviceFinder(
            [log, handler](const QString& model, IPhoneEventHandler* events) -> std::unique_ptr<IHWPhoneDevice> {
                // Another model name finds nothing, so a connected phone also proves which name
                // was probed.
                if (model != QLatin1String("Halvenor 4012")) return nullptr;
                *handler = events;
                return std::make_unique<FakeDevice>(log);
            });
    }
    void TearDown() override {
        MainPageTest::TearDown();
        // The default finder is shared by later tests. Left in place, it would hand them pointers
        // into a destroyed fixture and give a device to the test that expects none.
        HWPhoneInterface::SetDefaultDeviceFinder(nullptr);
    }
    IPhoneEventHandler* Keys() { return keys_; }
    bool Has(const std::string& call) {
        // Matches the whole recorded text, so "Ring Bob" also checks the caller's name.
        return std::find(device_.calls.begin(), device_.calls.end(), call) != device_.calls.end();
    }
    int Count(const std::string& prefix) {
        // rfind with position 0 is a starts-with test: "Ring " counts "Ring Bob" but not
        // "StopRing".
        return static_cast<int>(std::count_if(device_.calls.begin(), device_.calls.end(),
                                              [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
    }
    // Looks through the log from its start, so a call made before the wait began satisfies it at
    // once.
    bool WaitDevice(const std::string& call, int ms = 6000) { return PumpUntil([&] { return Has(call); }, ms); }
    std::string DeviceDump() {
        std::string s;
        for (const auto& c : device_.calls) s += c + "\n";
        return s;
    }

    DeviceLog device_;
    // Stays null until a probe for the expected model has run the finder.
    IPhoneEventHandler* keys_ = nullptr;
};

TEST_F(HWPhoneCalls, PhonebookDialDtmfAndHangUpFromTheHandset) {
    auto peer = StartPeer("call-in", {"user=alice", "secret=secret", "ring_ms=300", "dtmf_in=12#",
                                      "dtmf_wait=10", "hangup_wait=15"});
    ASSERT_TRUE(peer);
    StartAndLogIn(*peer);
    ASSERT_NE(Keys(), nullptr);
    EXPECT_EQ(app_->HWPhone().GetDeviceName().toStdString(), "Halvenor 4012 Dect");

    ASSERT_TRUE(Main()->SetContactlistFromXML(QString::fromLatin1(kContacts)));
    // Names are cut to 17 characters before the three-character tag: "Alexandra Fitzger" is 9 + 1
    // + 7. There is one entry for each number, so Alexandra gets two and Bob, with a cellular
    // only, gets one.
    EXPECT_EQ(device_.phonebook,
              (std::vector<std::string>{"Alexandra Fitzger<H>", "Alexandra Fitzger<B>", "Bob<M>"}));
    EXPECT_TRUE(device_.phonebookNullTerminated);

    // The handset dials the business entry: that number, the entry as the name.
    ASSERT_TRUE(Keys()->OnDial("Alexandra Fitzger<B>"));
    // The key press only queues an event; the wait runs the event loop that carries it out.
    ASSERT_TRUE(WaitFor(R"(onDial("2002","Alexandra Fitzger<B>"))")) << Dump();
    ASSERT_EQ(device_.outgoing.size(), 1u);
    EXPECT_EQ(device_.outgoing[0].text, "Alexandra Fitzger<B>");
    EXPECT_EQ(device_.outgoing[0].flag, 1);
    // Years go to the device counted from 2000, so 2026 is sent as 26.
    EXPECT_EQ(device_.outgoing[0].year, QDate::currentDate().year() - 2000);
    ASSERT_TRUE(WaitFor(R"(onCallAnswered("2002","Alexandra Fitzger<B>"))")) << Dump() << peer->Dump();
    EXPECT_TRUE(WaitDevice("Answered")) << DeviceDump();
    // The answer key while nothing rings in does nothing.
    ASSERT_TRUE(Keys()->OnAnswer());
    Pump(100);
    // OnAnswer returning true only says the key was accepted. The unchanged page after pumping
    // shows that it had no effect.
    EXPECT_EQ(Main()->GetDisplayMode(), MainWindow::InCall);

    ASSERT_TRUE(Keys()->OnDtmf("12#"));
    ASSERT_TRUE(Keys()->OnIdle());
    // Runs events so that the digits and the idle key are handled while the call is still up,
    // before the hang-up is queued.
    Pump(300);
    ASSERT_TRUE(Keys()->OnHangup());
    ASSERT_TRUE(WaitFor("onCallDisconnected()")) << Dump();
    EXPECT_TRUE(WaitDevice("Ended")) << DeviceDump();
    ExpectPeerOk(*peer, 8000);
    const auto news = peer->Frames("rx", "IAX", "NEW");
    // One NEW frame means the key press started exactly one call, and its number is the resolved
    // 2002 rather than the entry's text.
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0]["ies"]["CALLED NUMBER"].str(), "2002");
    // Rings are for incoming calls; dialling out must not ring the handset.
    EXPECT_EQ(Count("Ring "), 0);

    // An entry that names no contact is dialled as it stands.
    auto second = StartPeer("call-in", {"user=alice", "secret=secret", "reply=busy"});
    ASSERT_TRUE(second);
    UsePeer(*second);
    app_->SetAccountCallHost(QString::fromStdString(second->hostport()));
    ASSERT_TRUE(Keys()->OnDial("777"));
    // The name is empty because 777 matches no contact; compare the first call, which carried the
    // entry as its name.
    ASSERT_TRUE(WaitFor(R"(onBusy("777",""))")) << Dump() << second->Dump();
    ASSERT_TRUE(Keys()->OnHangup());
    ASSERT_TRUE(WaitFor("onCallDisconnected()")) << Dump();
    ExpectPeerOk(*second, 5000);
    // The list was uploaded again with both calls, newest first, so 777 now stands at index 0
    // ahead of the earlier call.
    ASSERT_EQ(device_.outgoing.size(), 2u);
    EXPECT_EQ(device_.outgoing[0].text, "777");

    // Unplugged: closed (prepare, close, delete) and shown in the status line.
    Main()->SetStatusDisplayMask(MainWindow::StatusGeneral);
    ASSERT_TRUE(Keys()->OnUnplugged());
    ASSERT_TRUE(PumpUntil([&] { return device_.deleted; }, 3000));
    EXPECT_TRUE(WaitFor(R"(displayStatusMsg("Halvenor 4012 unplugged"))")) << Dump();
    const std::string log = DeviceDump();
    // The newline before "Close" keeps the search from matching the tail of "PrepareClose".
    EXPECT_LT(log.find("PrepareClose\n"), log.find("\nClose\n"));
    EXPECT_FALSE(app_->HWPhone().IsConnected());
}

// The parameter is true for answering the call and false for rejecting it.
class HWPhoneRingIn : public HWPhoneCalls, public ::testing::WithParamInterface<bool> {};

TEST_P(HWPhoneRingIn, HandsetRingsWithTheCallerAndAnswersOrRejects) {
    const bool answer = GetParam();
    ASSERT_TRUE(StartApp());
    // Flushed first, so that lines still buffered by the logger are in the text read next.
    Logger::Instance().GetBackEnd()->Flush();
    EXPECT_NE(LogText().find("Startup: Successfully connected to device Halvenor 4012 Dect"), std::string::npos);
    Record();
    ASSERT_TRUE(Main()->SetContactlistFromXML(QString::fromLatin1(kContacts)));
    // This is a global of the engine and not part of the app object, so it is set back to 0 once
    // the call is over.
    voip_accept_direct_calls = 1;
    auto peer = StartPeer("call-out", {"calling_number=5550100", "calling_name=Bob",
                                       answer ? "expect=answer" : "expect=reject", "end=server-hangup"},
                          iax_get_port());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(WaitFor(R"(onRingIn("5550100","Bob"))")) << Dump() << peer->Dump();
    ASSERT_TRUE(WaitDevice("Ring Bob")) << DeviceDump();
    // The incoming list names the contact that has the number.
    ASSERT_EQ(device_.incoming.size(), 1u);
    // The ring shows the caller's name, but the call list shows the phone book entry: 5550100 is
    // Bob's cellular, hence the tag <M>.
    EXPECT_EQ(device_.incoming[0].text, "Bob<M>");
    if (answer) {
        ASSERT_TRUE(Keys()->OnAnswer());
        ASSERT_TRUE(WaitFor(R"(onCallAnswered("5550100","Bob"))")) << Dump();
        EXPECT_TRUE(WaitDevice("Answered"));
    } else {
        ASSERT_TRUE(Keys()->OnHangup());  // while ringing in, hang-up rejects
    }
    ASSERT_TRUE(WaitFor("onCallDisconnected()")) << Dump() << peer->Dump();
    voip_accept_direct_calls = 0;
    ExpectPeerOk(*peer, 5000);
    // The call is taken or refused before the ring is due to repeat, so one ring is recorded.
    EXPECT_EQ(Count("Ring "), 1);
    EXPECT_TRUE(Has("StopRing")) << DeviceDump();
    EXPECT_TRUE(Has("Ended")) << DeviceDump();
    // Shut-down closes the device.
    app_->Shutdown();
    // The log belongs to the fixture, so it can still be read after the shut-down has destroyed
    // the device.
    EXPECT_TRUE(device_.deleted);
    Logger::Instance().GetBackEnd()->Flush();
    EXPECT_NE(LogText().find("Shutdown: Shutting down hardware phone interface..."), std::string::npos);
}

// Bool() yields false and true, so the test runs once for each way of ending the ring.
INSTANTIATE_TEST_SUITE_P(AnswerOrReject, HWPhoneRingIn, ::testing::Bool());

// Built on MainPageTest and not on HWPhoneCalls, so no finder for a fake device is installed.
TEST_F(MainPageTest, WithoutADeviceStartUpSaysTheProbeFailed) {
    ASSERT_TRUE(StartApp());
    Logger::Instance().GetBackEnd()->Flush();
    EXPECT_NE(LogText().find("Startup: Probing for hardware phone..."), std::string::npos);
    EXPECT_NE(LogText().find("Startup: Could not connect to hardware phone, probe failed"), std::string::npos);
    EXPECT_FALSE(app_->HWPhone().IsConnected());
    EXPECT_FALSE(app_->HWPhone().UploadPhonebook({QStringLiteral("x<I>")}));
}

}  // namespace
