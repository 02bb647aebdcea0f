// The network test's window: four reachability tests run at once (web over
// HTTP and HTTPS, voice over IAX2, chat over XMPP) and the HTTP/HTTPS proxy
// they use.
#pragma once

#include "core/services/HostLookup.h"
#include "nettest/NetTestSettings.h"
#include "nettest/UiNetworkTestWindow.h"

#include <QAbstractSocket>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QSslError>
#include <QString>

class QLabel;
class QMovie;
class QNetworkAccessManager;
class QNetworkReply;
class QSettings;
class QSslSocket;
class QTimer;
struct voip_event_record;

namespace NetTest {

enum TestStatus {
    kStatusNotRun = 0,
    kStatusFailedIcon = 1,
    kStatusRunning = 2,
    kStatusPassed = 3,
    kStatusFailed = 4,
};

class NetworkTestWindow : public QMainWindow, public Ui::UiNetworkTestWindow {
    Q_OBJECT
public:
    struct TestRecord {
        int status = kStatusNotRun;
        QString text;
        bool done = false;
    };

    // Raises MyException when "appBoot.conf" lacks "IsPortableInstall" or the
    // engine does not start.
    explicit NetworkTestWindow(QWidget* parent = nullptr);
    ~NetworkTestWindow() override;

    // test: kHttpTest .. kJabberTest.
    const TestRecord& Test(int test) const { return mTests[test - 1]; }
    const TestEndpoints& Endpoints() const { return mEndpoints; }
    bool IsRunning() const { return mRunning; }

    // The main store of this mode; the caller deletes it.
    QSettings* OpenTestSettings() const;
    void SetStatusIcon(QLabel* icon, int status);

protected:
    bool event(QEvent* e) override;

protected slots:
    void OnRunTestBtnClicked();
    void OnApplyProxySettingsBtnClicked();
    void OnProxyEnabledChk(bool on);
    void OnProxyAutodetectChk(bool on);
    void OnProxyHostEditChanged(const QString& text);
    void OnProxyPortEditChanged();
    void httpOnResponseHeaderReceived();
    void httpOnRequestsDone();
    void httpsOnResponseHeaderReceived();
    void httpsOnRequestsDone();
    void httpsOnSslErrors(const QList<QSslError>& errors);
    void jabberOnSocketConnected();
    void jabberOnSocketError(QAbstractSocket::SocketError error);
    void jabberOnReadyRead();
    void OnTestTimeout();

private:
    void NameEndpoints();
    void LoadProxySettings();
    void DoProxyAutodetect();
    void MarkProxySettingsChanged();
    void SetProxyFieldsEnabled(bool on);
    void StartWebTest(int test);
    void OnWebHeader(int test);
    void OnWebDone(int test);
    void StartIaxTest();
    void StartJabberTest();
    void OnIaxTestEvent(const voip_event_record& record);
    void FinishTest(int test, int status, const QString& text);
    void CheckAllTestsDone();
    void EndIaxRegistration();
    void CreateIaxRegistration(const QString& host);
    void CloseJabberSocket();
    QLabel* StatusLabel(int test) const;
    QLabel* StatusIcon(int test) const;

    TestRecord mTests[4];
    QNetworkAccessManager* mHttp = nullptr;   // client of the HTTP test
    QNetworkAccessManager* mHttps = nullptr;  // client of the HTTPS test
    QPointer<QNetworkReply> mHttpReply;
    QPointer<QNetworkReply> mHttpsReply;
    QSslSocket* mJabber = nullptr;
    QTimer* mTimeout = nullptr;  // ends a run whose tests wait too long
    QString mProxyHost;
    int mProxyPort = 0;
    bool mPortable = true;
    bool mProxyChanged = false;
    bool mRunning = false;
    int mRegistrationId = -1;  // the current run's registration, -1 none
    HostLookup mLookup;        // the registration host's name, off the window's thread
    int mIaxLookup = 0;        // its ticket while it runs; 0 none
    TestEndpoints mEndpoints;
};

}  // namespace NetTest
