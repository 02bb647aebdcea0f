// Starting the program at log-in on a freedesktop desktop: an autostart
// desktop entry, <config home>/autostart/zorvelin.desktop, where the config
// home is $XDG_CONFIG_HOME when it is set and absolute, else ~/.config.
#pragma once

#include <QString>

namespace Autostart {

// The config home and the entry's path in it.
QString ConfigHome();
QString EntryPath();

// The program path as the Exec value of a desktop entry: in double quotes
// with '"', '`', '$' and '\' escaped inside them, '%' doubled, then every
// backslash doubled for the string value. Empty when the path is empty or
// holds a control character (it cannot be written as one line).
QString QuoteExec(const QString& program);

// Writes the entry that starts `program` (atomically; a link at its place is
// replaced, never followed). False, with a warning naming the path, when the
// path is refused or the folder or file cannot be written.
bool Enable(const QString& program);

// Removes the entry (a link is removed itself). True when none is left.
bool Disable();

// An entry exists and neither hides nor disables itself.
bool IsEnabled();

}  // namespace Autostart
