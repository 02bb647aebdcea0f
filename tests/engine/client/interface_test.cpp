// The engine's interface is the one header the application includes: every
// operation and setting it uses is declared there (this file includes nothing
// else of the engine, so a declaration that moves elsewhere stops the build),
// and the application's sources reach the engine through it alone.
#include "engine/client/voip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

TEST(EngineInterface, DeclaresEveryOperationAndSetting) {
    // Taking each operation's address is the check: one the header does not
    // declare stops this file from compiling. There is nothing to assert at
    // run time (an address of a function is never null).
    const std::vector<const void*> operations = {
        reinterpret_cast<const void*>(&voip_engine_init),
        reinterpret_cast<const void*>(&voip_engine_shutdown),
        reinterpret_cast<const void*>(&voip_thread_start),
        reinterpret_cast<const void*>(&voip_thread_stop),
        reinterpret_cast<const void*>(&voip_sleep_tick),
        reinterpret_cast<const void*>(&voip_formats_set),
        reinterpret_cast<const void*>(&voip_callerid_set),
        reinterpret_cast<const void*>(&voip_silence_threshold_set),
        reinterpret_cast<const void*>(&voip_event_callback_set),
        reinterpret_cast<const void*>(&voip_event_free),
        reinterpret_cast<const void*>(&voip_log_mask_set),
        reinterpret_cast<const void*>(&voip_log_callback_set),
        reinterpret_cast<const void*>(&voip_speex_config_set),
        reinterpret_cast<const void*>(&voip_speex_config_get),
        reinterpret_cast<const void*>(&voip_preprocessor_config_set),
        reinterpret_cast<const void*>(&voip_preprocessor_flags_get),
        reinterpret_cast<const void*>(&voip_preprocessor_flags_set),
        reinterpret_cast<const void*>(&voip_registration_create),
        reinterpret_cast<const void*>(&voip_registration_remove),
        reinterpret_cast<const void*>(&voip_call_dial),
        reinterpret_cast<const void*>(&voip_call_select),
        reinterpret_cast<const void*>(&voip_call_selected),
        reinterpret_cast<const void*>(&voip_call_resume),
        reinterpret_cast<const void*>(&voip_answer_call),
        reinterpret_cast<const void*>(&voip_call_reject),
        reinterpret_cast<const void*>(&voip_call_hangup),
        reinterpret_cast<const void*>(&voip_calls_hangup_all),
        reinterpret_cast<const void*>(&voip_call_hangup_selected),
        reinterpret_cast<const void*>(&voip_dtmf_send),
        reinterpret_cast<const void*>(&voip_audio_devices_list),
        reinterpret_cast<const void*>(&voip_audio_devices_choose),
        reinterpret_cast<const void*>(&voip_sound_play),
        reinterpret_cast<const void*>(&voip_sound_stop),
        reinterpret_cast<const void*>(&voip_input_volume_get),
        reinterpret_cast<const void*>(&voip_input_volume_set),
    };

    // The settings the application writes before starting the engine, at
    // their defaults.
    struct {
        const char* name;
        int* setting;
        int value;
    } settings[] = {
        {"voip_reregister_period", &voip_reregister_period, 280},
        {"voip_register_refresh", &voip_register_refresh, 300},
        {"voip_audio_rate", &voip_audio_rate, 8000},
        {"iax_use_jitterbuffer", &iax_use_jitterbuffer, 1},
        {"voip_nat_keepalive", &voip_nat_keepalive, 1},
        {"voip_nat_keepalive_interval", &voip_nat_keepalive_interval, 30000000},
        {"voip_input_chunk", &voip_input_chunk, 160},
    };
    for (const auto& s : settings) EXPECT_EQ(*s.setting, s.value) << s.name;

    // The records the operations take are complete types here, at the
    // engine's defaults.
    voip_speex_config speex{};
    voip_speex_config_get(&speex);
    EXPECT_EQ(speex.changed, 0xED);
    EXPECT_EQ(speex.bitrate_mode, VOIP_SPEEX_CBR);
    const voip_preprocessor_config pp = voip_preprocessor_config_default();
    EXPECT_EQ(pp.flags, voip_filter_nr | voip_filter_agc | voip_filter_ec);
    EXPECT_EQ(pp.mask, 0x9D01);
    static_assert(sizeof(voip_sound_record) > 0 && sizeof(voip_audio_device_entry) > 0, "complete");
}

// The application (program, windows, pages, network test) includes no engine
// header but the interface, and the utilities that lie beside the engine for
// everyone: the text filter (engine/text) and the descriptor walk (engine/process).
TEST(EngineInterface, ApplicationIncludesOnlyTheInterface) {
    namespace fs = std::filesystem;
    const std::regex include("#\\s*include\\s*[<\"](engine/[^\">]+)[\">]");
    int files = 0;
    std::vector<std::string> offending;
    for (const char* dir : {"core", "ui", "nettest", "chat", "htmlUI"}) {
        const fs::path root = fs::path(ZV_SOURCE_DIR) / dir;
        if (!fs::exists(root)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
            ++files;
            std::ifstream in(entry.path());
            std::string line;
            while (std::getline(in, line)) {
                std::smatch m;
                if (std::regex_search(line, m, include) && m[1] != "engine/client/voip.h" &&
                    m[1].str().rfind("engine/text/", 0) != 0 &&
                    m[1].str().rfind("engine/process/", 0) != 0)
                    offending.push_back(entry.path().string() + ": " + m[1].str());
            }
        }
    }
    EXPECT_GT(files, 50);  // the sources were found
    EXPECT_TRUE(offending.empty()) << ::testing::PrintToString(offending);
}

}  // namespace
