/*
 * Runs four reachability tests at once from one button press and shows each result and a summary.
 * Each test resets its TestRecord, starts its client and ends in FinishTest, which stores the
 * result and posts a TestCompleteEvent; event() hands that to CheckAllTestsDone, which closes the
 * run when all four records are done. The engine's records come in through a callback that posts
 * them to the window, so its widgets are touched on the window's own thread. A single-shot timer
 * fails whatever is still waiting. The proxy chosen here serves the two web tests only.
 */
#include "nettest/NetworkTestWindow.h"

#include "core/app/MyException.h"
#include "core/app/SettingsKeys.h"
#include "core/app/SettingsStores.h"
#include "core/app/VoipEvent.h"
#include "core/services/FileUtils.h"
#include "core/services/Logger.h"
#include "engine/client/voip.h"
#include "nettest/MySpinBox.h"
#include "nettest/NetTestEvents.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMovie>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPixmap>
#include <QPushButton>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

#include <cstdio>

namespace NetTest {

namespace {

const char kUnknownIcon[] = ":/rc/netTestStatusUnknown.png";
const char kFailedIcon[] = ":/rc/netTestStatusFailed.png";
const char kOkIcon[] = ":/rc/netTestStatusOk.png";
const char kWaitMovie[] = ":/rc/netTestStatusAnimatedWait.gif";

const char kHttpPath[] = "/site/";
const char kHttpsPath[] = "/site/index.php";
const char kHttpsQuery[] = "option=com_content&Itemid=1&id=117&lang=en&view=article";

// The window that receives the engine's events; the engine's thread reads it
// under the mutex, so the window can leave while the engine runs on.
QMutex gTargetMutex;
NetworkTestWindow* gTarget = nullptr;
bool gEngineStarted = false;  // the engine is initialised once per process

int NetTestIaxEventCallback(voip_event_record* record) {
    // Held across the post as well as the check: the destructor clears gTarget under the same
    // mutex, so no event can be posted to a window that is already past that point.
    QMutexLocker lock(&gTargetMutex);
    if (!gTarget) return VOIP_EVENT_HANDLED;
    // The VoipEvent carries the record to the window's thread, where event() frees it after use.
    // That is why TAKEN is returned here, and HANDLED above, where nothing keeps the record.
    QCoreApplication::postEvent(gTarget, new VoipEvent(record));
    return VOIP_EVENT_TAKEN;
}

QString Tr(const char* text) {
    return QCoreApplication::translate("NetTest::NetworkTestWindow", text);
}

// A value for a single-quoted XML attribute.
QString XmlAttr(QString s) {
    // The ampersand goes first. Done last, it would escape the entities made by the other two: "<"
    // would become "&lt;" and then "&amp;lt;".
    s.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    s.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    s.replace(QLatin1Char('\''), QLatin1String("&apos;"));
    return s;
}

}  // namespace

// The order of the steps matters: setupUi makes the widgets the later calls fill, mPortable
// decides which store OpenTestSettings opens, and mEndpoints must be read before NameEndpoints
// shows them. gTarget is set last, after the throw, so a window whose construction failed is never
// left as the target of engine events.
NetworkTestWindow::NetworkTestWindow(QWidget* parent) : QMainWindow(parent) {
    setupUi(this);
    mTimeout = new QTimer(this);
    mTimeout->setSingleShot(true);
    connect(mTimeout, &QTimer::timeout, this, &NetworkTestWindow::OnTestTimeout);

    mPortable = SettingsStores::ReadIsPortableInstall(QDir::currentPath() + QStringLiteral("/appBoot.conf"));
    {
        QSettings* store = OpenTestSettings();
        mEndpoints = TestEndpoints::Read(*store);
        delete store;
    }
    NameEndpoints();
    LoadProxySettings();

    if (!gEngineStarted) {
        // The flag is set only after success, so a window made after a failure tries to start the
        // engine again.
        if (voip_engine_init(1, 1) != 0) throw MyException(Tr("Could not start the IAX engine"));
        gEngineStarted = true;
    }
    QMutexLocker lock(&gTargetMutex);
    gTarget = this;
    voip_event_callback_set(&NetTestIaxEventCallback);
}

NetworkTestWindow::~NetworkTestWindow() {
    {
        QMutexLocker lock(&gTargetMutex);
        if (gTarget == this) gTarget = nullptr;
    }
    // The mutex is already released here, since a callback on the engine's thread may be waiting
    // for it. EndIaxRegistration also cancels a pending name lookup, whose callback holds a
    // pointer to this window.
    voip_thread_stop();
    EndIaxRegistration();
}

// Depends on mPortable and on the current directory being the program's folder. Every call opens a
// new store, so callers read or write and then delete it at once.
QSettings* NetworkTestWindow::OpenTestSettings() const {
    const QString portable = QDir::currentPath() + QStringLiteral("/Zorvelin.conf");
    // Before the store reads the file.
    SettingsStores::DropBinaryValues(
        mPortable ? portable
                  : QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Zorvelin"),
                              QStringLiteral("Zorvelin"))
                        .fileName());
    if (mPortable) return new QSettings(portable, QSettings::IniFormat);
    return new QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Zorvelin"),
                         QStringLiteral("Zorvelin"));
}

// ---------------------------------------------------------------- icons and labels

// Each box names the host and port its test reaches: the settings may name
// others than the service's.
void NetworkTestWindow::NameEndpoints() {
    const TestEndpoints& e = mEndpoints;
    httpProtocolGroupbox->setTitle(Tr("Web (HTTP): %1, TCP port %2").arg(e.webHost, QString::number(e.httpPort)));
    httpsProtocolGroupbox->setTitle(Tr("Web (HTTPS): %1, TCP port %2").arg(e.webHost, QString::number(e.httpsPort)));
    const QString iax = e.registrationHost;
    if (HostLookup::IsHostWithPort(iax)) {
        // "host:4570" gives port 4570 and plain "host" gives 4569; the title below takes the part
        // before the colon as the host.
        const int port = iax.contains(QLatin1Char(':')) ? iax.section(QLatin1Char(':'), 1).toInt() : 4569;
        groupBox_3->setTitle(
            Tr("Voice (IAX2): %1, UDP port %2").arg(iax.section(QLatin1Char(':'), 0, 0), QString::number(port)));
    } else {
        // Not a host[:port] the engine takes: the setting as it stands (its test fails).
        groupBox_3->setTitle(Tr("Voice (IAX2): %1, UDP").arg(iax));
    }
    groupBox_4->setTitle(Tr("Chat (Jabber): %1, TCP port %2").arg(e.chatHost, QString::number(e.chatPort)));
}

void NetworkTestWindow::SetStatusIcon(QLabel* icon, int status) {
    // Fetched before the label gets its new content, because the label no longer returns the old
    // movie afterwards. Deleting it at the end keeps repeated runs from piling up movies under the
    // label.
    QMovie* old = icon->movie();
    if (status == kStatusRunning) {
        auto* movie = new QMovie(QString::fromLatin1(kWaitMovie), QByteArray(), icon);
        icon->setMovie(movie);
        movie->start();
    } else {
        // Status 0 and unknown values keep this icon; 1 and 4 both show the failed one.
        const char* path = kUnknownIcon;
        if (status == kStatusFailedIcon || status == kStatusFailed) path = kFailedIcon;
        if (status == kStatusPassed) path = kOkIcon;
        icon->setPixmap(QPixmap(QString::fromLatin1(path)));
    }
    if (old) old->deleteLater();
}

QLabel* NetworkTestWindow::StatusLabel(int test) const {
    switch (test) {
        case kHttpTest: return httpStatusLabel;
        case kHttpsTest: return httpsStatusLabel;
        case kIaxTest: return iaxStatusLabel;
        default: return jabberStatusLabel;
    }
}

QLabel* NetworkTestWindow::StatusIcon(int test) const {
    switch (test) {
        case kHttpTest: return httpStatusIcon;
        case kHttpsTest: return httpsStatusIcon;
        case kIaxTest: return iaxStatusIcon;
        default: return jabberStatusIcon;
    }
}

// The single exit of every test. The status and text go into the record and onto the label, and an
// empty failure text is shown as "Failed". FinishTest(3, kStatusFailed, "Timed out") fills
// mTests[2] and shows "Timed out"; for a passed test the record's text stays empty.
void NetworkTestWindow::FinishTest(int test, int status, const QString& text) {
    TestRecord& t = mTests[test - 1];
    t.status = status;
    t.text = status == kStatusFailed ? text : QString();
    t.done = true;
    QString shown = Tr("Passed");
    if (status == kStatusFailed) shown = text.isEmpty() ? Tr("Failed") : text;
    StatusLabel(test)->setText(shown);
    SetStatusIcon(StatusIcon(test), status);
    // Posted rather than calling CheckAllTestsDone directly. A test can fail while
    // OnRunTestBtnClicked is still starting the others, whose records may still say done from the
    // previous run; a direct call could then close the new run too early.
    QCoreApplication::postEvent(this, new TestCompleteEvent(test));
}

// ---------------------------------------------------------------- proxy

void NetworkTestWindow::SetProxyFieldsEnabled(bool on) {
    proxyHostEdit->setEnabled(on);
    proxyPortEdit->setEnabled(on);
}

void NetworkTestWindow::LoadProxySettings() {
    QSettings* store = OpenTestSettings();
    const bool autodetect = SettingsKeys::ReadBool(*store, SettingsKeys::kProxyAutodetect);
    const QString host = SettingsKeys::ReadText(*store, SettingsKeys::kProxyHost);
    const int port = SettingsKeys::ReadInt(*store, SettingsKeys::kProxyPort);
    delete store;
    proxyAutodetectChk->setChecked(autodetect);
    // With autodetection the stored host and port are not shown; the detected ones fill the fields
    // instead. Without it, an empty host means no proxy, so there is no separate stored flag for
    // the enabled box.
    if (autodetect) {
        DoProxyAutodetect();
        return;
    }
    proxyHostEdit->setText(host);
    proxyEnabledChk->setChecked(!host.isEmpty());
    proxyPortEdit->setValue(port);
}

// Asks the system which proxy it would use for a TCP connection to the probe host and copies the
// answer into the fields. The fields and the enabled box are locked meanwhile and stay so, as
// their content now comes from the system.
void NetworkTestWindow::DoProxyAutodetect() {
    SetProxyFieldsEnabled(false);
    proxyEnabledChk->setEnabled(false);
    QNetworkProxyQuery query(QString::fromLatin1(kProxyProbeHost), kProxyProbePort, QString(),
                             QNetworkProxyQuery::TcpSocket);
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::systemProxyForQuery(query);
    if (proxies.isEmpty()) {
        proxyHostEdit->clear();
        proxyPortEdit->setValue(0);
        proxyEnabledChk->setChecked(false);
        return;
    }
    // The system lists proxies in order of preference, so the first is taken. A NoProxy entry has
    // no host name, which clears the field and unchecks the box below without a warning.
    const QNetworkProxy& p = proxies.first();
    // Only a warning: the host and port are used whatever the type, and StartWebTest treats them
    // as an HTTP proxy.
    if (p.type() != QNetworkProxy::NoProxy && p.type() != QNetworkProxy::HttpProxy) {
        QMessageBox::warning(this, Tr("Proxy Autodetect Warning"),
                             Tr("Autodetected system proxy is not a 'CONNECT'-type proxy (instead, the "
                                "proxy type is %1). Will try to use it anyway")
                                 .arg(static_cast<int>(p.type())),
                             QMessageBox::Ok);
    }
    proxyHostEdit->setText(p.hostName());
    proxyPortEdit->setValue(p.port());
    proxyEnabledChk->setChecked(!p.hostName().isEmpty());
}

void NetworkTestWindow::MarkProxySettingsChanged() {
    // The flag stays set until a save succeeds, so the button is enabled once for any number of
    // edits.
    if (mProxyChanged) return;
    mProxyChanged = true;
    saveProxySettingsBtn->setEnabled(true);
}

void NetworkTestWindow::OnProxyHostEditChanged(const QString&) { MarkProxySettingsChanged(); }

void NetworkTestWindow::OnProxyPortEditChanged() { MarkProxySettingsChanged(); }

// Without a proxy there is nothing to type or detect, so the fields and the autodetect box follow
// this one.
void NetworkTestWindow::OnProxyEnabledChk(bool on) {
    MarkProxySettingsChanged();
    SetProxyFieldsEnabled(on);
    proxyAutodetectChk->setEnabled(on);
}

// The reverse lock: while autodetection is on, the enabled box belongs to it. Switching it off
// unlocks the fields but leaves the detected values in them as a starting point for typing.
void NetworkTestWindow::OnProxyAutodetectChk(bool on) {
    MarkProxySettingsChanged();
    SetProxyFieldsEnabled(!on);
    proxyEnabledChk->setEnabled(!on);
    if (on) DoProxyAutodetect();
}

// The softphone reads the same keys, so what is saved here is its proxy too.
void NetworkTestWindow::OnApplyProxySettingsBtnClicked() {
    QSettings* store = OpenTestSettings();
    const bool autodetect = proxyAutodetectChk->isChecked();
    store->setValue(QLatin1String(SettingsKeys::kProxyAutodetect), autodetect);
    // With autodetection on, the stored host and port are left alone, so an earlier manual proxy
    // survives. With the proxy off, an empty host and port 0 are stored, which LoadProxySettings
    // reads back as an unchecked box.
    if (!autodetect) {
        const bool enabled = proxyEnabledChk->isChecked();
        store->setValue(QLatin1String(SettingsKeys::kProxyHost),
                        enabled ? proxyHostEdit->text().trimmed() : QString());
        store->setValue(QLatin1String(SettingsKeys::kProxyPort), enabled ? proxyPortEdit->value() : 0);
    }
    // Writes the values out now, so that status() also covers errors in writing the file.
    store->sync();
    const bool failed = store->status() != QSettings::NoError;
    delete store;
    if (failed) {
        QMessageBox::critical(this, Tr("Zorvelin Zurareviv Error"),
                              Tr("Error:\n") + Tr("Could not save the proxy settings"), QMessageBox::Ok);
        // The changed flag and the save button stay as they are, so the user can try again.
        return;
    }
    mProxyChanged = false;
    saveProxySettingsBtn->setEnabled(false);
}

// ---------------------------------------------------------------- run

void NetworkTestWindow::OnRunTestBtnClicked() {
    if (mRunning) return;
    // A manual proxy with no host is taken as no proxy, and the boxes are changed to show it. An
    // autodetected one is left out of this check; with an empty host it still leads to direct
    // connections, since StartWebTest looks only at mProxyHost.
    if (proxyEnabledChk->isChecked() && !proxyAutodetectChk->isChecked() &&
        proxyHostEdit->text().trimmed().isEmpty()) {
        proxyEnabledChk->setChecked(false);
        SetProxyFieldsEnabled(false);
        proxyAutodetectChk->setEnabled(false);
    }
    runTestsBtn->setEnabled(false);
    if (proxyEnabledChk->isChecked()) {
        mProxyHost = proxyHostEdit->text().trimmed();
        mProxyPort = proxyPortEdit->value();
    } else {
        mProxyHost.clear();
        mProxyPort = 0;
    }
    SetStatusIcon(summaryStatusIcon, kStatusNotRun);
    summaryMessageLabel->setText(Tr("Running tests, please wait..."));
    // CheckAllTestsDone ignores completion events while this is false, and a second click returns
    // at the top while it is true.
    mRunning = true;
    // Each client has its own time limit; this one catches whatever is left.
    mTimeout->start(mEndpoints.timeoutMs + 500);

    StartWebTest(kHttpTest);
    StartWebTest(kHttpsTest);
    StartIaxTest();
    StartJabberTest();
}

// Starts one web test with a fresh client; the HTTP and HTTPS tests differ in URL, certificate
// setup and slots. The reply goes into the slot that OnWebDone and OnTestTimeout look at.
void NetworkTestWindow::StartWebTest(int test) {
    const bool https = test == kHttpsTest;
    mTests[test - 1] = TestRecord();
    // References, so that the assignments below change the members of the chosen test.
    QNetworkAccessManager*& client = https ? mHttps : mHttp;
    QPointer<QNetworkReply>& replySlot = https ? mHttpsReply : mHttpReply;
    if (replySlot) {
        // abort() emits finished at once; without the disconnect the old reply would run OnWebDone
        // and end the new test with the old request's result.
        replySlot->disconnect(this);
        replySlot->abort();
    }
    if (client) client->deleteLater();
    client = new QNetworkAccessManager(this);
    if (!mProxyHost.isEmpty()) {
        client->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, mProxyHost,
                                       static_cast<quint16>(mProxyPort)));
    } else {
        // Set explicitly, because a client without a proxy of its own would take the
        // application-wide one.
        client->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    }

    QUrl url;
    url.setScheme(https ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(mEndpoints.webHost);
    url.setPort(https ? mEndpoints.httpsPort : mEndpoints.httpPort);
    if (https) {
        url.setPath(QLatin1String(kHttpsPath));
        url.setQuery(QLatin1String(kHttpsQuery));
    } else {
        url.setPath(QLatin1String(kHttpPath));
    }
    QNetworkRequest request(url);
    // Counts time without any transfer, so an answer that trickles in can outlast it. The run's
    // own timer, 500 ms longer, is a fixed limit: 20000 here means 20500 there.
    request.setTransferTimeout(mEndpoints.timeoutMs);
    if (https && !mEndpoints.caCertificates.isEmpty()) {
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        // setCaCertificates replaces the whole list, so the extra certificates are appended to the
        // default ones. A path that yields no certificate leaves just the defaults.
        QList<QSslCertificate> cas = conf.caCertificates();
        cas += QSslCertificate::fromPath(mEndpoints.caCertificates, QSsl::Pem);
        conf.setCaCertificates(cas);
        request.setSslConfiguration(conf);
    }

    StatusLabel(test)->setText(Tr("Please wait..."));
    SetStatusIcon(StatusIcon(test), kStatusRunning);
    QNetworkReply* reply = client->get(request);
    replySlot = reply;
    // The bodies are not looked at: read and dropped.
    connect(reply, &QNetworkReply::readyRead, reply, [reply] { reply->readAll(); });
    if (https) {
        connect(reply, &QNetworkReply::metaDataChanged, this, &NetworkTestWindow::httpsOnResponseHeaderReceived);
        connect(reply, &QNetworkReply::finished, this, &NetworkTestWindow::httpsOnRequestsDone);
        connect(reply, &QNetworkReply::sslErrors, this, &NetworkTestWindow::httpsOnSslErrors);
    } else {
        connect(reply, &QNetworkReply::metaDataChanged, this, &NetworkTestWindow::httpOnResponseHeaderReceived);
        connect(reply, &QNetworkReply::finished, this, &NetworkTestWindow::httpOnRequestsDone);
    }
}

// Only prints the status line and headers, such as "HTTP 404 Not Found"; the result is decided in
// OnWebDone.
void NetworkTestWindow::OnWebHeader(int test) {
    QNetworkReply* reply = test == kHttpsTest ? mHttpsReply : mHttpReply;
    if (!reply) return;
    const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Without a status code no HTTP answer has come in yet, so there is nothing to print.
    if (!code.isValid()) return;
    // The server's words, one header to a line that none of them can bend.
    const auto shown = [](const QByteArray& b) { return QByteArray::fromStdString(LogSafeText(b.constData(), b.size())); };
    QByteArray header = "HTTP " + QByteArray::number(code.toInt()) + ' ' +
                        shown(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray()) + "\r\n";
    for (const QNetworkReply::RawHeaderPair& h : reply->rawHeaderPairs()) {
        header += shown(h.first) + ": " + shown(h.second) + "\r\n";
    }
    printf("onResponseHeaderReceived:\n%s\n", header.constData());
}

void NetworkTestWindow::OnWebDone(int test) {
    QPointer<QNetworkReply>& slot = test == kHttpsTest ? mHttpsReply : mHttpReply;
    QNetworkReply* reply = slot;
    // Only the reply now in the slot may end the test; a signal from any other reply is dropped.
    if (!reply || reply != sender()) return;
    // Emptied before FinishTest, so that neither the timeout nor the next run aborts a reply that
    // has already finished. The local pointer stays usable below, since deleteLater waits for the
    // event loop.
    slot = nullptr;
    reply->deleteLater();
    // Any HTTP answer, whatever its status code, shows the server is reachable.
    const bool error = !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    printf("onRequestsDone: errors %d\n", error ? 1 : 0);
    QString text;
    if (error) {
        // Nothing here cancels a live request: a cancel is the client's time limit.
        text = reply->error() == QNetworkReply::OperationCanceledError ? Tr("Timed out")
                                                                       : reply->errorString();
    }
    FinishTest(test, error ? kStatusFailed : kStatusPassed, text);
}

void NetworkTestWindow::httpOnResponseHeaderReceived() { OnWebHeader(kHttpTest); }
void NetworkTestWindow::httpsOnResponseHeaderReceived() { OnWebHeader(kHttpsTest); }
void NetworkTestWindow::httpOnRequestsDone() { OnWebDone(kHttpTest); }
void NetworkTestWindow::httpsOnRequestsDone() { OnWebDone(kHttpsTest); }

// The certificate is checked: an error here ends the request with that error.
void NetworkTestWindow::httpsOnSslErrors(const QList<QSslError>&) { printf("onsslErrors\n"); }

// ---------------------------------------------------------------- IAX2

void NetworkTestWindow::EndIaxRegistration() {
    // May be called at any time: a lookup ticket of 0 and an id of -1 mean there is nothing to
    // end, and both are put back to those values here. The lookup goes first, as its callback is
    // what would create a registration.
    if (mIaxLookup) {
        mLookup.Cancel(mIaxLookup);
        mIaxLookup = 0;
    }
    if (mRegistrationId < 0) return;
    voip_registration_remove(mRegistrationId);
    mRegistrationId = -1;
}

void NetworkTestWindow::StartIaxTest() {
    mTests[kIaxTest - 1] = TestRecord();
    // Ends what a previous run may have left before the engine's thread is started, so that at
    // most one registration is held.
    EndIaxRegistration();
    voip_thread_start();  // already running after an earlier failed run: fine
    const QString host = mEndpoints.registrationHost;
    const QString name = HostLookup::NameIn(host);
    // No name to resolve: the setting goes to the engine unchanged, which also means a malformed
    // one fails there and not in the lookup.
    if (name.isEmpty()) {
        CreateIaxRegistration(host);
        return;
    }
    // A resolver that never answers must not stop the window: the engine
    // is given the address once it is found.
    iaxStatusLabel->setText(Tr("Please wait..."));
    SetStatusIcon(iaxStatusIcon, kStatusRunning);
    mIaxLookup = mLookup.Start(name, mEndpoints.timeoutMs, [this, host](HostLookup::Result result,
                                                                        const QString& address) {
        // Cleared first, so that EndIaxRegistration does not cancel a lookup that has already
        // reported.
        mIaxLookup = 0;
        // OnTestTimeout may have ended the test in the meantime; registering now would leave a
        // registration that no test waits for.
        if (mTests[kIaxTest - 1].done) return;
        if (result == HostLookup::Result::Found) {
            CreateIaxRegistration(HostLookup::WithAddress(host, address));
            return;
        }
        voip_thread_stop();
        FinishTest(kIaxTest, kStatusFailed, Tr("Error initiating registration"));
    });
}

// Reached either directly from StartIaxTest or from the lookup's callback. A negative id means the
// engine refused the registration, which ends the test at once; otherwise the test stays open
// until OnIaxTestEvent or the timeout ends it.
void NetworkTestWindow::CreateIaxRegistration(const QString& host) {
    // Named variables hold the bytes during the engine call; constData() of a temporary would
    // dangle after its statement.
    const QByteArray user = mEndpoints.testUser.toLatin1();
    const QByteArray password = mEndpoints.testPassword.toLatin1();
    const QByteArray hostBytes = host.toLatin1();
    const int id = voip_registration_create(user.constData(), password.constData(), hostBytes.constData());
    if (id < 0) {
        voip_thread_stop();
        FinishTest(kIaxTest, kStatusFailed, Tr("Error initiating registration"));
        return;
    }
    mRegistrationId = id;
    iaxStatusLabel->setText(Tr("Please wait..."));
    SetStatusIcon(iaxStatusIcon, kStatusRunning);
}

void NetworkTestWindow::OnIaxTestEvent(const voip_event_record& e) {
    // Only the running test's own registration counts; late answers to an
    // earlier run are dropped.
    if (mTests[kIaxTest - 1].done || mRegistrationId < 0) return;
    int status;
    QString text;
    if (e.type == VOIP_EVENT_REGISTRATION) {
        if (e.ev.reg.id != mRegistrationId) return;
        // Accepted or rejected: either way the server answered.
        if (e.ev.reg.reply == VOIP_REGISTRATION_ACCEPTED || e.ev.reg.reply == VOIP_REGISTRATION_REJECTED) {
            status = kStatusPassed;
        } else {
            status = kStatusFailed;
            text = Tr("Registration Timeout");
        }
    } else if (e.type == VOIP_EVENT_ERROR && e.ev.error.error_type == VOIP_ERROR_NETWORK) {
        status = kStatusFailed;
        // The engine's own words come first; a null or empty message is replaced by a text chosen
        // from the error code.
        if (e.ev.error.message && *e.ev.error.message) {
            text = QString::fromLatin1(e.ev.error.message);
        } else {
            text = e.ev.error.error_code == VOIP_ERROR_CODE_NETWORK_TIMEOUT ? Tr("Network Timeout")
                                                                              : Tr("Network Error");
        }
    } else {
        return;
    }
    // The thread is stopped before the registration is removed, as in the destructor and
    // OnTestTimeout. The message text has been copied into a QString by now, so it does not depend
    // on the record.
    voip_thread_stop();
    EndIaxRegistration();
    FinishTest(kIaxTest, status, text);
}

// ---------------------------------------------------------------- XMPP

void NetworkTestWindow::CloseJabberSocket() {
    if (!mJabber) return;
    // Disconnected before abort(), so that the signals of closing do not come back as a test
    // failure. The socket is deleted later because this also runs from the socket's own slots, and
    // the null pointer makes a second call do nothing.
    mJabber->disconnect(this);
    mJabber->abort();
    mJabber->deleteLater();
    mJabber = nullptr;
}

void NetworkTestWindow::StartJabberTest() {
    mTests[kJabberTest - 1] = TestRecord();
    CloseJabberSocket();
    mJabber = new QSslSocket(this);
    // The chat test connects directly even when a proxy is set for the web tests.
    mJabber->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    // The signals are connected before connectToHost, so that an early error is not missed.
    connect(mJabber, &QSslSocket::connected, this, &NetworkTestWindow::jabberOnSocketConnected);
    connect(mJabber, &QAbstractSocket::errorOccurred, this, &NetworkTestWindow::jabberOnSocketError);
    connect(mJabber, &QSslSocket::readyRead, this, &NetworkTestWindow::jabberOnReadyRead);
    jabberStatusLabel->setText(Tr("Please wait..."));
    SetStatusIcon(jabberStatusIcon, kStatusRunning);
    // A plain TCP connection; encryption is never started. If the server accepts it and then stays
    // silent, the run's timer ends the test.
    mJabber->connectToHost(mEndpoints.chatHost, static_cast<quint16>(mEndpoints.chatPort),
                           QIODevice::ReadWrite);
}

void NetworkTestWindow::jabberOnSocketConnected() {
    printf("jabberOnSocketConnected\n");
    if (!mJabber) return;
    const QString open = QStringLiteral(
                             "<?xml version='1.0'?><stream:stream xmlns:stream='http://etherx.jabber.org/streams' "
                             "xmlns='jabber:client' to='%1' version='1.0'>")
                             .arg(XmlAttr(mEndpoints.chatHost));
    // Only the opening tag is sent, as an XMPP stream stays open while it is in use. The server's
    // reply arrives in jabberOnReadyRead.
    mJabber->write(open.toLatin1());
}

void NetworkTestWindow::jabberOnReadyRead() {
    printf("jabberOnReadyRead\n");
    if (!mJabber || mTests[kJabberTest - 1].done) return;
    // An XMPP server answers with XML; anything else on the port is not one.
    const QByteArray data = mJabber->peek(64).trimmed();
    const bool xml = data.startsWith('<');
    // The stream has done its job: close it so that a server ending the idle
    // stream later cannot turn the result around.
    if (xml) mJabber->write("</stream:stream>");
    // Pushes the closing tag towards the network now, because the abort() in CloseJabberSocket
    // discards whatever is still buffered.
    mJabber->flush();
    CloseJabberSocket();
    if (xml) {
        FinishTest(kJabberTest, kStatusPassed, QString());
    } else {
        FinishTest(kJabberTest, kStatusFailed, Tr("The server on the chat port does not speak XMPP"));
    }
}

void NetworkTestWindow::jabberOnSocketError(QAbstractSocket::SocketError) {
    printf("jabberOnSocketError\n");
    if (!mJabber || mTests[kJabberTest - 1].done) return;
    // Read before CloseJabberSocket, which sets mJabber to null.
    const QString text = mJabber->errorString();
    CloseJabberSocket();
    FinishTest(kJabberTest, kStatusFailed, text);
}

// ---------------------------------------------------------------- end of a run

void NetworkTestWindow::OnTestTimeout() {
    const QString text = Tr("Timed out");
    for (int test = kHttpTest; test <= kJabberTest; ++test) {
        // Finished tests keep their results; only the waiting ones are stopped and failed.
        if (mTests[test - 1].done) continue;
        switch (test) {
            case kHttpTest:
            case kHttpsTest: {
                QPointer<QNetworkReply>& slot = test == kHttpsTest ? mHttpsReply : mHttpReply;
                if (slot) {
                    // As in StartWebTest, the disconnect keeps abort() from running OnWebDone,
                    // which would finish the test a second time.
                    slot->disconnect(this);
                    slot->abort();
                    slot->deleteLater();
                    slot = nullptr;
                }
                break;
            }
            case kIaxTest:
                // Covers both stages of the test: EndIaxRegistration cancels a name lookup still
                // under way or removes the registration already made.
                voip_thread_stop();
                EndIaxRegistration();
                break;
            default:
                CloseJabberSocket();
                break;
        }
        // Posts one event for each test ended here. They are handled after the loop, when all
        // records are done, so the first one closes the run and the others find mRunning false.
        FinishTest(test, kStatusFailed, text);
    }
}

void NetworkTestWindow::CheckAllTestsDone() {
    if (!mRunning) return;
    for (const TestRecord& t : mTests) {
        // Each finished test leads here; the run goes on until the last record is done.
        if (!t.done) return;
    }
    bool allPassed = true;
    // One failure is enough: three passed tests and one failed one give "Some tests failed".
    for (const TestRecord& t : mTests) allPassed = allPassed && t.status == kStatusPassed;
    summaryMessageLabel->setText(allPassed ? Tr("All tests passed") : Tr("Some tests failed"));
    SetStatusIcon(summaryStatusIcon, allPassed ? kStatusPassed : kStatusFailed);
    runTestsBtn->setEnabled(true);
    mRunning = false;
    // Otherwise the timer would still fire after the run had ended.
    mTimeout->stop();
    // The web clients last for one run; StartWebTest makes new ones and takes null to mean there
    // is none to delete.
    for (QNetworkAccessManager** c : {&mHttp, &mHttps}) {
        if (*c) (*c)->deleteLater();
        *c = nullptr;
    }
    CloseJabberSocket();
}

// Sorts the two posted kinds of event from Qt's own. TestCompleteEventType gets its number at run
// time, so it cannot be a case label.
bool NetworkTestWindow::event(QEvent* e) {
    if (e->type() == TestCompleteEventType) {
        CheckAllTestsDone();
        return true;
    }
    if (e->type() == VoipEventType) {
        auto* ve = static_cast<VoipEvent*>(e);
        if (ve->Record()) OnIaxTestEvent(*ve->Record());
        // Freed only after OnIaxTestEvent has returned, since that method reads the record by
        // reference.
        ve->FreeRecord();
        return true;
    }
    return QMainWindow::event(e);
}

}  // namespace NetTest
