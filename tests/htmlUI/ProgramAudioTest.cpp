// The settings page's sound devices in the running program on the virtual
// sound card: the lists are the card's devices, and a choice saved on the
// page reaches the store.
#include "tests/htmlUI/ProgramPagesFixture.h"

#include "core/app/SettingsKeys.h"
#include "engine/client/voip_audio_seam.h"
#include "tests/engine/audio/VirtualAudio.h"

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
