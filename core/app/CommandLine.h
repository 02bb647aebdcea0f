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

// From the start of the shut-down: a quit signal then no longer waits for
// the event loop, as the shut-down itself may be what hangs (one in its
// first two seconds is taken as part of the quit under way). atOnce(signal)
// runs on a thread of its own (the shut-down's thread may hold any lock),
// then the process ends by that signal. The first call counts.
void PlatformQuitAtOnceOnSignal(void (*atOnce)(int signal));

// Descriptor that becomes readable once a quit signal has arrived; -1 before
// PlatformInstallSignalHandlers.
int PlatformQuitSignalFd();
