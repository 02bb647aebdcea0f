// The command line and the process's signal handling.
#pragma once

// The program's name in messages.
extern const char* const kProgramName;

// Reads "--testnetwork", "--logchannel=" and "--iaxlog=" from the arguments
// after the program name; later arguments override earlier ones.
void ParseCommandLine(int argc, char** argv, bool& testNetwork);

// SIGTERM, SIGINT and SIGHUP (unless already ignored, as under nohup) ask for
// an orderly quit instead of ending the process at once; SIGPIPE is ignored
// (writes to closed sockets report EPIPE instead).
void PlatformInstallSignalHandlers();
void PlatformOnSignal(int signal);

// Descriptor that becomes readable once a quit signal has arrived; -1 before
// PlatformInstallSignalHandlers.
int PlatformQuitSignalFd();
