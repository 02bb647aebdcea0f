/*
 * Holds the names of the settings, a table giving each main store key its kind and default, and
 * the typed readers over that table. The readers all go through Read, which looks the key up with
 * FindKey and passes the table's default to QSettings; ReadBool also looks at the kind. The
 * registration server is chosen on top of these, falling back to the call server. A new main store
 * key needs its name here, its extern in the header and a row in the table, or it reads without a
 * default.
 */
#include "core/app/SettingsKeys.h"

namespace SettingsKeys {

const char kAllowMultiInstance[] = "/Prefs/AllowMultiInstance";
const char kShowSplashScreen[] = "/Prefs/ShowSplashScreen";
const char kFadeGUI[] = "/Prefs/FadeGUI";
// Written without the leading slash, as are the three device keys below; FindKey matches either
// spelling.
const char kNCalls[] = "nCalls";
const char kIAXReregisterPeriod[] = "/Prefs/IAXReregisterPeriod";
const char kIAXRegisterTimeout[] = "/Prefs/IAXRegisterTimeout";
const char kAudioSamplerate[] = "/Prefs/AudioSamplerate";
const char kUseJitterbuffer[] = "/Prefs/UseJitterbuffer";
const char kEnableNativeWindowMgr[] = "/Prefs/EnableNativeWindowMgr";
const char kProxyAutodetect[] = "/Prefs/ProxyAutodetect";
const char kProxyHost[] = "/Prefs/Proxy/HTTPSProxyHost";
const char kProxyPort[] = "/Prefs/Proxy/HTTPSProxyPort";
const char kPasswordStoringEnabled[] = "/Prefs/PasswordStoringEnabled";
const char kAutoLoginOnAppStart[] = "/Prefs/AutoLoginOnAppStart";
const char kInputDevice[] = "Prefs/Input Device";
const char kOutputDevice[] = "Prefs/Output Device";
const char kRingDevice[] = "Prefs/Ring Device";
const char kRingOnSpeaker[] = "/Prefs/RingOnSpeaker";
const char kAGC[] = "/Prefs/AGC";
const char kAAGC[] = "/Prefs/AAGC";
const char kCN[] = "/Prefs/CN";
const char kNoiseReduce[] = "/Prefs/NoiseReduce";
const char kEchoCancel[] = "/Prefs/EchoCancel";
const char kStickyToleranceX[] = "/Prefs/StickyToleranceX";
const char kStickyToleranceY[] = "/Prefs/StickyToleranceY";
const char kAllowuLaw[] = "/Codecs/AllowuLaw";
const char kAllowaLaw[] = "/Codecs/AllowaLaw";
const char kAllowGSM[] = "/Codecs/AllowGSM";
const char kAllowSpeex[] = "/Codecs/AllowSpeex";
const char kAllowiLBC[] = "/Codecs/AllowiLBC";
const char kPreferredCodec[] = "/Codecs/Preferred";
const char kSPXTune[] = "/Codecs/SpeexTune/SPXTune";
const char kSPXEnhance[] = "/Codecs/SpeexTune/SPXEnhance";
const char kSPXQuality[] = "/Codecs/SpeexTune/SPXQuality";
const char kSPXBitrate[] = "/Codecs/SpeexTune/SPXBitrate";
const char kSPXABR[] = "/Codecs/SpeexTune/SPXABR";
const char kSPXVBR[] = "/Codecs/SpeexTune/SPXVBR";
const char kSPXComplexity[] = "/Codecs/SpeexTune/SPXComplexity";
const char kGuiIsVisible[] = "/GUIState/IsVisible";
const char kGuiWindowPosX[] = "/GUIState/WindowPosX";
const char kGuiWindowPosY[] = "/GUIState/WindowPosY";
const char kGuiWindowWidth[] = "/GUIState/WindowWidth";
const char kGuiWindowHeight[] = "/GUIState/WindowHeight";
const char kGuiChatWindowPosX[] = "/GUIState/ChatWindowPosX";
const char kGuiChatWindowPosY[] = "/GUIState/ChatWindowPosY";
const char kGuiChatWindowWidth[] = "/GUIState/ChatWindowWidth";
const char kGuiChatWindowHeight[] = "/GUIState/ChatWindowHeight";
const char kAccountUsername[] = "/Accounts/Default/Username";
const char kAccountPassword[] = "/Accounts/Default/Password";
const char kAccountHost[] = "/Accounts/Default/Host";
const char kAccountPasswordRefused[] = "/Accounts/Default/PasswordRefused";
const char kUpdateUrl[] = "UpdateUrl";
#ifndef ZV_DEFAULT_UPDATE_URL
// Used only when the build does not define the address itself.
#define ZV_DEFAULT_UPDATE_URL ""
#endif
const char kDefaultUpdateUrl[] = ZV_DEFAULT_UPDATE_URL;
const char kCallServer[] = "/Servers/CallServer";
const char kRegistrationServer[] = "/Servers/RegistrationServer";
const char kDefaultCallServer[] = "iax.zorvelin.net";
const char kChatServer[] = "/Servers/ChatServer";
const char kChatPort[] = "/Servers/ChatPort";
const char kChatDomain[] = "/Servers/ChatDomain";
const char kChatCAFile[] = "/Servers/ChatCAFile";
const char kDefaultChatServer[] = "chat.zorvelin.net";
const char kServiceWebHost[] = "www.zorvelin.net";

const char kIsPortableInstall[] = "IsPortableInstall";

// The table is built on the first call and lives until the program ends, so the pointers FindKey
// returns stay valid and are not the caller's to delete.
const std::vector<KeyInfo>& MainStoreKeys() {
    // Defaults are QVariants and are converted on reading like stored values, which is why a Bool
    // row may hold 0, 1, true or false. The two main window positions hold an invalid QVariant,
    // which lets a caller of Read tell "never stored" from a real coordinate; ReadInt would turn
    // it into 0.
    static const std::vector<KeyInfo> keys = {
        {kAllowMultiInstance, Kind::Bool, 0},
        {kShowSplashScreen, Kind::Bool, 1},
        {kFadeGUI, Kind::NonZeroInt, 0},
        {kNCalls, Kind::Int, 1},
        {kIAXReregisterPeriod, Kind::Int, 300},
        {kIAXRegisterTimeout, Kind::Int, 310},
        {kAudioSamplerate, Kind::Int, 16000},
        {kUseJitterbuffer, Kind::Int, 0},
        {kEnableNativeWindowMgr, Kind::NonZeroInt, 1},
        {kProxyAutodetect, Kind::Bool, true},
        {kProxyHost, Kind::Text, QString()},
        {kProxyPort, Kind::Int, 0},
        {kPasswordStoringEnabled, Kind::NonZeroInt, 1},
        {kAutoLoginOnAppStart, Kind::NonZeroInt, 1},
        {kInputDevice, Kind::Text, QString()},
        {kOutputDevice, Kind::Text, QString()},
        {kRingDevice, Kind::Text, QString()},
        {kRingOnSpeaker, Kind::Bool, 0},
        {kAGC, Kind::Bool, 0},
        {kAAGC, Kind::Bool, 0},
        {kCN, Kind::Bool, 1},
        {kNoiseReduce, Kind::Bool, 0},
        {kEchoCancel, Kind::Bool, 1},
        {kStickyToleranceX, Kind::Int, -1},
        {kStickyToleranceY, Kind::Int, -1},
        {kAllowuLaw, Kind::Bool, 0},
        {kAllowaLaw, Kind::Bool, 0},
        {kAllowGSM, Kind::Bool, 0},
        {kAllowSpeex, Kind::Bool, 1},
        {kAllowiLBC, Kind::Bool, 0},
        {kPreferredCodec, Kind::Int, 512},
        {kSPXTune, Kind::Bool, 1},
        {kSPXEnhance, Kind::Bool, 1},
        {kSPXQuality, Kind::Double, 3.0},
        {kSPXBitrate, Kind::Int, 22000},
        {kSPXABR, Kind::Int, 20000},
        {kSPXVBR, Kind::Bool, 1},
        {kSPXComplexity, Kind::Int, 3},
        {kGuiIsVisible, Kind::Bool, true},
        {kGuiWindowPosX, Kind::Int, QVariant()},
        {kGuiWindowPosY, Kind::Int, QVariant()},
        {kGuiWindowWidth, Kind::Int, -1},
        {kGuiWindowHeight, Kind::Int, -1},
        {kGuiChatWindowPosX, Kind::Int, -1},
        {kGuiChatWindowPosY, Kind::Int, -1},
        {kGuiChatWindowWidth, Kind::Int, -1},
        {kGuiChatWindowHeight, Kind::Int, -1},
        {kAccountUsername, Kind::Text, QString()},
        // The empty text (not a null one) is what the account code's null test expects.
        {kAccountPassword, Kind::Text, QString(QLatin1String(""))},
        {kAccountHost, Kind::Text, QString(QLatin1String(""))},
        {kAccountPasswordRefused, Kind::Bool, false},
        {kUpdateUrl, Kind::Text, QString()},
        {kCallServer, Kind::Text, QString(QLatin1String(kDefaultCallServer))},
        {kRegistrationServer, Kind::Text, QString()},
        {kChatServer, Kind::Text, QString(QLatin1String(kDefaultChatServer))},
        {kChatPort, Kind::Int, 5222},
        {kChatDomain, Kind::Text, QString()},
        {kChatCAFile, Kind::Text, QString()},
    };
    return keys;
}

namespace {
// Removes one slash at most, so "/Prefs/AGC" and "Prefs/AGC" compare equal.
QString Normalised(const QString& key) { return key.startsWith(QLatin1Char('/')) ? key.mid(1) : key; }
}  // namespace

// Scans the table in order and compares both names without their leading slash; upper and lower
// case count as different.
const KeyInfo* FindKey(const QString& key) {
    const QString wanted = Normalised(key);
    for (const KeyInfo& info : MainStoreKeys()) {
        if (Normalised(QLatin1String(info.key)) == wanted) return &info;
    }
    return nullptr;
}

QVariant Read(QSettings& store, const char* key) {
    const KeyInfo* info = FindKey(QLatin1String(key));
    // The default applies only when the key is absent. A stored empty text is returned as it is,
    // and an unknown key that is absent gives an invalid QVariant.
    return store.value(QLatin1String(key), info ? info->defaultValue : QVariant());
}

bool ReadBool(QSettings& store, const char* key) {
    const KeyInfo* info = FindKey(QLatin1String(key));
    QVariant v = Read(store, key);
    // The kind matters for text values: a stored "true" is true for a Bool key, but toInt makes it
    // 0 and so false for a NonZeroInt key.
    if (info && info->kind == Kind::NonZeroInt) return v.toInt() != 0;
    return v.toBool();
}

// A stored text that is not a number gives 0 and not the table's default: a chat port of "abc"
// reads as 0, not 5222.
int ReadInt(QSettings& store, const char* key) { return Read(store, key).toInt(); }

QString ReadText(QSettings& store, const char* key) {
    // An invalid value, from an absent key that has no default, becomes a null text.
    QVariant v = Read(store, key);
    // A text default stays a text (empty, not null) when the key is absent.
    return v.isValid() ? v.toString() : QString();
}

double ReadDouble(QSettings& store, const char* key) { return Read(store, key).toDouble(); }

// Returns the key rather than the server, so that a caller can also name the setting. A
// registration server of blanks only counts as not set, because the text is trimmed before the
// test.
const char* RegistrationServerKey(QSettings& store) {
    return ReadText(store, kRegistrationServer).trimmed().isEmpty() ? kCallServer : kRegistrationServer;
}

// With neither server stored this gives "iax.zorvelin.net", the call server's default. A call
// server stored as an empty text gives an empty result, since the default does not replace a
// stored value.
QString RegistrationServer(QSettings& store) { return ReadText(store, RegistrationServerKey(store)).trimmed(); }

}  // namespace SettingsKeys
