// A call placed from the real main page by the real program, with its sound
// on the virtual sound card: the far end is the engine's test phone
// (engine_driver) answering on loopback. Speech must arrive both ways.
#include "tests/ui/windows/MainPageFixture.h"

#include "engine/client/voip_audio_seam.h"
#include "tests/engine/audio/VirtualAudio.h"
#include "tests/engine/client/call_support.h"

using namespace apptest;

namespace {

constexpr int kRate = 8000;
constexpr double kLead = 1.5;  // silence before the speech: the call is up by then

std::vector<short> Padded(const std::vector<short>& speech) {
    std::vector<short> out(static_cast<size_t>(kLead * kRate), 0);
    out.insert(out.end(), speech.begin(), speech.end());
    return out;
}

class PageCallAudioTest : public MainPageTest {
protected:
    void SetUp() override {
        MainPageTest::SetUp();
        voip_audio_driver_maker_set(nullptr);  // the real sound-card driver
    }
    void TearDown() override {
        MainPageTest::TearDown();
        voip_audio_driver_maker_set(nullptr);
    }
};

TEST_F(PageCallAudioTest, SpeechFlowsBothWaysInACallPlacedFromThePage) {
    const std::vector<short> toFar = zvcall::Speech(dir_.path(), "near", "Seven green boats sail home", kRate);
    const std::vector<short> toNear = zvcall::Speech(dir_.path(), "far", "Twelve quiet lamps glow", kRate);
    ASSERT_FALSE(toFar.empty());
    ASSERT_FALSE(toNear.empty());

    zvtest::VirtualAudio audio(dir_.path());
    audio.WriteCapture(Padded(toFar), 2);
    ASSERT_TRUE(audio.Start(120)) << audio.error();
    audio.ApplyToThisProcess();

    // The far end: its own microphone and speaker files on the same server.
    const std::string farMic = dir_.file("far_mic.raw"), farSpeaker = dir_.file("far_speaker.wav");
    {
        std::string data;
        for (short s : Padded(toNear)) {
            data.append(reinterpret_cast<const char*>(&s), 2);
            data.append(reinterpret_cast<const char*>(&s), 2);
        }
        zvtest::WriteFile(farMic, data);
    }
    std::vector<std::string> env;
    for (const std::string& v : audio.Env())
        if (v.rfind("VAUDIO_", 0) != 0) env.push_back(v);
    env.push_back("VAUDIO_CAPTURE_RAW=" + farMic);
    env.push_back("VAUDIO_PLAYBACK_WAV=" + farSpeaker);
    zvcall::Process far;
    ASSERT_TRUE(far.Start({zvtest::BinaryPath("tests/engine_driver"), "--answer", "--port",
                           std::to_string(zvcall::FreePort()), "--rate", "8000", "--format", "speex", "--filters",
                           "0", "--duration", "30"},
                          env, dir_.file("far.out"), dir_.file("far.err")));
    const std::string farPort = far.WaitLine("PORT ", 30);
    ASSERT_NE(farPort, "\x01") << far.Err();

    reg_ = StartPeer("register", {"user=alice", "secret=secret", "linger_ms=100"});
    ASSERT_TRUE(reg_);
    Set("/Servers/RegistrationServer", QString::fromStdString(reg_->hostport()));
    Set("/Servers/CallServer", QString::fromStdString("127.0.0.1:" + farPort));
    Set("/Prefs/AudioSamplerate", kRate);
    Set("/Prefs/PasswordStoringEnabled", 0);
    ASSERT_TRUE(StartApp());
    Record();
    Eval("$('loginUser').value = 'alice'; $('loginPass').value = 'secret';"
         "$('loginRemember').checked = false; $('loginAuto').checked = false; submitLogin(); true");
    ASSERT_TRUE(app_->IsLoggedIn());

    // The sound card as the settings page sees it; a choice is applied and
    // kept for the next start, also a name that matches no device.
    const std::string devices = Js("JSON.stringify(softphone.getAudioDevices())");
    EXPECT_NE(devices.find(R"("inputDevices":[)"), std::string::npos) << devices;
    EXPECT_NE(devices.find("\"ALSA:default\""), std::string::npos) << devices;
    EXPECT_NE(devices.find("\"selectedInputDev\":"), std::string::npos) << devices;
    Eval("softphone.setAudioDevices('ALSA:default', 'ALSA:default', 'No such card'); true");
    EXPECT_EQ(Js("JSON.stringify(softphone.getAudioDevices())"), devices);
    {
        QSettings store(QString::fromStdString(StorePath()), QSettings::IniFormat);
        EXPECT_EQ(store.value("Prefs/Input Device").toString().toStdString(), "ALSA:default");
        EXPECT_EQ(store.value("Prefs/Ring Device").toString().toStdString(), "No such card");
    }

    DialFromPage("200");
    ASSERT_TRUE(WaitFor(R"(onCallAnswered("200",""))", 10000)) << Dump() << far.Out();
    const double speechS = static_cast<double>(std::max(toFar.size(), toNear.size())) / kRate;
    Pump(static_cast<int>((kLead + speechS + 1.0) * 1000));
    Eval("hangup(); true");
    ASSERT_TRUE(WaitFor("onCallDisconnected()")) << Dump();
    ASSERT_TRUE(far.Wait(15)) << far.Out();
    // The sound device closes with the engine.
    app_->Shutdown();

    struct Direction {
        const char* name;
        const std::vector<short>& sent;
        std::vector<short> heard;
    };
    const Direction dirs[] = {{"page to far end", toFar, zvtest::ReadWav(farSpeaker).Channel(0)},
                              {"far end to page", toNear, zvtest::ReadWav(audio.playback_wav()).Channel(0)}};
    for (const Direction& d : dirs) {
        SCOPED_TRACE(d.name);
        ASSERT_GT(d.heard.size(), d.sent.size());
        const zvcall::Match m = zvcall::Align(d.sent, d.heard, static_cast<long>((kLead + 3.0) * kRate));
        double mean = 0;
        const double found = zvcall::SegmentsMatched(d.sent, d.heard, m.lag, kRate, kRate / 5, 0.5, &mean);
        const double envelope = zvcall::EnvelopeCorrelation(d.sent, d.heard, m.lag, kRate);
        printf("%s: lag=%ld ncc=%.3f envelope=%.3f segments found=%.2f (mean %.3f)\n", d.name, m.lag, m.ncc,
               envelope, found, mean);
        // The words arrive: the loudness follows the speech closely. The
        // page's side runs the microphone preprocessor (noise suppression,
        // gain control, echo cancelling), which reshapes the waveform: seen
        // 0.92-0.95 envelope, 78 % of segments; the far end sends it
        // unfiltered: 0.98, every segment.
        EXPECT_GE(envelope, 0.8);
        EXPECT_GE(found, 0.5);
    }
}

}  // namespace
