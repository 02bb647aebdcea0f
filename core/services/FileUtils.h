// Small services: removal of a folder tree, wall-clock milliseconds and the
// system proxy.
#pragma once

#include <QString>

#include <sys/time.h>

// Removes the folder with everything in it; raises MyException on the first
// failure (what was removed stays removed). Symbolic links anywhere below the
// folder are deleted as links and never followed; a path that is itself a
// link is removed as a link, its target is left alone.
void RemoveNonemptyDir(const QString& path);

// Empties the folder the same way, for a thread that may neither log nor
// raise (another may hold the log's lock): nothing is logged, a failure
// leaves that entry and the walk goes on, nothing's permissions are changed.
// A file (not a link, not a folder) named keep at the top stays. A folder
// that is itself a link is left alone. False when anything stayed.
bool EmptyFolderQuietly(const QString& path, const char* keep = nullptr);

// Milliseconds since 1970-01-01 UTC; the microseconds are cut, not rounded.
void GetCurrentTimeMs(double& ms);
double TimevalToMs(const struct timeval& tv);

// Sets Qt's application proxy from the system's proxy settings (on Linux: the
// http_proxy / all_proxy / no_proxy environment, as Qt reads it).
void DoSystemProxyAutodetect();

// The host of the system proxy query; nothing is ever sent to it.
extern const char kProxyProbeHost[];
const int kProxyProbePort = 101;
