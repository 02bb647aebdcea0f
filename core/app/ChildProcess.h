// Starting other programs with none of this program's descriptors: the
// engine's socket, pipes and files stay ours, whatever else the program has
// open and whether or not it was opened close-on-exec.
#pragma once

#include <QString>
#include <QStringList>

namespace childprocess {

// For the child between fork and exec (async-signal-safe only): standard
// input, output and error from in, out and err (-1 leaves one as it is),
// every other descriptor closed on exec but keep (-1: none), which is
// left open; SIGPIPE's default action and no signal blocked.
void PrepareChild(int in, int out, int err, int keep) noexcept;

// For the child between fork and exec (async-signal-safe only): closes every
// other descriptor of the file fd refers to, 0-2 included. A process's
// record locks on a file go when any of its descriptors of the file is
// closed, the exec's closing included: called before such a lock is taken.
void CloseOtherDescriptorsOfFile(int fd) noexcept;

// Opens a file of this user's for the program's own use, creating it mode
// 0600 and setting 0600 on one found with another mode. Never a symbolic
// link, never anything but a regular file, never one of descriptors 0-2;
// close-on-exec. -1 with *error.
int OpenPrivateFile(const QString& path, int flags, QString* error);

// The null device, close-on-exec, above descriptor 2. -1 with *error.
int OpenNullDevice(QString* error);

// Runs program (an absolute path) with args in a session of its own, not
// as this process's child (nothing to reap, nothing killed when this
// program ends), its standard streams on the null device. false with
// *error when it could not be run.
bool StartDetached(const QString& program, const QStringList& args, QString* error);

}  // namespace childprocess
