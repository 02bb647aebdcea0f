// A call placed from the real main page by the real program, with its sound
// on the virtual sound card: the far end is the engine's test phone
// (engine_driver) answering on loopback, through the relay, which notes what
// each side sent. Speech must arrive both ways.
#include "tests/ui/windows/MainPageFixture.h"

#include "engine/client/voip.h"
#include "engine/client/voip_audio_seam.h"
#include "tests/engine/audio/VirtualAudio.h"
#include "tests/engine/client/call_support.h"
#include "tests/engine/client/relay_support.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

using namespace apptest;

namespace {

constexpr int kRate = 8000;
constexpr double kLead = 1.5;  // silence before the speech: the call is up by then
constexpr double kMinSpoken = 0.6;  // of its sentence a side must have sent for the call to count

std::vector<short> Padded(const std::vector<short>& speech) {
    std::vector<short> out(static_cast<size_t>(kLead * kRate), 0);
    out.insert(out.end(), speech.begin(), speech.end());
    return out;
}

// Whether this process has the file open (the sound device's WAV: written
// to the end once the device is closed).
bool OpenHere(const std::string& path) {
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) return false;
    bool open = false;
    char target[4096];
    while (const dirent* e = readdir(fds)) {
        const ssize_t n = readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) open = true;
    }
    closedir(fds);
    return open;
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
    const std::string farMic = dir_.file("far_mic.raw");
    {
        std::string data;
        for (short s : Padded(toNear)) {
            data.append(reinterpret_cast<const char*>(&s), 2);
            data.append(reinterpret_cast<const char*>(&s), 2);
        }
        zvtest::WriteFile(farMic, data);
    }
    std::vector<std::string> farEnv;
    for (const std::string& v : audio.Env())
        if (v.rfind("VAUDIO_", 0) != 0) farEnv.push_back(v);
    farEnv.push_back("VAUDIO_CAPTURE_RAW=" + farMic);

    reg_ = StartPeer("register", {"user=alice", "secret=secret", "linger_ms=100"});
    ASSERT_TRUE(reg_);
    Set("/Servers/RegistrationServer", QString::fromStdString(reg_->hostport()));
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

    // One call from the page to a new far end: how much of its sentence each
    // side sent (what the relay passed, decoded), the less of the two. Each
    // call opens the page's sound device afresh, so its microphone file
    // starts again and its speaker file holds that call alone.
    std::string farSpeaker;
    int calls = 0;
    auto place = [&](double* least) {
        *least = std::numeric_limits<double>::infinity();  // a failure ends the calls
        ++calls;
        farSpeaker = dir_.file("far_speaker" + std::to_string(calls) + ".wav");
        std::vector<std::string> env = farEnv;
        env.push_back("VAUDIO_PLAYBACK_WAV=" + farSpeaker);
        zvcall::Process far;
        ASSERT_TRUE(far.Start({zvtest::BinaryPath("tests/engine_driver"), "--answer", "--port",
                               std::to_string(zvcall::FreePort()), "--rate", "8000", "--format", "speex",
                               "--filters", "0", "--duration", "30"},
                              env, dir_.file("far" + std::to_string(calls) + ".out"),
                              dir_.file("far" + std::to_string(calls) + ".err")));
        const std::string farPort = far.WaitLine("PORT ", 30);
        ASSERT_NE(farPort, "\x01") << far.Err();
        const std::string relayLog = dir_.file("relay" + std::to_string(calls) + ".log");
        iaxpeer::Relay relay(relayLog);
        std::string error;
        ASSERT_TRUE(relay.Launch("127.0.0.1:" + std::to_string(atoi(farPort.c_str())), {"--log-payload"}, &error))
            << error;
        app_->SetAccountCallHost(QString::fromStdString("127.0.0.1:" + std::to_string(relay.port())));

        Eval("window.__rec = []; true");
        DialFromPage("200");
        ASSERT_TRUE(WaitFor(R"(onCallAnswered("200",""))", 10000)) << Dump() << far.Out();
        const double speechS = static_cast<double>(std::max(toFar.size(), toNear.size())) / kRate;
        Pump(static_cast<int>((kLead + speechS + 1.0) * 1000));
        Eval("hangup(); true");
        ASSERT_TRUE(WaitFor("onCallDisconnected()")) << Dump();
        ASSERT_TRUE(far.Wait(15)) << far.Out();
        ASSERT_TRUE(PumpUntil([&] { return !OpenHere(audio.playback_wav()); }, 15000))
            << "the page's sound device is still open after the call";

        const std::string log = zvtest::ReadFile(relayLog);
        const double page = zvcall::SpokenShare(toFar, zvcall::SentAudio(log, VOIP_FORMAT_SPEEX, "c2s"), kRate);
        const double farEnd = zvcall::SpokenShare(toNear, zvcall::SentAudio(log, VOIP_FORMAT_SPEEX, "s2c"), kRate);
        printf("call %d: of its sentence the page sent %.2f, the far end %.2f\n", calls, page, farEnd);
        *least = std::min(page, farEnd);
    };
    zvcall::PlaceUntilSpoken([&] {
        double least = 0;
        place(&least);
        return least;
    }, kMinSpoken);
    if (HasFatalFailure()) return;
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
