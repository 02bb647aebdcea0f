#include "core/app/AppModes.h"
#include "core/app/CommandLine.h"
#include "core/app/SoftphoneApp.h"
#include "core/services/Logger.h"
#include "engine/client/voip_log.h"
#include "ui/windows/MyFrame.h"

#include <cstdio>

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);

    PlatformInstallSignalHandlers();

    // Channels 2 to 15 let every level through; the command line may narrow them.
    Logger::Instance().SetLevels(2, 15, 255);
    voip_log_callback_set(&SoftphoneApp::OnVoipLogMessage);

    bool testNetwork = false;
    ParseCommandLine(argc, argv, testNetwork);

    if (testNetwork) return RunNetworkTestMode(argc, argv);
    SoftphoneApp::SetMainWindowFactory(&MyFrame::Create);
    return RunSoftphoneMode(argc, argv);
}
