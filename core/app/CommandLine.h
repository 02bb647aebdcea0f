// The command line and the process's signal handling.
#pragma once

// The program's name in messages.
extern const char* const kProgramName;

// Reads "--testnetwork", "--logchannel=" and "--iaxlog=" from the arguments
// after the program name; later arguments override earlier ones.
void ParseCommandLine(int argc, char** argv, bool& testNetwork);

// SIGTERM, SIGINT and SIGHUP (unless already ignored, as under nohup) ask for
// an orderly quit instead of ending the process at once; SIGPIPE is ignored
// (writes to closed sockets report EPIPE instead). When the descriptor the
// event loop would watch cannot be made, the three keep their default.
void PlatformInstallSignalHandlers();
void PlatformOnSignal(int signal);

// A quit signal that comes two seconds or more after the quit began (the
// first quit signal, or the shut-down's start, whichever came first) no
// longer waits for the main thread, which may be what hangs: atOnce(signal)
// runs on a thread of its own (the main thread may hold any lock), then the
// process ends by that signal. The thread is started by the first call, at
// start-up, so that no thread needs making when the request comes; false
// when it could not be started (a later call tries again). A later call may
// replace atOnce (null keeps it). From the main thread.
bool PlatformQuitAtOnceOnSignal(void (*atOnce)(int signal));
// The shut-down has begun: it starts the two seconds unless a quit signal did.
void PlatformQuitUnderWay();

// Descriptor that becomes readable once a quit signal has arrived; -1 before
// PlatformInstallSignalHandlers.
int PlatformQuitSignalFd();
