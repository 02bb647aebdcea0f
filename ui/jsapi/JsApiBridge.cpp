/*
 * Turns calls from a page's script into calls on the installed application object or on the window
 * that holds the page, and packs the outcome into a two-element list: an error flag, then a value
 * or an error text. Bodies that reach the application run in Guard or in try blocks of their own,
 * so an exception becomes an error reply. SetJsApiApplication has to run first; until then App()
 * raises, and a call that needs the application answers with that error. Replies with named fields
 * are lists of name, value, read-only triples. State kept between calls is small: the application
 * pointer and the start time of the page's log timer.
 */
#include "ui/jsapi/JsApiBridge.h"

#include "core/app/MyException.h"
#include "core/app/OsInfo.h"
#include "core/services/FileUtils.h"
#include "core/services/Logger.h"
#include "core/services/CacheDatabase.h"
#include "core/services/PluginXmlFile.h"
#include "ui/browser/UiPaths.h"
#include "ui/jsapi/BrowserWindowBase.h"
#include "ui/jsapi/IJsApiApplication.h"

#include <QCursor>
#include <QDateTime>
#include <QDir>
#include <QNetworkProxy>
#include <QSettings>
#include <QWebFrame>
#include <QWebPage>


#include <cmath>
#include <exception>
#include <functional>

const char* const kSoftphoneVersionString = "4.0.1119";
// Set by a log() call with the start flag and subtracted by a later one with the stop flag. There
// is one value for all windows, so a second start, even from another page, replaces the first.
double JsLogStartTime = 0;

namespace {

// Not owned: nothing here deletes it. It is null until SetJsApiApplication installs an object, so
// methods reach it through App(), which tests it.
IJsApiApplication* gJsApiApp = nullptr;

const LogCode kAppInfo = MakeLogCode(LogLevelInfo, LogChannelApp);
const LogCode kAppDebug = MakeLogCode(LogLevelDebug, LogChannelApp);
const LogCode kAppWarn = MakeLogCode(LogLevelWarning, LogChannelApp);
const LogCode kAppError = MakeLogCode(LogLevelError, LogChannelApp);

// The first element is the error flag, so false means success: Ok(5) gives [false, 5] and
// Fail("x") gives [true, "x"]. Without an argument the value is an invalid QVariant, which stands
// for "no result". A list passed as the value stays nested as one element.
QVariantList Ok(const QVariant& value = QVariant()) { return QVariantList{false, value}; }
QVariantList Fail(const QString& text) { return QVariantList{true, text}; }

// Raises instead of returning null, so callers can use the reference untested. Call it inside
// Guard or a try block, since the exception must not leave the bridge method.
IJsApiApplication& App() {
    if (!gJsApiApp) throw MyException("JS API: the application is not available");
    return *gJsApiApp;
}

// Runs a method body; no exception may unwind into the web engine.
QVariantList Guard(const std::function<QVariantList()>& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        // The exception's text is read as UTF-8, so a message raised elsewhere should be in that
        // encoding to reach the page intact.
        return Fail(QString::fromUtf8(e.what()));
    } catch (...) {
        return Fail(QStringLiteral("JS API: unknown error"));
    }
}

// One field of an object reply: Prop("x", 5) gives ["x", 5, true]. The order of the three elements
// is part of the contract with whoever unpacks the reply.
QVariantList Prop(const char* name, const QVariant& value, bool readOnly = true) {
    return QVariantList{QString::fromLatin1(name), value, readOnly};
}

// Indexed directly by presence code, 0 to 7, so the order is fixed and getUserPresence must test
// the range first. The two entries marked as not supported, 0 and 5, are the codes that
// setPresence refuses.
const char* const kPresenceDesc[] = {"'Unknown' not supported", "Offline", "Online", "Away",
                                     "Extended Away", "'Invisible' Not Supported",
                                     "Free for Chat", "Do Not Disturb"};

// Shared by both cache getters so that their replies have the same shape. Unlike the other object
// replies here, these fields are marked writable.
QVariantList CacheItemProps(const CacheItem& item) {
    return QVariantList{Prop("name", item.name, false), Prop("version", item.version, false),
                        Prop("age", item.age, false), Prop("data", item.data, false)};
}

// The URL schemes a page may hand to the desktop: web pages and mail, never
// local files or programs.
bool ExternalSchemeAllowed(const QUrl& url) {
    const QString s = url.scheme().toLower();
    return url.isValid() &&
           (s == QLatin1String("http") || s == QLatin1String("https") || s == QLatin1String("mailto"));
}

}  // namespace

// Replaces the pointer without deleting the earlier object. Passing null uninstalls it, after
// which App() raises again; the application object should do so before it is destroyed.
void SetJsApiApplication(IJsApiApplication* app) { gJsApiApp = app; }
IJsApiApplication* GetJsApiApplication() { return gJsApiApp; }

// The window becomes the QObject parent, so Qt deletes the bridge together with it.
JsApiBridge::JsApiBridge(BrowserWindowBase* window) : QObject(window), mWindow(window) {}

// Returns from the enclosing lambda, so it belongs at the start of a Guard body, before the first
// use of mWindow.
#define W_OR_FAIL(text) \
    if (!mWindow) return Fail(QStringLiteral(text))

// The window's optional resize or move interface, or the page's error without it.
#define IFACE_OR_FAIL(var, getter, text) \
    auto* var = mWindow->getter();       \
    if (!var) return Fail(QStringLiteral(text))

QVariantList JsApiBridge::startDragging() {
    return Guard([&] {
        W_OR_FAIL("startDragging: could not find associated native window with this js context");
        if (!mWindow->StartDragging())
            return Fail(QStringLiteral("JS API: startDragging: Could not start dragging, "
                                       "EmbeddedBrowser::StartDragging returned false"));
        return Ok();
    });
}

QVariantList JsApiBridge::getUserAuthString() {
    return Guard([&] { return Ok(App().GetUserAuthString()); });
}

QVariantList JsApiBridge::getUserProfileDir() {
    return Guard([&] {
        QString dir = App().GetUserProfileDir();
        dir.replace('\\', '/');
        return Ok(QStringLiteral("file://") + dir);
    });
}

QVariantList JsApiBridge::getUserPresence(const QString& user) {
    return Guard([&] {
        IJsApiApplication& app = App();
        // Stays -1 when chat is offline or has no client. The page then gets a normal reply with
        // code -1, an empty status and the description "ERROR", not an error.
        int code = -1;
        QString status;
        if (app.IsChatOnline() && app.HasChatClient()) {
            try {
                // A failed lookup is caught here rather than in Guard because the page is to see
                // this method's own text with the user's name, not the text of the exception.
                app.GetUserPresence(user, code, status);
            } catch (...) {
                return Fail(QString::asprintf("%s: error getting presence for user %s",
                                              "getUserPresence", user.toLatin1().constData()));
            }
        }
        // The range test protects the table lookup: 3 gives "Away", -1 is the "not known" case
        // from above, and a code such as 8 ends in an error reply.
        QString desc;
        if (code == -1)
            desc = QStringLiteral("ERROR");
        else if (code >= 0 && code <= 7)
            desc = QString::fromLatin1(kPresenceDesc[code]);
        else
            return Fail(QString::asprintf("%s: presence %d out of range for user %s",
                                          "getUserPresence", code, user.toLatin1().constData()));
        return Ok(QVariantList{Prop("presenceCode", code), Prop("statusMessage", status),
                               Prop("presenceDesc", desc)});
    });
}

QVariantList JsApiBridge::setChatKeepaliveMode(int mode, int interval, int timeout) {
    return Guard([&] {
        App().SetChatKeepalive(mode, interval, timeout);
        return Ok();
    });
}

QVariantList JsApiBridge::setPresence(int code, const QString& message) {
    return Guard([&] {
        IJsApiApplication& app = App();
        // Tested before the code is checked, so during a connection attempt the page sees this
        // text even for a code that would be refused anyway.
        if (app.IsChatConnecting())
            return Fail(QStringLiteral(
                "JsExport_setPresence: Chat is currently connecting, cannot set presence"));
        // Unknown (0), invisible (5) and codes outside the table cannot be
        // sent; stored, they would stop every later chat log-in.
        if (code < 1 || code > 7 || code == 5)
            return Fail(QString::asprintf(
                "setPresence: Error setting presence: unsupported presence code %d", code));
        // Caught here to put the method's name before the application's text; exceptions that are
        // not std::exception still go on to Guard.
        try {
            app.SetPresence(code, message);
        } catch (const std::exception& e) {
            return Fail(QString::asprintf("setPresence: Error setting presence: %s", e.what()));
        }
        return Ok();
    });
}

QVariantList JsApiBridge::isChatOnline() {
    return Guard([&] { return Ok(App().IsChatOnline()); });
}
QVariantList JsApiBridge::isVoipOnline() {
    return Guard([&] { return Ok(App().IsVoipOnline()); });
}

QVariantList JsApiBridge::setNotificationFlags(int flags) {
    return Guard([&] {
        W_OR_FAIL(
            "setNotificationFlags: Could not find an associated window object with this js context");
        mWindow->SetNotificationFlags(flags);
        return Ok();
    });
}

QVariantList JsApiBridge::getNotificationFlags() {
    return Guard([&] {
        W_OR_FAIL(
            "getNotificationFlags: Could not find an associated window object with this js context");
        return Ok(mWindow->GetNotificationFlags());
    });
}

QVariantList JsApiBridge::getLinkQualityRating() {
    return Guard([&] {
        IJsApiApplication& app = App();
        int rtt = 0;
        // -1 tells the page that there is nothing to rate, as distinct from 0, the worst rating.
        // Without an answered call the statistics are not asked for at all.
        if (!app.HasAnsweredCall() || !app.GetNetstatRtt(rtt)) return Ok(-1);
        // Maps the round-trip time linearly to 0..100, with a shorter time rated higher. A time of
        // 200 gives 200 / 3.35 = 59.7, cut to 59; 50 gives 104.4, limited to 100; 500 gives a
        // negative number, raised to 0.
        double q = std::trunc((400.0 - rtt) / 3.35);
        if (q < 0) q = 0;
        if (q > 100) q = 100;
        return Ok(static_cast<int>(q));
    });
}

QVariantList JsApiBridge::startResizing(int horizontal, int vertical) {
    return Guard([&] {
        W_OR_FAIL("startResizing: Could not get native window object from JS object");
        Logger::Instance().Log(kAppDebug, "startResize() called");
        mWindow->StartResizing(horizontal, vertical);
        return Ok();
    });
}

QVariantList JsApiBridge::windowGetSizeX() {
    return Guard([&] {
        W_OR_FAIL("windowGetSizeX: Could not get associated native window object");
        IFACE_OR_FAIL(r, GetResizable, "windowGetSizeX: No IResizable interface set for window");
        return Ok(r->GetSize().width());
    });
}

// Only reads: it answers the current height, as windowGetSizeX does for the width. The size is
// changed through windowSetSize.
QVariantList JsApiBridge::windowSetSizeY() {
    return Guard([&] {
        W_OR_FAIL("windowSetSizeY: Could not get associated native window object");
        IFACE_OR_FAIL(r, GetResizable, "windowSetSizeY: No IResizable interface set for window");
        return Ok(r->GetSize().height());
    });
}

QVariantList JsApiBridge::windowSetSize(int width, int height) {
    return Guard([&] {
        W_OR_FAIL("windowSetSize: Could not get associated native window object");
        IFACE_OR_FAIL(r, GetResizable, "windowSetSize: No IResizable interface set for window");
        // -1 keeps a dimension as it is, which is why the current size is read first. For a window
        // of 800 x 600, the call (-1, 500) resizes to 800 x 500.
        const QSize now = r->GetSize();
        r->Resize(width == -1 ? now.width() : width, height == -1 ? now.height() : height);
        return Ok();
    });
}

QVariantList JsApiBridge::windowGetPosX() {
    return Guard([&] {
        W_OR_FAIL("windowGetPosX: Could not get associated native window object");
        IFACE_OR_FAIL(m, GetMovable, "windowGetPosX: No IMOvable interface set for window");
        return Ok(m->GetPosition().x());
    });
}

QVariantList JsApiBridge::windowGetPosY() {
    return Guard([&] {
        W_OR_FAIL("windowGetPosY: Could not get associated native window object");
        IFACE_OR_FAIL(m, GetMovable, "windowGetPosY: No IMOvable interface set for window");
        return Ok(m->GetPosition().y());
    });
}

QVariantList JsApiBridge::windowSetPos(int x, int y) {
    return Guard([&] {
        W_OR_FAIL("windowSetPos: Could not get associated native window object");
        IFACE_OR_FAIL(m, GetMovable, "windowSetPos: No IMovable interface set for window");
        // Unlike in windowSetSize, -1 has no special meaning here: it is passed on as a
        // coordinate, since positions can be negative on a desktop with several screens.
        m->Move(x, y);
        return Ok();
    });
}

QVariantList JsApiBridge::windowMinimize() {
    return Guard([&] {
        W_OR_FAIL("windowMinimize: Could not get associated native window object");
        mWindow->MinimizeWindow();
        return Ok();
    });
}

QVariantList JsApiBridge::windowClose() {
    return Guard([&] {
        W_OR_FAIL("windowClose: Could not get associated native window object");
        mWindow->CloseWindow();
        return Ok();
    });
}

QVariantList JsApiBridge::windowRaise() {
    return Guard([&] {
        W_OR_FAIL("windowRaise: could not find associated native window with this js context");
        // The program is shown first because raise() only changes the stacking order and does not
        // make a hidden window visible. If ShowApp raises an exception, the window is not raised
        // either.
        App().ShowApp();
        mWindow->raise();
        return Ok();
    });
}

QVariantList JsApiBridge::windowSetAlwaysOnTop(int mode) {
    return Guard([&] {
        W_OR_FAIL("windowSetAlwaysOnTop: Could not get associated native window object");
        mWindow->SetAlwaysOnTop(mode);
        return Ok();
    });
}

QVariantList JsApiBridge::windowIsAlwaysOnTop() {
    return Guard([&] {
        W_OR_FAIL(
            "windowIsAlwaysOnTop: could not find associated native window with this js context");
        // The flag is read from the parent widget, the frame around this window, and not from the
        // window itself. Without a parent the answer is false.
        QWidget* frame = mWindow->parentWidget();
        return Ok(frame != nullptr && frame->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    });
}

QVariantList JsApiBridge::appIsVisible() {
    return Guard([&] { return Ok(App().IsAppVisible()); });
}

QVariantList JsApiBridge::appSetVisible(bool visible) {
    return Guard([&] {
        if (visible)
            App().ShowApp();
        else
            App().HideApp();
        return Ok();
    });
}

QVariantList JsApiBridge::dial(const QString& number, const QString& name) {
    return Guard([&] {
        App().Dial(number, name);
        return Ok();
    });
}

QVariantList JsApiBridge::redial() {
    return Guard([&] {
        App().Redial();
        return Ok();
    });
}

QVariantList JsApiBridge::hangup() {
    return Guard([&] {
        App().Hangup();
        return Ok();
    });
}

QVariantList JsApiBridge::answerRingingCall() {
    return Guard([&] { return Ok(App().AnswerRingingCall()); });
}

QVariantList JsApiBridge::openUrlInExternalBrowser(const QString& url) {
    return Guard([&] {
        const QUrl target(url);
        // The scheme is tested first and the && stops there, so a refused address never reaches
        // the desktop. The page gets the same text for a refused scheme and for a failed launch,
        // and the log line below is written only after a successful one.
        if (!ExternalSchemeAllowed(target) || !App().OpenExternalUrl(target))
            return Fail(QStringLiteral("openUrlInExternalBrowser: Could not launch external browser"));
        Logger::Instance().Log(kAppInfo,
                               "openUrlInExternalBrowser: Launching external browser for URL: %s",
                               LogSafeText(url).c_str());
        return Ok();
    });
}

QVariantList JsApiBridge::chatOpenMsgWindow(const QString& user) {
    return Guard([&] {
        if (!App().HasChatClient())
            return Fail(QStringLiteral("chatOpenMsgWindow: Chat is not logged in"));
        App().OpenChatWindow(user);
        return Ok();
    });
}

QVariantList JsApiBridge::log(int kind, const QString& text, double number, bool boolean,
                              int flags, bool hasFlags) {
    return Guard([&] {
        QString value;
        // kind tells which of the three value arguments counts: 0 the text, 1 the number, 2 the
        // boolean; any other kind is logged as "(null)". A number is written with six decimals, so
        // 1.5 becomes 1.500000.
        switch (kind) {
        case 0: value = text; break;
        case 1: value = QString::asprintf("%f", number); break;
        case 2: value = boolean ? QStringLiteral("(true)") : QStringLiteral("(false)"); break;
        default: value = QStringLiteral("(null)"); break;
        }
        uint32_t level = LogLevelInfo;
        // The low byte of flags is the log level, and 0 there means info, as do missing flags. The
        // bits 0x100 and 0x200 are timer marks: flags of 0x100 start the timer and log at info
        // level.
        if (hasFlags) {
            level = static_cast<uint32_t>(flags) & 0xFF;
            if (level == 0) level = LogLevelInfo;
            // Start wins when both timer bits are set. With a start at 1000 ms and a stop at 1250
            // ms, the second line begins with "[stop: 250]". A stop without an earlier start shows
            // the whole current time, because the start value is then still 0.
            if (flags & 0x100) {
                GetCurrentTimeMs(JsLogStartTime);
                value = QString::asprintf("[start: %.0f] ", JsLogStartTime) + value;
            } else if (flags & 0x200) {
                double now = 0;
                GetCurrentTimeMs(now);
                value = QString::asprintf("[stop: %.0f] ", now - JsLogStartTime) + value;
            }
        }
        // The page's text, which may hold what a peer or a server sent it.
        Logger::Instance().Log(MakeLogCode(level, LogChannelJavaScript), "JS LOG: %s",
                               LogSafeText(value).c_str());
        return Ok();
    });
}

QVariantList JsApiBridge::executeInternalCommand(const QString& command) {
    return Guard([&] {
        // An unknown command is not an error for the page: it gets a successful reply holding
        // false, and the text goes to the log. Errors raised while a known command runs still come
        // back through Guard.
        const bool done = App().ExecuteConsoleCommand(command);
        if (!done)
            Logger::Instance().Log(kAppInfo,
                                   "JAVASCRIPT: Expression '%s' not recognized as an internal command",
                                   LogSafeText(command).c_str());
        return Ok(done);
    });
}

QVariantList JsApiBridge::sendDtmf(const QString& digits) {
    return Guard([&] { return Ok(App().SendDtmf(digits)); });
}

QVariantList JsApiBridge::openUrlInAnotherWindow() {
    Logger::Instance().Log(kAppWarn,
                           "jsvascript API: openUrlInAnotherWindow: function not implemented yet");
    return Ok();
}

QVariantList JsApiBridge::getVersionString() {
    return Ok(QString::fromLatin1(kSoftphoneVersionString));
}

QVariantList JsApiBridge::getMouseScreenPos() {
    // These are coordinates of the whole screen, not of the window or the page. The application
    // object is not needed, so this works before it is installed.
    const QPoint p = QCursor::pos();
    return Ok(QVariantList{Prop("x", p.x()), Prop("y", p.y())});
}

QVariantList JsApiBridge::logIn() {
    return Guard([&] { return Ok(App().LogIn()); });
}

QVariantList JsApiBridge::logOut() {
    return Guard([&] {
        IJsApiApplication& app = App();
        // A failed log-out is reported as the value false and logged, so the page can test the
        // result without handling an error. A missing application is still an error, because App()
        // is called outside this try block.
        try {
            app.LogOut();
        } catch (const std::exception& e) {
            Logger::Instance().Log(kAppError, "LogOut: Error logging out: %s", e.what());
            return Ok(false);
        }
        return Ok(true);
    });
}

QVariantList JsApiBridge::isLoggedIn() {
    return Guard([&] { return Ok(App().IsLoggedIn()); });
}

QVariantList JsApiBridge::setAutoLoginOnAppStart(bool enable) {
    return Guard([&] {
        App().SetAutoLoginOnAppStart(enable);
        return Ok();
    });
}

QVariantList JsApiBridge::getAutoLoginOnAppStart() {
    return Guard([&] { return Ok(App().GetAutoLoginOnAppStart()); });
}

QVariantList JsApiBridge::windowExists(const QString& name) {
    // Only the presence of the window is answered; the pointer itself stays on this side.
    return Guard([&] { return Ok(App().FindWindow(name) != nullptr); });
}

QVariantList JsApiBridge::isPasswordStoringEnabled() {
    return Guard([&] { return Ok(App().IsPasswordStoringEnabled()); });
}

QVariantList JsApiBridge::disablePasswordStoring(bool disabled) {
    return Guard([&] {
        App().DisablePasswordStoring(disabled);
        return Ok();
    });
}

QVariantList JsApiBridge::isPortableInstall() {
    return Guard([&] { return Ok(App().IsPortableInstall()); });
}

QVariantList JsApiBridge::openSystemAudioSettings() {
    Logger::Instance().Log(kAppWarn,
                           "openSystemAudioSettings: Function not supported on tis platform");
    return Ok();
}

QVariantList JsApiBridge::getOsVersion() { return Ok(OsInfo::osCode); }

QVariantList JsApiBridge::getBasePath() {
    return Ok(QStringLiteral("file:///") + UiApplicationDir());
}

QVariantList JsApiBridge::setUserAccount(const QString& user, const QString& password) {
    return Guard([&] {
        App().SetUserAccount(user, password);
        return Ok();
    });
}

QVariantList JsApiBridge::getCurrentLogin() {
    return Guard([&] {
        IJsApiApplication& app = App();
        // The page learns whether there is a password, not the password itself. The two further
        // flags let it tell a password kept for later starts from one held for this run, and an
        // absent password from a refused one.
        return Ok(QVariantList{Prop("username", app.AccountUserName()),
                               Prop("hasPassword", !app.AccountPassword().isEmpty()),
                               Prop("passwordStored", app.IsAccountPasswordStored()),
                               Prop("passwordRefused", app.IsAccountPasswordRefused())});
    });
}

QVariantList JsApiBridge::getAudioDevices() {
    return Guard([&] {
        // Splits one device list into three lists by capability bit, so a device with capabilities
        // 7 appears in all three. The selected positions are translated as well, since an index in
        // the full list is not the index in a split list. With "Mic" (1) and "Headset" (7), and
        // the headset at position 1 selected for input and output, the reply holds
        // ["selectedInputDev", 1] but ["selectedOutputDev", 0].
        const JsAudioDeviceList list = App().GetAudioDevices();
        QVariantList in, out, ring, selected;
        for (int i = 0; i < list.devices.size(); ++i) {
            const JsAudioDevice& d = list.devices[i];
            const QString name = d.name.trimmed();
            if (d.capabilities & 1) {
                // Must come before the name is appended, because in.size() is then the position
                // the device is about to take. The pair is wrapped in a QVariant since << with a
                // bare list would append its elements one by one instead of one nested pair. The
                // output and ring branches work the same way.
                if (i == list.selectedInput)
                    selected << QVariant(QVariantList{QStringLiteral("selectedInputDev"), in.size()});
                in << name;
            }
            if (d.capabilities & 2) {
                if (i == list.selectedOutput)
                    selected << QVariant(QVariantList{QStringLiteral("selectedOutputDev"), out.size()});
                out << name;
            }
            if (d.capabilities & 4) {
                if (i == list.selectedRing)
                    selected << QVariant(QVariantList{QStringLiteral("selectedRingDev"), ring.size()});
                ring << name;
            }
        }
        // A kind with no selected device simply has no entry in the last list; that happens for a
        // position of -1 or for a selected device without the matching capability bit.
        return Ok(QVariantList{QVariant(in), QVariant(out), QVariant(ring), QVariant(selected)});
    });
}

QVariantList JsApiBridge::setAudioDevices(const QString& input, const QString& output,
                                          const QString& ring) {
    return Guard([&] {
        App().SetAudioDevices(input, output, ring);
        return Ok();
    });
}

QVariantList JsApiBridge::getProxySettings() {
    return Guard([&] {
        // The two parts come from different places: the autodetect switch from the application's
        // settings, host and port from Qt's process-wide proxy. The page therefore sees the proxy
        // now set in Qt, and an empty host with port 0 when that is NoProxy.
        const bool autodetect = App().GetProxyAutodetect();
        const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
        QString host;
        int port = 0;
        if (proxy.type() != QNetworkProxy::NoProxy) {
            host = proxy.hostName();
            port = proxy.port();
        }
        return Ok(QVariantList{Prop("proxyAutodetect", autodetect), Prop("httpsProxyHost", host),
                               Prop("httpsProxyPort", port)});
    });
}

QVariantList JsApiBridge::setProxySettings(bool autodetect, const QString& host, int port) {
    return Guard([&] {
        // With autodetect on, the page's host and port are ignored and not tested.
        if (autodetect) {
            App().SetProxySettings(true, QString(), 0);
            return Ok();
        }
        // An empty host means that no proxy is named, so the port is dropped too and even an
        // out-of-range one is accepted here.
        if (host.isEmpty()) {
            App().SetProxySettings(false, QString(), 0);
            return Ok();
        }
        // 65535 is the highest port number that TCP has; 65536 is refused before anything is
        // stored.
        if (port > 65535)
            return Fail(QStringLiteral(
                "getProxySettings: Value for proxy port must be a number smaller than 65536"));
        App().SetProxySettings(false, host, port);
        return Ok();
    });
}

QVariantList JsApiBridge::changePassword(const QString& oldPassword, const QString& newPassword) {
    return Guard([&] {
        IJsApiApplication& app = App();
        // The account is tested before the passwords are compared, so the page can tell "no
        // account" from "wrong old password" by the last word of the text.
        if (!app.HasAccount()) return Fail(QStringLiteral("changePassword: NOACCOUNT"));
        // The old password is compared with the one the application holds now, exactly and with
        // case; this method itself does not ask a server about it.
        if (app.AccountPassword() != oldPassword)
            return Fail(QStringLiteral("changePassword: AUTHFAIL"));
        app.ChangePassword(newPassword);
        return Ok();
    });
}

QVariantList JsApiBridge::setStartAtBoot(bool enable) {
    return Guard([&] {
        App().SetStartAtBoot(enable);
        return Ok();
    });
}

QVariantList JsApiBridge::getStartAtBoot() {
    return Guard([&] { return Ok(App().GetStartAtBoot()); });
}

QVariantList JsApiBridge::clearUserAccount() {
    return Guard([&] {
        IJsApiApplication& app = App();
        // The user is told in a message box and the page gets false, not an error. The application
        // reference is taken before the try block because the handler needs it to show that box.
        try {
            app.ClearUserAccount();
        } catch (const std::exception& e) {
            app.ShowCriticalMessage(QStringLiteral("clearUserAccount"),
                                    QString::asprintf("Error clearing user accoult: %s", e.what()));
            return Ok(false);
        }
        return Ok(true);
    });
}

QVariantList JsApiBridge::createWindow(int mask, const QString& html, int width, int height, int x,
                                       int y, int options, const QString& name) {
    return Guard([&] {
        W_OR_FAIL("createWindow: Could not find an associated window object with this js context");
        if (QDir::currentPath().isEmpty()) {
            Logger::Instance().Log(kAppError, "createWindow: Error getting CWD");
            return Fail(QStringLiteral("createWindow: Error getting CWD"));
        }
        // html is taken as relative to the htmlUI folder of the program, so "a/b.html" becomes
        // <program folder>/htmlUI/a/b.html.
        QString path = UiApplicationDir() + QStringLiteral("/htmlUI/") + html;
        path.replace('\\', '/');
        // A page never hands a new window more than its own groups.
        const unsigned granted = static_cast<unsigned>(mask) & mWindow->GetAccessMask();
        // The mask logged is the one granted, not the one asked for: a request for 0x3f from a
        // window that holds 0x05 shows 5. Any non-zero options value is logged as modal.
        Logger::Instance().Log(kAppInfo,
                               "createWindow: Creating new generic browser window withAPI access "
                               "mask %d, html %s, initial size (%dx%d), position (%d,%d), modal= %s, "
                               "windowName %s",
                               static_cast<int>(granted), LogSafeText(path).c_str(), width, height,
                               x, y, options != 0 ? "true" : "false", LogSafeText(name).c_str());
        App().CreateBrowserWindow(granted, path, width, height, x, y, options, name, mWindow);
        return Ok();
    });
}

QVariantList JsApiBridge::executeJsInWindow(const QString& windowName, const QString& framePath,
                                            const QString& code) {
    return Guard([&] {
        BrowserWindowBase* target = App().FindWindow(windowName);
        if (!target)
            return Fail(QString::asprintf("executeJsInWindow: window with name '%s' not found",
                                          windowName.toUtf8().constData()));
        // Script may only go to a window that holds no group the caller lacks.
        const unsigned mine = mWindow ? mWindow->GetAccessMask() : 0;
        // Compares the six lowest group bits. A caller with 0x03 is refused for a target with
        // 0x07, because bit 0x04 is left over, but may reach one with 0x01. A caller without a
        // window counts as holding nothing, so only a target with none of these bits is open to
        // it.
        if ((target->GetAccessMask() & ~mine & 0x3f) != 0)
            return Fail(QString::asprintf(
                "executeJsInWindow: window with name '%s' has methods this window lacks",
                windowName.toUtf8().constData()));
        QWebFrame* frame = nullptr;
        // A lookup may fail by raising or by returning null; both are brought to null here so that
        // the page gets one text for either.
        try {
            frame = target->GetFrameByNamePath(framePath);
        } catch (const MyException&) {
            frame = nullptr;
        }
        if (!frame)
            return Fail(QString::asprintf("executeJsInWindow: frame with name '%s' not found in window",
                                          framePath.toUtf8().constData()));
        // Runs at once in the target frame and returns the value of the last expression, so the
        // calling page waits until the script has finished.
        const QVariant v = frame->evaluateJavaScript(code);
        // The cast is needed because type() returns Qt's older enum, while the cases use QMetaType
        // numbers. Only plain values go back to the caller; an array or object from the other page
        // falls to the default branch.
        switch (static_cast<int>(v.type())) {
        case QMetaType::UnknownType:
            return Ok();
        case QMetaType::QString:
            // A null string is answered as "no result", while an empty but non-null one is
            // returned as a string.
            return v.toString().isNull() ? Ok() : Ok(v);
        case QMetaType::Bool:
        case QMetaType::Double:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
            return Ok(v);
        default:
            return Fail(QStringLiteral(
                "executeJsInWindow: Script execution returned non-primitive js value"));
        }
    });
}

namespace {

// Reads key with the registry's lock held; the store's status decides.
QVariantList RegistryRead(const char* method, const QString& key, const QString& var,
                          bool hasDefault, const QVariant& defaultValue,
                          const std::function<QVariant(const QVariant&)>& convert) {
    // The four registryRead methods differ only in the conversion and the default they pass in.
    // They call this inside Guard, which turns what is raised or rethrown here into the page's
    // error.
    IJsApiApplication& app = App();
    QSettings* store = app.LockAppRegistry();
    QVariant raw;
    // Starts as an error so that a null store, for which nothing is read, is reported as a
    // failure.
    QSettings::Status status = QSettings::AccessError;
    try {
        if (store) {
            // The setting's path is key and var joined by a slash: "net" and "port" read
            // "net/port". A missing setting is no error: it gives the default, or without one an
            // invalid value that the conversion turns into 0, false or a null string.
            raw = hasDefault ? store->value(key + '/' + var, defaultValue) : store->value(key + '/' + var);
            status = store->status();
        }
    } catch (...) {
        // The lock must be released before the exception goes on, or it would stay held and block
        // later registry calls.
        app.UnlockAppRegistry(store);
        throw;
    }
    // The status was copied while the lock was held, because the store must not be touched after
    // this call, which takes the pointer by reference.
    app.UnlockAppRegistry(store);
    if (status != QSettings::NoError)
        return Fail(QString::asprintf("%s: value not found", method));
    return Ok(convert(raw));
}

QVariantList RegistryWrite(const char* method, const QString& key, const QString& var,
                           const QVariant& value) {
    IJsApiApplication& app = App();
    QSettings* store = app.LockAppRegistry();
    QSettings::Status status = QSettings::AccessError;
    try {
        if (store) {
            store->setValue(key + '/' + var, value);
            // setValue only changes the copy in memory. The write to disk happens in sync(), so
            // the status has to be read after it to show a failed write.
            store->sync();
            status = store->status();
        }
    } catch (...) {
        app.UnlockAppRegistry(store);
        throw;
    }
    app.UnlockAppRegistry(store);
    if (status != QSettings::NoError)
        return Fail(QString::asprintf("%s: error writing to registry", method));
    return Ok();
}

}  // namespace

QVariantList JsApiBridge::registryReadInt(const QString& key, const QString& var, bool hasDefault,
                                          int defaultValue) {
    return Guard([&] {
        // A stored text that is not a number converts to 0 without an error, so the page cannot
        // tell it from a stored 0.
        return RegistryRead("registryReadInt", key, var, hasDefault, defaultValue,
                            [](const QVariant& v) { return QVariant(v.toInt()); });
    });
}

QVariantList JsApiBridge::registryReadBool(const QString& key, const QString& var, bool hasDefault,
                                           bool defaultValue) {
    return Guard([&] {
        // QVariant's rules apply to stored text: an empty text, "0" and "false", in any case, give
        // false, and other text gives true.
        return RegistryRead("registryReadBool", key, var, hasDefault, defaultValue,
                            [](const QVariant& v) { return QVariant(v.toBool()); });
    });
}

QVariantList JsApiBridge::registryReadDouble(const QString& key, const QString& var,
                                             bool hasDefault, double defaultValue) {
    return Guard([&] {
        return RegistryRead("registryReadDouble", key, var, hasDefault, defaultValue,
                            [](const QVariant& v) { return QVariant(v.toDouble()); });
    });
}

QVariantList JsApiBridge::registryReadString(const QString& key, const QString& var,
                                             bool hasDefault, const QString& defaultValue) {
    return Guard([&] {
        return RegistryRead("registryReadString", key, var, hasDefault, defaultValue,
                            [](const QVariant& v) { return QVariant(v.toString()); });
    });
}

QVariantList JsApiBridge::registryWriteInt(const QString& key, const QString& var, int value) {
    return Guard([&] { return RegistryWrite("registryWriteInt", key, var, value); });
}
QVariantList JsApiBridge::registryWriteBool(const QString& key, const QString& var, bool value) {
    return Guard([&] { return RegistryWrite("registryWriteBool", key, var, value); });
}
QVariantList JsApiBridge::registryWriteDouble(const QString& key, const QString& var,
                                              double value) {
    return Guard([&] { return RegistryWrite("registryWriteDouble", key, var, value); });
}
QVariantList JsApiBridge::registryWriteString(const QString& key, const QString& var,
                                              const QString& value) {
    return Guard([&] { return RegistryWrite("registryWriteString", key, var, value); });
}

QVariantList JsApiBridge::registryFlush() {
    return Guard([&] {
        IJsApiApplication& app = App();
        QSettings* store = app.LockAppRegistry();
        // RegistryWrite already syncs after its own change; this call also loads what another
        // process has written to the file in the meantime.
        if (store) store->sync();
        app.UnlockAppRegistry(store);
        return Ok();
    });
}

QVariantList JsApiBridge::guiPluginXmlDeleteNode(const QString& label) {
    return Guard([&] {
        PluginXmlFile file(UiApplicationDir() + QStringLiteral("/htmlUI/plugins/plugins.xml"));
        // Must be tested before Document() is used below, since without a parsed file there is no
        // document element to search.
        if (file.IsNull())
            return Fail(QStringLiteral(
                "guiPluginXmlDeleteNode: XML file does not exist or cannot be parsed"));
        file.DeleteByLabel(file.Document()->documentElement(), label);
        // The program's folder is often read-only for the user: say so
        // instead of reporting a deletion that did not happen.
        if (file.WriteFailed())
            return Fail(QStringLiteral("guiPluginXmlDeleteNode: The plug-in list could not be written"));
        return Ok();
    });
}

// The cache rows live in core/services/CacheDatabase; these add the page's
// error texts. The handle is held for the call only.
QVariantList JsApiBridge::cacheGetItem(const QString& name) {
    // Written without Guard so that the method's name can be put before the text of the exception.
    try {
        const SqliteDbRef db = App().GetXmlCacheDb();
        CacheItem item;
        // An unknown name is a successful reply without a value, which the page can tell from a
        // database error.
        if (!CacheGetItem(db, name, item)) return Ok();
        return Ok(CacheItemProps(item));
    } catch (const std::exception& e) {
        return Fail(QString::asprintf("%s: %s", "cacheGetItem", e.what()));
    } catch (...) {
        return Fail(QStringLiteral("cacheGetItem: unknown error"));
    }
}

QVariantList JsApiBridge::cacheGetItemVersion(const QString& name) {
    return Guard([&] {
        const SqliteDbRef db = App().GetXmlCacheDb();
        CacheItem item;
        if (!CacheGetItemVersion(db, name, item)) return Ok();
        // Name and data get fixed texts in place of cached ones, so the reply keeps the four
        // fields of cacheGetItem while version and age carry the information.
        item.name = QStringLiteral("");
        item.data = QStringLiteral("");
        return Ok(CacheItemProps(item));
    });
}

QVariantList JsApiBridge::cacheUpdateItem(const QString& name, int version, const QString& data) {
    // Declared outside both try blocks so that the handle lives through the update and is released
    // on return. The blocks are separate because failing to get the database, for example when the
    // user is not logged in, has a text of its own.
    SqliteDbRef db;
    try {
        db = App().GetXmlCacheDb();
    } catch (const std::exception& e) {
        return Fail(QString::asprintf("cacheUpdateItem: Error getting database connection: %s", e.what()));
    } catch (...) {
        return Fail(QStringLiteral("cacheUpdateItem: Error getting database connection"));
    }
    try {
        CacheUpdateItem(db, name, version, data);
        return Ok();
    } catch (const std::exception& e) {
        return Fail(QString::fromUtf8(e.what()));
    } catch (...) {
        return Fail(QStringLiteral("cacheUpdateItem: unknown error"));
    }
}

QVariantList JsApiBridge::extra(const QString& name, const QVariantList& args) {
    return Guard([&] {
        if (!mWindow) return Fail(name + QStringLiteral(": Could not get associated native window object"));
        // Finds methods that were registered on the window itself. The name must match exactly,
        // and of two entries with the same name the first one runs. The arguments go to the
        // handler unchecked, so a handler has to test their number and types; what it raises
        // becomes an error reply through Guard.
        for (const JsExtraMethod& m : mWindow->mExtras)
            if (m.name == name) return Ok(m.handler(args));
        return Fail(name + QStringLiteral(": no such method"));
    });
}
