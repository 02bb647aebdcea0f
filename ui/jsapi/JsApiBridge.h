// The native side of one window's `softphone` objects. It is added to each
// frame under a temporary name, captured by the script shim (JsApiShim) and
// removed from the window object before any page script runs; the page only
// ever sees the shim's functions.
// Every method returns [failed, value]: on failure value is the text the shim
// throws as an Error. Argument tests and conversions happened in the shim.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantList>

class BrowserWindowBase;

class JsApiBridge : public QObject {
    Q_OBJECT
public:
    explicit JsApiBridge(BrowserWindowBase* window);

public slots:
    // Always present.
    QVariantList startDragging();
    QVariantList getUserAuthString();
    QVariantList getUserProfileDir();
    QVariantList getUserPresence(const QString& user);
    QVariantList setChatKeepaliveMode(int mode, int interval, int timeout);
    QVariantList setPresence(int code, const QString& message);
    QVariantList isChatOnline();
    QVariantList isVoipOnline();
    QVariantList setNotificationFlags(int flags);
    QVariantList getNotificationFlags();
    QVariantList getLinkQualityRating();
    QVariantList startResizing(int horizontal, int vertical);
    QVariantList windowGetSizeX();
    QVariantList windowSetSizeY();
    QVariantList windowSetSize(int width, int height);
    QVariantList windowGetPosX();
    QVariantList windowGetPosY();
    QVariantList windowSetPos(int x, int y);
    QVariantList windowMinimize();
    QVariantList windowClose();
    QVariantList windowRaise();
    QVariantList windowSetAlwaysOnTop(int mode);
    QVariantList windowIsAlwaysOnTop();
    QVariantList appIsVisible();
    QVariantList appSetVisible(bool visible);
    QVariantList dial(const QString& number, const QString& name);
    QVariantList redial();
    QVariantList hangup();
    QVariantList answerRingingCall();
    QVariantList openUrlInExternalBrowser(const QString& url);
    QVariantList chatOpenMsgWindow(const QString& user);
    // kind: 0 string, 1 number, 2 boolean, 3 null.
    QVariantList log(int kind, const QString& text, double number, bool boolean, int flags,
                     bool hasFlags);
    QVariantList executeInternalCommand(const QString& command);
    QVariantList sendDtmf(const QString& digits);
    QVariantList openUrlInAnotherWindow();
    QVariantList getVersionString();
    QVariantList getMouseScreenPos();
    QVariantList logIn();
    QVariantList logOut();
    QVariantList isLoggedIn();
    QVariantList setAutoLoginOnAppStart(bool enable);
    QVariantList getAutoLoginOnAppStart();
    QVariantList windowExists(const QString& name);
    QVariantList isPasswordStoringEnabled();
    QVariantList disablePasswordStoring(bool disabled);
    QVariantList isPortableInstall();
    QVariantList openSystemAudioSettings();
    QVariantList getOsVersion();
    QVariantList getBasePath();
    // 0x01
    QVariantList setUserAccount(const QString& user, const QString& password);
    QVariantList getCurrentLogin();
    QVariantList getAudioDevices();
    QVariantList setAudioDevices(const QString& input, const QString& output, const QString& ring);
    QVariantList getProxySettings();
    QVariantList setProxySettings(bool autodetect, const QString& host, int port);
    QVariantList changePassword(const QString& oldPassword, const QString& newPassword);
    QVariantList setStartAtBoot(bool enable);
    QVariantList getStartAtBoot();
    QVariantList clearUserAccount();
    // 0x02, 0x04
    QVariantList createWindow(int mask, const QString& html, int width, int height, int x, int y,
                              int options, const QString& name);
    QVariantList executeJsInWindow(const QString& windowName, const QString& framePath,
                                   const QString& code);
    // 0x08
    QVariantList registryReadInt(const QString& key, const QString& var, bool hasDefault,
                                 int defaultValue);
    QVariantList registryReadBool(const QString& key, const QString& var, bool hasDefault,
                                  bool defaultValue);
    QVariantList registryReadDouble(const QString& key, const QString& var, bool hasDefault,
                                    double defaultValue);
    QVariantList registryReadString(const QString& key, const QString& var, bool hasDefault,
                                    const QString& defaultValue);
    QVariantList registryWriteInt(const QString& key, const QString& var, int value);
    QVariantList registryWriteBool(const QString& key, const QString& var, bool value);
    QVariantList registryWriteDouble(const QString& key, const QString& var, double value);
    QVariantList registryWriteString(const QString& key, const QString& var, const QString& value);
    QVariantList registryFlush();
    QVariantList guiPluginXmlDeleteNode(const QString& label);
    // 0x10
    QVariantList cacheGetItem(const QString& name);
    QVariantList cacheGetItemVersion(const QString& name);
    QVariantList cacheUpdateItem(const QString& name, int version, const QString& data);
    // A subclass's own methods.
    QVariantList extra(const QString& name, const QVariantList& args);

private:
    QPointer<BrowserWindowBase> mWindow;
};

// The version text of this build.
extern const char* const kSoftphoneVersionString;
// The remembered start of the page log's timing (wall-clock milliseconds).
extern double JsLogStartTime;
