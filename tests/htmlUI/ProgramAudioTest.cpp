// The sound devices in the running program: on the virtual sound card the
// settings page lists the card's devices and a choice saved on the page
// reaches the store; a card that goes away mid-call, and a machine with no
// sound device at all, are told on the call card once per call and on the
// settings page.
#include "tests/htmlUI/ProgramPagesFixture.h"

#include "core/app/SettingsKeys.h"
#include "engine/client/voip_audio_seam.h"
#include "tests/engine/audio/VirtualAudio.h"

#include <algorithm>
#include <cstdlib>

using namespace zvpages;

namespace {

class ProgramAudio : public ProgramSettingsWindow {
protected:
    void SetUp() override {
        ProgramSettingsWindow::SetUp();
        voip_audio_driver_maker_set(nullptr);  // the real sound-card driver
        audio_ = std::make_unique<zvtest::VirtualAudio>(dir_.path());
        ASSERT_TRUE(audio_->Start(120)) << audio_->error();
        audio_->ApplyToThisProcess();
    }
    void TearDown() override {
        ProgramSettingsWindow::TearDown();
        voip_audio_driver_maker_set(nullptr);
        audio_.reset();
    }
    std::string Options(const char* id) {
        return SJs(QStringLiteral("JSON.stringify([].map.call($('%1').options, function (o) { return o.text; }))").arg(id));
    }
    std::unique_ptr<zvtest::VirtualAudio> audio_;
};

TEST_F(ProgramAudio, ListsTheCardsDevicesAndSavesTheChoice) {
    ASSERT_TRUE(StartApp());
    OpenSettings();
    const std::string devices = "softphone.getAudioDevices()";
    ASSERT_NE(SJs(QString::fromStdString("String(" + devices + ".outputDevices.length)")), "0") << LogText();
    EXPECT_EQ(Options("audioInput"), SJs(QString::fromStdString("JSON.stringify(" + devices + ".inputDevices)")));
    EXPECT_EQ(Options("audioOutput"), SJs(QString::fromStdString("JSON.stringify(" + devices + ".outputDevices)")));
    EXPECT_EQ(Options("audioRing"), SJs(QString::fromStdString("JSON.stringify(" + devices + ".ringDevices)")));
    EXPECT_EQ(SJs("String($('audioSave').disabled)"), "false");
    // The program's selection is the one shown.
    EXPECT_EQ(SJs("String($('audioOutput').selectedIndex)"),
              SJs(QString::fromStdString("String(" + devices + ".selectedOutputDev)")));

    // Ring on the last output the card offers, then Save.
    SEval("var r = $('audioRing'); r.selectedIndex = r.options.length - 1; true");
    const std::string input = SJs("$('audioInput').value"), output = SJs("$('audioOutput').value"),
                      ring = SJs("$('audioRing').value");
    SClick("audioSave");
    EXPECT_EQ(SText("audioNote"), "Saved");
    EXPECT_EQ(Stored(SettingsKeys::kInputDevice).toString().toStdString(), input);
    EXPECT_EQ(Stored(SettingsKeys::kOutputDevice).toString().toStdString(), output);
    EXPECT_EQ(Stored(SettingsKeys::kRingDevice).toString().toStdString(), ring);
    MoveMouseAway(win_);
    SaveScreenshot(frame_, "program-settings-audio");
}

}  // namespace

namespace {

size_t AudioProblems(const std::vector<std::string>& rec) {
    return static_cast<size_t>(std::count_if(rec.begin(), rec.end(), [](const std::string& r) {
        return r.rfind("onAudioProblem(", 0) == 0;
    }));
}

const char kNoDeviceText[] =
    "No sound device could be opened: nothing can be heard or sent in this call. Check the sound devices in Settings.";

// The device goes away mid-call: the call goes on, and its card says once
// that nothing can be heard or sent.
TEST_F(ProgramAudio, DeviceGoneMidCallIsToldOnceOnTheCallCard) {
    auto peer = StartPeer("call-in", {"user=alice", "secret=secret", "ring_ms=200", "hangup_wait=60", "wait=60"});
    ASSERT_TRUE(peer);
    TypeLogIn(peer.get());
    Eval("$('dialField').value = '1001'; primaryAction(); true");
    ASSERT_TRUE(WaitFor(R"(onCallAnswered("1001",""))", 15000)) << Dump() << peer->Dump();
    Pump(1500);  // the device runs
    EXPECT_EQ(AudioProblems(Rec()), 0u) << Dump() << LogText();
    EXPECT_FALSE(Shown("callAudio"));
    audio_->Stop();
    ASSERT_TRUE(PumpUntil([&] { return AudioProblems(Rec()) > 0; }, 30000)) << Dump() << LogText();
    Pump(3000);  // the engine keeps failing to reopen it
    EXPECT_EQ(AudioProblems(Rec()), 1u) << Dump();
    EXPECT_TRUE(Shown("callAudio"));
    EXPECT_NE(Text("callAudio").find("Check the sound devices in Settings."), std::string::npos) << Text("callAudio");
    EXPECT_EQ(Main()->GetDisplayMode(), MainWindow::InCall);
    EXPECT_EQ(Text("callState").rfind("In call", 0), 0u) << Text("callState");
    Shot("program-call-device-gone");
    Eval("hangup(); true");
    ASSERT_TRUE(WaitFor("onCallDisconnected()")) << Dump();
    EXPECT_FALSE(Shown("callAudio"));
    ExpectPeerOk(*peer, 10000);
}

// A machine without any sound device: no JACK server, and an ALSA
// configuration whose only device is a card that is not there.
class ProgramNoSound : public ProgramSettingsWindow {
protected:
    void SetUp() override {
        ProgramSettingsWindow::SetUp();
        voip_audio_driver_maker_set(nullptr);  // the real sound-card driver
        const std::string conf = dir_.file("no-devices.conf");
        // The default device names a sound card that is not there.
        zvtest::WriteFile(conf, "pcm.!default { type hw card 0 }\nctl.!default { type hw card 0 }\n");
        setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
        setenv("JACK_DEFAULT_SERVER", "zv-no-such-server", 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
    }
    void TearDown() override {
        ProgramSettingsWindow::TearDown();
        voip_audio_driver_maker_set(nullptr);
    }
};

TEST_F(ProgramNoSound, CallsAreToldOnceEachAndSettingsShowNoDevice) {
    auto peer = StartPeer("call-in", {"user=alice", "secret=secret", "ring_ms=200", "hangup_wait=60", "wait=60"});
    ASSERT_TRUE(peer);
    TypeLogIn(peer.get());
    Eval("$('dialField').value = '1001'; primaryAction(); true");
    ASSERT_TRUE(WaitFor(R"(onCallAnswered("1001",""))", 15000)) << Dump() << peer->Dump();
    ASSERT_TRUE(PumpUntil([&] { return AudioProblems(Rec()) > 0; }, 15000)) << Dump() << LogText();
    // The engine keeps trying (and failing) to open the device.
    ASSERT_TRUE(PumpUntil([&] { return HasPrefix(R"(onCallTimerTick("  0:04)"); }, 15000)) << Dump();
    EXPECT_EQ(AudioProblems(Rec()), 1u) << Dump();
    EXPECT_TRUE(Has(std::string("onAudioProblem(\"") + kNoDeviceText + "\")")) << Dump();
    EXPECT_TRUE(Shown("callAudio"));
    EXPECT_EQ(Text("callAudio"), kNoDeviceText);
    EXPECT_EQ(Text("callState").rfind("In call", 0), 0u) << Text("callState");
    EXPECT_NE(LogText().find("OnIaxTextEvent: "), std::string::npos) << LogText();
    Shot("program-call-no-sound-device");
    Eval("hangup(); true");
    ASSERT_TRUE(WaitFor("onCallDisconnected()")) << Dump();
    EXPECT_FALSE(Shown("callAudio"));
    ExpectPeerOk(*peer, 10000);

    // The next call is told again, once.
    auto second = StartPeer("call-in", {"user=alice", "secret=secret", "ring_ms=200", "hangup_wait=60", "wait=60"});
    ASSERT_TRUE(second);
    app_->SetAccountCallHost(QString::fromStdString(second->hostport()));
    Eval("window.__rec = []; $('dialField').value = '1002'; primaryAction(); true");
    ASSERT_TRUE(WaitFor(R"(onCallAnswered("1002",""))", 15000)) << Dump() << second->Dump();
    ASSERT_TRUE(PumpUntil([&] { return AudioProblems(Rec()) > 0; }, 15000)) << Dump();
    Pump(2000);
    EXPECT_EQ(AudioProblems(Rec()), 1u) << Dump();
    Eval("hangup(); true");
    ASSERT_TRUE(WaitFor("onCallDisconnected()")) << Dump();
    ExpectPeerOk(*second, 10000);

    // The settings page: nothing to choose, and it says why.
    OpenSettings();
    EXPECT_EQ(SJs("String(softphone.getAudioDevices().inputDevices.length + softphone.getAudioDevices().outputDevices.length)"),
              "0");
    EXPECT_EQ(SText("audioNote"), "No sound device found. Connect a headset and reopen Settings.");
    EXPECT_EQ(SJs("String($('audioSave').disabled)"), "true");
    MoveMouseAway(win_);
    SaveScreenshot(frame_, "program-settings-no-sound-device");
}

}  // namespace
