/*
 * Answers the page object's requests by passing them to the application object, the main frame or
 * the frame's main window. Account, login and settings calls go through App(), which throws when
 * there is no application, while call control and window visibility go through mFrame. Stored
 * choices are read and written on a QSettings opened for the one operation and given back with
 * CloseSettings. The audio calls also translate between the engine's device ids and the list
 * positions a page works with.
 */
#include "ui/windows/AppJsApi.h"

#include "core/app/ChildProcess.h"
#include "core/app/MessageBox.h"
#include "core/app/MyException.h"
#include "core/app/SettingsKeys.h"
#include "core/app/SoftphoneApp.h"
#include "ui/windows/MainWindow.h"
#include "ui/windows/MyFrame.h"

#include "engine/client/voip.h"

#include <QSettings>
#include <QStandardPaths>
#include <QUrl>

namespace {
// Turns a missing application into a MyException, so the methods below can use the reference
// without a null test of their own.
SoftphoneApp& App() {
    if (!gApp) throw MyException("The application is not running");
    return *gApp;
}

// The desktop's opener of links, as the platform's own lookup finds it:
// xdg-open, the user's named browser, a browser known by name.
QString LinkOpener() {
    // The order is the preference, since the first name that resolves to an executable wins. With
    // BROWSER=firefox and no xdg-open installed, firefox is tried before google-chrome.
    QStringList names{QStringLiteral("xdg-open")};
    for (const char* variable : {"DEFAULT_BROWSER", "BROWSER"}) {
        const QString named = QString::fromLocal8Bit(qgetenv(variable));
        if (!named.isEmpty()) names << named;
    }
    names << QStringLiteral("google-chrome") << QStringLiteral("firefox") << QStringLiteral("mozilla")
          << QStringLiteral("opera");
    for (const QString& name : names) {
        const QString found = QStandardPaths::findExecutable(name);
        if (!found.isEmpty()) return found;
    }
    // An empty result means that no candidate was found; OpenExternalUrl reports it as false.
    return QString();
}
}  // namespace

// Yields a piece to append to a query that already has a first parameter, hence the leading "&".
// The name is percent-encoded so it cannot start a parameter of its own: "a&b" gives
// "&user=a%26b&version=...". Without an account the result is empty, version included.
QString AppJsApi::GetUserAuthString() {
    const UserAccount& a = App().Account();
    if (a.IsEmpty()) return QString();
    return QStringLiteral("&user=") + QString::fromLatin1(QUrl::toPercentEncoding(a.userName)) +
           QStringLiteral("&version=") + QLatin1String(SoftphoneApp::kVersion);
}

// canonicalPath resolves symbolic links and gives an empty string when the folder does not exist.
QString AppJsApi::GetUserProfileDir() { return App().AppDataDir().canonicalPath(); }
bool AppJsApi::IsChatOnline() { return App().IsChatOnline(); }
bool AppJsApi::IsVoipOnline() { return App().IsIaxOnline(); }
bool AppJsApi::IsAppVisible() { return mFrame->IsAppVisible(); }
bool AppJsApi::IsPortableInstall() { return App().Stores().IsPortable(); }
bool AppJsApi::IsLoggedIn() { return App().IsLoggedIn(); }

bool AppJsApi::HasAnsweredCall() { return mFrame->Main()->HasAnsweredCall(); }
// On false rtt is left as the caller had it, so the caller must look at the result first.
bool AppJsApi::GetNetstatRtt(int& rtt) {
    voip_event_kind_netstat netstat{};
    if (!App().GetNetstat(netstat)) return false;
    rtt = netstat.rtt;
    return true;
}
void AppJsApi::Dial(const QString& number, const QString& name) { mFrame->Main()->Dial(number, name); }
void AppJsApi::Redial() { mFrame->Main()->Redial(); }
void AppJsApi::Hangup() { mFrame->Main()->Hangup(); }
bool AppJsApi::AnswerRingingCall() { return mFrame->Main()->AnswerRingingCall(); }
bool AppJsApi::SendDtmf(const QString& digits) { return mFrame->Main()->SendDtmf(digits); }
bool AppJsApi::ExecuteConsoleCommand(const QString& command) { return mFrame->Main()->ExecuteInternalCommand(command); }
void AppJsApi::ShowApp() { mFrame->ShowApp(); }
void AppJsApi::HideApp() { mFrame->HideApp(); }
// Not through the desktop services, whose opener would inherit every
// descriptor the program has open: the engine's socket among them.
bool AppJsApi::OpenExternalUrl(const QUrl& url) {
    // The URL travels as one argument of the process, not through a shell line. toEncoded leaves
    // only ASCII, so the Latin-1 conversion loses nothing.
    const QString opener = LinkOpener();
    return !opener.isEmpty() &&
           childprocess::StartDetached(opener, {QString::fromLatin1(url.toEncoded())}, nullptr);
}
void AppJsApi::ShowCriticalMessage(const QString& title, const QString& text) { ShowCriticalBox(title, text); }

bool AppJsApi::LogIn() { return App().LogIn(); }
// The same call as in ClearUserAccount apart from the flag: false here for a plain log-out, true
// there to clear the account.
void AppJsApi::LogOut() { App().LogOut(false); }
bool AppJsApi::HasAccount() { return App().HasUserAccount(); }
QString AppJsApi::AccountUserName() { return App().Account().userName; }
// For the program's own comparisons (changePassword); never handed to a page.
QString AppJsApi::AccountPassword() { return App().Account().password; }
void AppJsApi::SetUserAccount(const QString& user, const QString& password) { App().SetUserAccount(user, password); }
void AppJsApi::ChangePassword(const QString& newPassword) { App().ChangePassword(newPassword); }
void AppJsApi::ClearUserAccount() { App().LogOut(true); }

bool AppJsApi::GetAutoLoginOnAppStart() {
    QSettings* s = App().OpenSettings();
    // The value is copied out before the store is closed; s must not be used after CloseSettings.
    const bool v = SettingsKeys::ReadBool(*s, SettingsKeys::kAutoLoginOnAppStart);
    SoftphoneApp::CloseSettings(s);
    return v;
}

// Turning the option on may also turn password storing on, while turning it off leaves the storing
// choice as it is.
void AppJsApi::SetAutoLoginOnAppStart(bool enable) {
    const bool storing = App().IsPasswordStoringEnabled();
    QSettings* s = App().OpenSettings();
    try {
        // Logging in at start needs the password: storing comes back on with
        // it. A keyring that refuses the password costs only the password;
        // the choice is kept, and the page reads back whether it was stored.
        if (enable && !storing) {
            // This comes before both setValue calls: if it throws, neither flag has been changed,
            // and the catch below still closes the store.
            App().StorePasswordOrKeepForRun(*s, App().Account().password);
            s->setValue(QLatin1String(SettingsKeys::kPasswordStoringEnabled), 1);
        }
        s->setValue(QLatin1String(SettingsKeys::kAutoLoginOnAppStart), enable ? 1 : 0);
    } catch (...) {
        SoftphoneApp::CloseSettings(s);
        throw;
    }
    SoftphoneApp::CloseSettings(s);
}

bool AppJsApi::IsPasswordStoringEnabled() { return App().IsPasswordStoringEnabled(); }

bool AppJsApi::IsAccountPasswordStored() { return App().IsAccountPasswordStored(); }
bool AppJsApi::IsAccountPasswordRefused() { return App().IsAccountPasswordRefused(); }

// The argument is the reverse of the stored flag: true writes kPasswordStoringEnabled as 0. It
// keeps the counterpart of the rule in SetAutoLoginOnAppStart, so automatic log-in is not left on
// without password storing.
void AppJsApi::DisablePasswordStoring(bool disabled) {
    QSettings* s = App().OpenSettings();
    try {
        if (disabled) {
            // No password kept means none to log in with at start either.
            s->setValue(QLatin1String(SettingsKeys::kAutoLoginOnAppStart), 0);
            // Overwrites the stored value with an empty one; the account object in memory is not
            // touched here, so the current run keeps its password.
            s->setValue(QLatin1String(SettingsKeys::kAccountPassword), QString(QLatin1String("")));
        } else {
            // Refused or not, storing is what the user asked for.
            App().StorePasswordOrKeepForRun(*s, App().Account().password);
        }
        // Written last, so an exception from storing the password leaves the old flag in place.
        s->setValue(QLatin1String(SettingsKeys::kPasswordStoringEnabled), disabled ? 0 : 1);
    } catch (...) {
        SoftphoneApp::CloseSettings(s);
        throw;
    }
    SoftphoneApp::CloseSettings(s);
}

// Builds the list in the engine's order and turns the three selections from device ids into
// indexes of that list.
JsAudioDeviceList AppJsApi::GetAudioDevices() {
    JsAudioDeviceList list;
    voip_audio_device_entry* entries = nullptr;
    int count = 0;
    // Fills the three selected fields with device ids at first; they become positions only further
    // down.
    voip_audio_devices_list(&entries, &count, &list.selectedInput, &list.selectedOutput, &list.selectedRing);
    // The engine selects by device id; the page counts positions in the list.
    auto position = [&](int& id) {
        // With device ids 4, 7, 9 a selected 7 becomes 1, and an id that is not listed becomes -1.
        // There is no break, so if an id occurred twice the later position would count.
        int found = -1;
        for (int i = 0; entries && i < count; ++i)
            if (entries[i].device_id == id) found = i;
        id = found;
    };
    position(list.selectedInput);
    position(list.selectedOutput);
    position(list.selectedRing);
    // Every entry is appended, a nameless one with an empty name: skipping one would shift the
    // positions worked out above.
    for (int i = 0; entries && i < count; ++i)
        list.devices.append({QString::fromLatin1(entries[i].name ? entries[i].name : ""), entries[i].capabilities});
    return list;
}

void AppJsApi::SetAudioDevices(const QString& input, const QString& output, const QString& ring) {
    // The choice is applied to the application first and saved after it, so an exception while
    // applying keeps it from being saved.
    App().SetAudioDevices(input, output, ring);
    App().SaveAudioSettings();
}

bool AppJsApi::GetProxyAutodetect() {
    QSettings* s = App().OpenSettings();
    const bool v = SettingsKeys::ReadBool(*s, SettingsKeys::kProxyAutodetect);
    SoftphoneApp::CloseSettings(s);
    return v;
}

void AppJsApi::SetProxySettings(bool autodetect, const QString& host, int port) {
    QSettings* s = App().OpenSettings();
    s->setValue(QLatin1String(SettingsKeys::kProxyAutodetect), autodetect);
    // With autodetection on, the host and port stored earlier stay untouched and are there again
    // when it is switched off.
    if (!autodetect) {
        s->setValue(QLatin1String(SettingsKeys::kProxyHost), host);
        s->setValue(QLatin1String(SettingsKeys::kProxyPort), port);
    }
    SoftphoneApp::CloseSettings(s);
    // Called only after the new values are written and the store is closed.
    App().ApplyProxySettings();
}

void AppJsApi::SetStartAtBoot(bool enable) { App().SetStartAtBoot(enable); }
bool AppJsApi::GetStartAtBoot() { return App().GetStartAtBoot(); }
QSettings* AppJsApi::LockAppRegistry() { return App().LockAppRegistry(); }
void AppJsApi::UnlockAppRegistry(QSettings*& store) { App().UnlockAppRegistry(store); }
SqliteDbRef AppJsApi::GetXmlCacheDb() { return App().Databases().GetSqliteXmlCacheDbHandle(); }
