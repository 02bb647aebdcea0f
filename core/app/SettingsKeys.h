// Keys of the main settings store and the values used when a key is absent.
// A leading "/" names a path from the store's root and is not significant.
#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>

#include <vector>

namespace SettingsKeys {

// How a key's value is read.
enum class Kind {
    Bool,        // QVariant::toBool: "", "0" and "false" are false
    Int,         // QVariant::toInt: text that is not a number reads as 0
    NonZeroInt,  // read as int, true when non-zero
    Text,
    Double,
};

struct KeyInfo {
    const char* key;
    Kind kind;
    QVariant defaultValue;  // invalid: the reader computes it
};

// Every key of the main store, in the order of its documentation.
const std::vector<KeyInfo>& MainStoreKeys();
// The entry for key (with or without the leading "/"), or null.
const KeyInfo* FindKey(const QString& key);

// The key's value, or its default when absent. Keys that are not in the table
// read with an invalid default.
QVariant Read(QSettings& store, const char* key);
bool ReadBool(QSettings& store, const char* key);  // Bool and NonZeroInt keys
int ReadInt(QSettings& store, const char* key);
QString ReadText(QSettings& store, const char* key);
double ReadDouble(QSettings& store, const char* key);

extern const char kAllowMultiInstance[];
extern const char kShowSplashScreen[];
extern const char kFadeGUI[];
extern const char kNCalls[];
extern const char kIAXReregisterPeriod[];
extern const char kIAXRegisterTimeout[];
extern const char kAudioSamplerate[];
extern const char kUseJitterbuffer[];
extern const char kEnableNativeWindowMgr[];
extern const char kProxyAutodetect[];
extern const char kProxyHost[];
extern const char kProxyPort[];
extern const char kPasswordStoringEnabled[];
extern const char kAutoLoginOnAppStart[];
extern const char kInputDevice[];
extern const char kOutputDevice[];
extern const char kRingDevice[];
extern const char kRingOnSpeaker[];
extern const char kAGC[];
extern const char kAAGC[];
extern const char kCN[];
extern const char kNoiseReduce[];
extern const char kEchoCancel[];
extern const char kStickyToleranceX[];
extern const char kStickyToleranceY[];
extern const char kAllowuLaw[];
extern const char kAllowaLaw[];
extern const char kAllowGSM[];
extern const char kAllowSpeex[];
extern const char kAllowiLBC[];
extern const char kPreferredCodec[];
extern const char kSPXTune[];
extern const char kSPXEnhance[];
extern const char kSPXQuality[];
extern const char kSPXBitrate[];
extern const char kSPXABR[];
extern const char kSPXVBR[];
extern const char kSPXComplexity[];
extern const char kGuiIsVisible[];
extern const char kGuiWindowPosX[];
extern const char kGuiWindowPosY[];
extern const char kGuiWindowWidth[];
extern const char kGuiWindowHeight[];
extern const char kGuiChatWindowPosX[];
extern const char kGuiChatWindowPosY[];
extern const char kGuiChatWindowWidth[];
extern const char kGuiChatWindowHeight[];
extern const char kAccountUsername[];
extern const char kAccountPassword[];
extern const char kAccountHost[];
// Set when the password the call server refused was forgotten at a log-out:
// the store then holds the user name without a password, and not because
// the keyring refused it.
extern const char kAccountPasswordRefused[];
extern const char kUpdateUrl[];
// The update program's address when "UpdateUrl" is empty (a build setting).
extern const char kDefaultUpdateUrl[];
// The call server (host or host:port) of the account and the registration
// server (empty: the call server).
extern const char kCallServer[];
extern const char kRegistrationServer[];
extern const char kDefaultCallServer[];
// The setting that names the server the account registers with: its own
// where set, else the call server's; and the server it names.
const char* RegistrationServerKey(QSettings& store);
QString RegistrationServer(QSettings& store);
// The chat server (host), its port and the XMPP domain of the account (empty:
// the chat server's host); a CA file trusted besides the system's (empty: none).
extern const char kChatServer[];
extern const char kChatPort[];
extern const char kChatDomain[];
extern const char kChatCAFile[];
extern const char kDefaultChatServer[];
// The service's web site (host): its pages may use the local web interface,
// and the network test reaches it.
extern const char kServiceWebHost[];

// "appBoot.conf"
extern const char kIsPortableInstall[];

}  // namespace SettingsKeys
