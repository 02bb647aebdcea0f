#include "core/app/AppModes.h"

#include "core/app/CommandLine.h"
#include "core/app/SoftphoneApp.h"
#include "resources/Resources.h"

#include <QApplication>
#include "nettest/NetworkTestApp.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <unistd.h>

#include <cstdio>

void QuitEventLoopOnSignal(QCoreApplication* app) {
    int fd = PlatformQuitSignalFd();
    if (fd < 0) return;
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [fd] {
        char buf[64];
        while (read(fd, buf, sizeof buf) > 0) {
        }
        QCoreApplication::quit();
    });
}

int RunNetworkTestMode(int argc, char** argv) {
    NetTest::NetworkTestApp app(argc, argv);
    // Without its window the mode has nothing to show: end instead of idling.
    if (!app.Window()) return 1;
    QuitEventLoopOnSignal(&app);
    return app.exec();
}

int RunSoftphoneMode(int argc, char** argv) {
    // Before the other threads: a repeated quit signal then needs none made.
    SoftphoneApp::StartQuitWatcher();
    SoftphoneApp app(argc, argv);
    InitResources();
    gApp = &app;
    if (!app.Init()) return 100;
    QuitEventLoopOnSignal(&app.QtApp());
    const int result = app.RunEventLoop();
    gApp = nullptr;
    return result;
}
