#include "core/app/AppModes.h"

#include "core/app/CommandLine.h"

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

int RunNetworkTestMode(int, char**) {
    fprintf(stderr, "%s: the network test mode is not available in this build\n", kProgramName);
    return 1;
}

int RunSoftphoneMode(int, char**) {
    fprintf(stderr, "%s: the softphone mode is not available in this build\n", kProgramName);
    return 1;
}
