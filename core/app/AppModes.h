// The two modes the program runs; each returns the process's exit code.
#pragma once

class QCoreApplication;

// The network test ("--testnetwork").
int RunNetworkTestMode(int argc, char** argv);

// The softphone: application object, initialisation (exit code 100 when it
// fails), event loop.
int RunSoftphoneMode(int argc, char** argv);

// Makes a quit signal (SIGTERM, SIGINT, SIGHUP) end the application's event loop.
void QuitEventLoopOnSignal(QCoreApplication* app);
