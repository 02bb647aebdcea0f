#include "core/app/AppModes.h"
#include "core/app/CommandLine.h"
#include "core/app/SoftphoneApp.h"
#include "core/services/Logger.h"
#include "engine/client/voip.h"
#include "ui/windows/MyFrame.h"

#include <QCoreApplication>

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

    // Windows paint in software. Otherwise every top-level window asks for a
    // GL-capable surface and the X platform loads the whole GL driver stack
    // (about 55 MB resident and a tenth of a second at start) that no
    // window of the program uses.
    QCoreApplication::setAttribute(Qt::AA_ForceRasterWidgets);

    if (testNetwork) return RunNetworkTestMode(argc, argv);
    SoftphoneApp::SetMainWindowFactory(&MyFrame::Create);
    return RunSoftphoneMode(argc, argv);
}
