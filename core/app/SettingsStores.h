// The three settings stores and the user's profile directory:
//  - "appBoot.conf" beside the program: portable install or not;
//  - the main store: "Zorvelin.conf" beside the program in a portable install,
//    else the native per-user store of "Zorvelin"/"Zorvelin"
//    (on Linux ~/.config/Zorvelin/Zorvelin.conf, following XDG_CONFIG_HOME);
//  - "AppRegistry.conf", the pages' own values, one store for the whole run
//    guarded by a non-recursive mutex.
// The application object owns one SettingsStores and hands its operations on.
// Files that hold account or page data are kept at mode 0600, the profile
// directory is created 0700.
#pragma once

#include <QDir>
#include <QMutex>
#include <QSettings>
#include <QString>

class SettingsStores {
public:
    // programDir: the program's directory (absolute); the portable install's
    // files and "appBoot.conf" live there.
    explicit SettingsStores(const QString& programDir);
    ~SettingsStores();
    SettingsStores(const SettingsStores&) = delete;
    SettingsStores& operator=(const SettingsStores&) = delete;

    // Reads "appBoot.conf" beside the program and remembers the install kind.
    // Raises MyException when the file has no "IsPortableInstall".
    void ReadBootConfig();
    // The value of "IsPortableInstall" in the INI file at path.
    static bool ReadIsPortableInstall(const QString& path);
    bool IsPortable() const { return mPortable; }
    void SetPortable(bool portable) { mPortable = portable; }
    const QString& ProgramDir() const { return mProgramDir; }

    // A new main store object; the caller closes it with CloseSettings.
    QSettings* OpenSettings();
    // Drops from the INI file at path the values QSettings would decode as
    // binary data ("@Variant(...)", "@DateTime(...)"). The program never
    // writes them, and the decoder trusts the counts inside them: a damaged
    // or hostile one makes it reserve any amount of memory. The rest of the
    // file is kept; a file unchanged since its last check is not read again.
    static void DropBinaryValues(const QString& path);
    // Syncs and deletes the store, and sets the caller's pointer to null.
    static void CloseSettings(QSettings*& store);
    // The file behind the main store.
    QString MainStorePath() const;

    // Determines and, when missing, creates the profile directory. Raises
    // DerivedException<MyException> when it cannot.
    void SetAppProfileRootDir();
    const QDir& AppDataDir() const { return mAppDataDir; }

    // Creates the page registry store (once, at initialisation). Raises
    // MyException "Init: Error opening application registry".
    QSettings* OpenAppRegistry();
    QString AppRegistryPath() const;
    // Locks the registry's mutex and returns the store; the mutex is not
    // recursive, so a holder calls neither operation again.
    QSettings* LockAppRegistry();
    // Sets the caller's pointer to null, then unlocks.
    void UnlockAppRegistry(QSettings*& store);
    // Syncs and deletes the registry store (shut-down).
    void CloseAppRegistry();

    // "/Prefs/PasswordStoringEnabled" (default 1) is non-zero.
    bool IsPasswordStoringEnabled();
    // Qt's application proxy from "/Prefs/ProxyAutodetect" and the proxy keys.
    void ApplyProxySettings();
    // Stores the device names and the ring-on-speaker flag; raises MyException
    // "SaveAudioSettings: Error saving audio settings" when the store cannot be
    // written.
    void SaveAudioSettings(const QString& input, const QString& output, const QString& ring,
                           bool ringOnSpeaker);

    // The account password of the store, decoded. A value of the older plain
    // form is replaced by the protected form at once; when it cannot be
    // protected it is removed from the store (the password is still returned
    // for this run). Raises MyException when a protected value cannot be read.
    static QString LoadStoredPassword(QSettings& store);
    // Writes the protected form of password (empty stays empty). Raises
    // MyException and leaves the stored value unchanged when the password
    // cannot be protected.
    static void SaveStoredPassword(QSettings& store, const QString& password);

private:
    QString mProgramDir;
    bool mPortable = false;
    QDir mAppDataDir;
    bool mHaveAppDataDir = false;  // QDir has no empty path: "." until set
    QSettings* mAppRegistry = nullptr;
    QMutex mAppRegistryMutex;
};
