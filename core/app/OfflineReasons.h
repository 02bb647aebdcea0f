// Why voice or chat stays offline, in the words the main page uses too
// (mainWindow.js: iaxErrorText, offlineReason): the tray says what the
// status line says.
#pragma once

#include <QString>

namespace offline {

// The codes of the pages' onIaxOfflineError that keep voice offline until
// the user acts.
enum VoiceCode {
    kRefused = 101,         // the call server refused the user name or password
    kBadServerSetting = 102,  // the message is the setting's name
    kServerNotFound = 103,  // the message: the setting's name, a blank, the server's name
    kServerNoIPv4 = 104,    // as 103; the name has IPv6 addresses only
    kServerSilent = 105,    // as 103; the server does not answer the registration
};

// The sentence for one of the codes above; empty for every other code (a
// lost answer, a network error), which passes by itself.
QString VoiceSentence(int code, const QString& message);

// The call server setting's name, as the sentences give it.
QString CallServerSetting();

// The call server's name could not be looked up: it does not exist (or no
// answer came), or it has no IPv4 address.
QString ServerNameSentence(const QString& host, const QString& setting, bool noIPv4);

// Why voice and why chat are offline, as one sentence: the call server's,
// then chat's; one of them alone when the other is empty.
QString Combined(const QString& voice, const QString& chat);

}  // namespace offline
