// The network test window against local endpoints: a small HTTP and HTTPS
// server, an HTTP proxy, the scripted IAX2 peer and prosody (testbed.py).
#include "core/app/MyException.h"
#include "core/services/HostLookup.h"
#include "nettest/MySpinBox.h"
#include "nettest/NetTestEvents.h"
#include "nettest/NetTestSettings.h"
#include "nettest/NetworkTestWindow.h"
#include "resources/Resources.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QImageReader>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QTest>

#include <QResource>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

using NetTest::NetworkTestWindow;

namespace {

QString Src(const char* rel) { return QString::fromStdString(zvtest::SourcePath(rel)); }

// The system's interpreter: a version manager's shim in the PATH costs seconds per start.
QString Python() {
    return QFile::exists("/usr/bin/python3") ? QStringLiteral("/usr/bin/python3") : QStringLiteral("python3");
}

// A helper process that prints one JSON line and then serves until stopped.
class Helper {
public:
    // Waits up to 20 seconds for the first line of output. If none comes, or it is not a JSON
    // object, mFirst stays empty and Port gives 0 for any name, which SetUp checks for the
    // testbed.
    Helper(const QString& program, const QStringList& args, bool graceful = true) : mGraceful(graceful) {
        // Standard error goes to the null device apart from standard output, so a warning from the
        // helper cannot arrive ahead of the JSON line and be parsed in its place.
        mProc.setProcessChannelMode(QProcess::SeparateChannels);
        mProc.setStandardErrorFile(QProcess::nullDevice());
        mProc.start(program, args);
        QElapsedTimer t;
        t.start();
        while (!mProc.canReadLine() && t.elapsed() < 20000) mProc.waitForReadyRead(200);
        mFirst = QJsonDocument::fromJson(mProc.readLine()).object();
    }
    // Closes the helper's standard input, then asks it to end with SIGTERM, or kills it at once if
    // it was made with graceful = false. One that is still there after 5 seconds is killed, and
    // the last wait collects it before QProcess is destroyed.
    ~Helper() {
        mProc.closeWriteChannel();
        if (mGraceful) mProc.terminate();
        else mProc.kill();
        if (!mProc.waitForFinished(5000)) mProc.kill();
        mProc.waitForFinished(2000);
    }
    const QJsonObject& First() const { return mFirst; }
    int Port(const char* name) const { return mFirst.value(QLatin1String(name)).toInt(); }

private:
    bool mGraceful;
    QProcess mProc;
    QJsonObject mFirst;
};

// Test CA and a server certificate for "localhost" only.
struct Certs {
    zvtest::TempDir dir;
    QString ca, cert, key, otherCa;
    Certs() {
        const QString d = QString::fromStdString(dir.path());
        ca = d + "/ca.pem";
        cert = d + "/srv.pem";
        key = d + "/srv.key";
        otherCa = d + "/other-ca.pem";
        // The server certificate is signed by ca.pem. other-ca.pem signs nothing the servers use,
        // so trusting it alone must make HTTPS fail. The certificate names localhost and no
        // address, which is why the settings reach the web server as "localhost" and not as
        // 127.0.0.1. The commands are joined with && because each needs the files of the ones
        // before it.
        const QString sh = QStringLiteral(
            "cd '%1' && "
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Nettest CA' -keyout ca.key -out ca.pem && "
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Other CA' -keyout o.key -out other-ca.pem && "
            "openssl req -newkey rsa:2048 -nodes -subj '/CN=localhost' -keyout srv.key -out srv.csr && "
            "printf 'subjectAltName=DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > ext && "
            "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext -out srv.pem")
                               .arg(d);
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start("sh", {"-c", sh});
        p.waitForFinished(60000);
        // openssl leaves a new private key readable by its owner alone; this lets a server process
        // that runs under another account read it as well.
        chmod(key.toLocal8Bit().constData(), 0644);
    }
};

// Certificates and servers are costly to start, so one set serves the whole suite, while each test
// gets its own folder, settings store and, where it asks for one, IAX2 peer. Tests change the
// settings to point a window at the servers and must do so before they build the window, which
// shows hosts and proxy values as soon as it exists.
class NetTestWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The certificates and the folder come first, since their paths are arguments of the
        // testbed.
        gCerts = new Certs();
        gProsodyDir = new zvtest::TempDir();
        gBed = new Helper(Python(), {Src("tests/nettest/testbed.py"), "--http", "--https", gCerts->cert,
                                      gCerts->key, "--proxy", QString::fromStdString(gProsodyDir->file("proxy.log")),
                                      "--silent", "--garbage", "--prosody",
                                      QString::fromStdString(gProsodyDir->path()), gCerts->cert, gCerts->key});
    }
    static void TearDownTestSuite() {
        // The testbed ends before the two folders go, because its servers were given files inside
        // them.
        delete gBed;
        delete gProsodyDir;
        delete gCerts;
    }

    void SetUp() override {
        // A testbed that failed to start gives port 0. The fatal assertion then keeps the test's
        // body from running against servers that are not there.
        ASSERT_GT(gBed->Port("xmpp"), 0) << "testbed did not start";
        mOldDir = QDir::currentPath();
        // The folder becomes the current directory because the window looks there for its boot
        // file and store; the test that removes appBoot.conf from it gets the start error.
        QDir::setCurrent(QString::fromStdString(mDir.path()));
        zvtest::WriteFile(mDir.file("appBoot.conf"), "[General]\nIsPortableInstall=true\n");
        mStore = std::make_unique<QSettings>(QString::fromStdString(mDir.file("Zorvelin.conf")), QSettings::IniFormat);
        Set("Prefs/ProxyAutodetect", false);
        Set("NetTest/WebHost", "localhost");
        Set("NetTest/HttpPort", gBed->Port("http"));
        Set("NetTest/HttpsPort", gBed->Port("https"));
        Set("NetTest/CACertificates", gCerts->ca);
        Set("NetTest/ChatHost", "localhost");
        Set("NetTest/ChatPort", gBed->Port("xmpp"));
        Set("NetTest/TimeoutSeconds", 3);
        // A proxy variable inherited from the shell would upset the autodetect test, which expects
        // an empty host once it has unset http_proxy.
        unsetenv("http_proxy");
        unsetenv("all_proxy");
    }
    void TearDown() override {
        mPeer.reset();
        QDir::setCurrent(mOldDir);
    }

public:
    // Writes the value to the file at once rather than when the event loop next gets to it, so a
    // window or program started right after finds it.
    void Set(const char* key, const QVariant& v) {
        mStore->setValue(QLatin1String(key), v);
        mStore->sync();
    }
    // The scripted IAX2 peer for `runs` registrations in the given mode.
    void StartPeer(const char* mode, int runs = 1) {
        // The new peer is started before the assignment ends the old one, so the two overlap for a
        // moment when a test calls this twice. That works because the port is read from the peer's
        // own JSON line instead of being fixed.
        mPeer = std::make_unique<Helper>(Python(), QStringList{Src("tests/engine/iax2/iax_peer.py"), "--bind",
                                                                "main=127.0.0.1", "--scenario", "register", "-o",
                                                                "user=nettest", "-o", QString("mode=") + mode,
                                                                "-o", QString("count=%1").arg(runs), "-o",
                                                                "secret=", "--timeout", "60"},
                                         false);
        Set("NetTest/RegistrationHost",
            QString("127.0.0.1:%1").arg(mPeer->First().value("ports").toObject().value("main").toInt()));
    }
protected:
    // Waits by running the event loop in steps of 20 ms, since the window needs its events to make
    // progress; a plain sleep would stall the run. Returns false if the tests are still running
    // when the time is up, so callers assert on it before they look at results.
    static bool WaitIdle(NetworkTestWindow& w, int ms = 15000) {
        QElapsedTimer t;
        t.start();
        while (w.IsRunning() && t.elapsed() < ms) QTest::qWait(20);
        return !w.IsRunning();
    }
    static QString Text(const NetworkTestWindow& w, int test) { return w.Test(test).text; }
    static std::string Texts(const NetworkTestWindow& w) {
        QStringList l;
        for (int t = NetTest::kHttpTest; t <= NetTest::kJabberTest; ++t) l << Text(w, t);
        return l.join(" | ").toStdString();
    }

    static Certs* gCerts;
    static zvtest::TempDir* gProsodyDir;
    static Helper* gBed;
    zvtest::TempDir mDir;
    QString mOldDir;
    std::unique_ptr<QSettings> mStore;
    std::unique_ptr<Helper> mPeer;
};
Certs* NetTestWindowTest::gCerts = nullptr;
zvtest::TempDir* NetTestWindowTest::gProsodyDir = nullptr;
Helper* NetTestWindowTest::gBed = nullptr;

// This and Res convert to the same pixel format, so that comparing the two images compares their
// pixels and not the way each was stored.
QImage IconImage(QLabel* l) { return l->pixmap(Qt::ReturnByValue).toImage().convertToFormat(QImage::Format_ARGB32); }
QImage Res(const char* path) { return QPixmap(QString::fromLatin1(path)).toImage().convertToFormat(QImage::Format_ARGB32); }

TEST_F(NetTestWindowTest, AllFourPassAgainstLocalServersAndCanRunAgain) {
    StartPeer("reject", 2);  // a refused test account still shows the server answers
    NetworkTestWindow w;
    w.show();
    // The second pass shows that a finished run leaves the window ready for another. click() does
    // nothing on a disabled button, so the button has to be enabled again by then, and the peer
    // was started for two registrations, one for each pass.
    for (int run = 0; run < 2; ++run) {
        w.runTestsBtn->click();
        // Checked before the event loop runs again: the click itself must disable the button and
        // set the message.
        EXPECT_FALSE(w.runTestsBtn->isEnabled());
        EXPECT_EQ(w.summaryMessageLabel->text(), "Running tests, please wait...");
        ASSERT_TRUE(WaitIdle(w)) << "run " << run;
        for (int t = NetTest::kHttpTest; t <= NetTest::kJabberTest; ++t) {
            EXPECT_EQ(w.Test(t).status, NetTest::kStatusPassed) << "test " << t << ": " << Text(w, t).toStdString();
        }
        EXPECT_EQ(w.summaryMessageLabel->text(), "All tests passed") << Texts(w);
        EXPECT_EQ(w.httpStatusLabel->text(), "Passed");
        EXPECT_EQ(w.jabberStatusLabel->text(), "Passed");
        EXPECT_EQ(IconImage(w.summaryStatusIcon), Res(":/rc/netTestStatusOk.png"));
        EXPECT_EQ(IconImage(w.iaxStatusIcon), Res(":/rc/netTestStatusOk.png"));
        EXPECT_TRUE(w.runTestsBtn->isEnabled());
    }
}

// Without endpoints of its own the test checks the softphone's servers: its
// Servers settings where they are set (the registration server before the
// call server), else its defaults, and the service's web site. The test's
// own settings still win.
TEST_F(NetTestWindowTest, ChecksTheSoftphonesOwnServersUnlessItsOwnSettingsNameOthers) {
    {
        // Reads a store with no keys at all, apart from the one SetUp filled, so what comes back
        // is the defaults.
        QSettings empty(QString::fromStdString(mDir.file("empty.conf")), QSettings::IniFormat);
        const NetTest::TestEndpoints e = NetTest::TestEndpoints::Read(empty);
        EXPECT_EQ(QStringList({e.webHost, e.registrationHost, e.chatHost, QString::number(e.chatPort)}).join(' '),
                  "www.zorvelin.net iax.zorvelin.net chat.zorvelin.net 5222");
    }
    StartPeer("reject", 2);
    const QString peer = mStore->value("NetTest/RegistrationHost").toString();
    // SetUp stored these, and they win over the Servers keys, so they have to go before those can
    // take effect.
    for (const char* key : {"NetTest/RegistrationHost", "NetTest/ChatHost", "NetTest/ChatPort"}) mStore->remove(key);
    // Port 1 is expected to refuse or ignore the test. A pass therefore shows that the
    // registration server, which is the real peer, was chosen over the call server.
    Set("Servers/CallServer", "127.0.0.1:1");
    Set("Servers/RegistrationServer", peer);
    Set("Servers/ChatServer", "localhost");
    Set("Servers/ChatPort", gBed->Port("xmpp"));
    NetworkTestWindow w;
    w.runTestsBtn->click();
    ASSERT_TRUE(WaitIdle(w));
    EXPECT_EQ(w.summaryMessageLabel->text(), "All tests passed") << Texts(w);
    EXPECT_EQ(w.Endpoints().chatHost + ':' + QString::number(w.Endpoints().chatPort),
              QStringLiteral("localhost:%1").arg(gBed->Port("xmpp")));
    // The call server, where no registration server is set apart.
    mStore->remove("Servers/RegistrationServer");
    // The same peer is now reachable through the call server alone and takes the second of its two
    // registrations.
    Set("Servers/CallServer", peer);
    // The test's own port for chat.
    Set("NetTest/ChatPort", 1);
    NetworkTestWindow again;
    again.runTestsBtn->click();
    ASSERT_TRUE(WaitIdle(again));
    EXPECT_EQ(again.Test(NetTest::kIaxTest).status, NetTest::kStatusPassed) << Texts(again);
    EXPECT_EQ(again.Test(NetTest::kJabberTest).status, NetTest::kStatusFailed) << Texts(again);
    EXPECT_EQ(Text(again, NetTest::kJabberTest), "Connection refused");
    EXPECT_EQ(again.Endpoints().registrationHost, peer);
}

// Counts the look-ups of one host made through the resolver that stalls. It is atomic because the
// resolver adds to it on the look-up's thread while the test reads it on its own.
std::atomic<int>& SilentResolverAsked() {
    static std::atomic<int> n{0};
    return n;
}

TEST_F(NetTestWindowTest, FailuresEndInTheFailedStateWithinTheTimeOut) {
    // One thing put wrong, and the single test that must fail for it. A test of 0 matches none of
    // the numbers in the loop below, so all four are expected to pass, as with the 404 answer: a
    // server that replies at all counts as reached.
    struct Case {
        const char* name;
        std::function<void(NetTestWindowTest*)> setup;
        int test;
        QString text;              // empty: any text
        std::vector<std::string> printed = {};  // in what the run prints
    };
    // Each setup changes one endpoint or certificate setting and leaves the others working, so a
    // case also shows that one failing test does not pull the others down.
    const std::vector<Case> cases = {
        {"404 passes", [](NetTestWindowTest* f) { f->Set("NetTest/HttpPort", gBed->Port("http404")); }, 0, {},
         {"onResponseHeaderReceived:\nHTTP 404 Not Found\r\n", "\r\nX-Note: gone?[2J? for now\r\n"}},
        {"refused HTTP", [](NetTestWindowTest* f) { f->Set("NetTest/HttpPort", 1); }, NetTest::kHttpTest,
         "Connection refused"},
        {"never answering HTTP",
         [](NetTestWindowTest* f) { f->Set("NetTest/HttpPort", gBed->Port("silent")); }, NetTest::kHttpTest,
         "Timed out"},
        {"untrusted HTTPS", [](NetTestWindowTest* f) { f->Set("NetTest/CACertificates", gCerts->otherCa); },
         NetTest::kHttpsTest, {}},
        {"XMPP port that never answers",
         [](NetTestWindowTest* f) { f->Set("NetTest/ChatPort", gBed->Port("silent")); }, NetTest::kJabberTest,
         "Timed out"},
        {"not XMPP", [](NetTestWindowTest* f) { f->Set("NetTest/ChatPort", gBed->Port("garbage")); },
         NetTest::kJabberTest, "The server on the chat port does not speak XMPP"},
        {"refused XMPP", [](NetTestWindowTest* f) { f->Set("NetTest/ChatPort", 1); }, NetTest::kJabberTest,
         "Connection refused"},
        {"silent IAX2 server", [](NetTestWindowTest* f) { f->StartPeer("ignore"); }, NetTest::kIaxTest, {}},
        {"unresolvable IAX2 host",
         [](NetTestWindowTest* f) { f->Set("NetTest/RegistrationHost", "no-such-host.invalid"); },
         NetTest::kIaxTest, "Error initiating registration"},
        // A resolver that takes the query and never answers holds neither
        // the window nor the run.
        {"IAX2 host whose resolver never answers",
         [](NetTestWindowTest* f) {
             f->Set("NetTest/RegistrationHost", "iax.name.test:4569");
             // Sleeps 3 seconds against a time-out of 1 second and a limit of 2.5 seconds for the
             // whole run. A run that waited for the resolver to return would go over that limit
             // and fail the case.
             HostLookup::SetResolver([](const std::string& host, std::string*) {
                 // Other names may pass through the same resolver, so just this host is counted
                 // and the check after the loop speaks of it alone.
                 if (host == "iax.name.test") ++SilentResolverAsked();
                 std::this_thread::sleep_for(std::chrono::seconds(3));
                 return HostLookup::Result::NotFound;
             });
         },
         NetTest::kIaxTest, "Error initiating registration"},
    };
    // Shorter than the 3 seconds of SetUp, since several of the cases last until the time-out.
    Set("NetTest/TimeoutSeconds", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The store outlives each case, so everything a setup may have changed is put back first;
        // StartPeer also rewrites the registration host. The case's own setup has to come after
        // these lines, or they would undo it.
        StartPeer("accept");
        Set("NetTest/HttpPort", gBed->Port("http"));
        Set("NetTest/ChatPort", gBed->Port("xmpp"));
        Set("NetTest/CACertificates", gCerts->ca);
        c.setup(this);
        NetworkTestWindow w;
        QElapsedTimer t;
        t.start();
        bool idle = false;
        // The wait is inside the capture too, because the run prints as answers arrive and not
        // just on the click.
        const std::string printed = zvtest::CaptureStdout([&] {
            w.runTestsBtn->click();
            idle = WaitIdle(w);
        });
        ASSERT_TRUE(idle);
        // The time-out of 1000 ms plus 1500 ms of slack: a run has to end within 2.5 seconds. The
        // tests must therefore run side by side or finish quickly, as four time-outs in a row
        // would not fit.
        EXPECT_LT(t.elapsed(), 1000 + 1500);
        for (const std::string& p : c.printed) EXPECT_NE(printed.find(p), std::string::npos) << printed;
        // Header text sent by a server ends up in this output. The escape and bell characters
        // would act on a terminal, so neither may come through in any case.
        EXPECT_EQ(printed.find_first_of("\x1B\x07"), std::string::npos) << printed;
        for (int n = NetTest::kHttpTest; n <= NetTest::kJabberTest; ++n) {
            const bool failing = n == c.test;
            EXPECT_EQ(w.Test(n).status, failing ? NetTest::kStatusFailed : NetTest::kStatusPassed)
                << "test " << n << ": " << Text(w, n).toStdString();
            if (failing && !c.text.isEmpty()) {
                EXPECT_EQ(Text(w, n), c.text);
            }
        }
        EXPECT_EQ(w.summaryMessageLabel->text(), c.test ? "Some tests failed" : "All tests passed");
        if (c.test) {
            EXPECT_EQ(IconImage(w.summaryStatusIcon), Res(":/rc/netTestStatusFailed.png"));
            EXPECT_FALSE(Text(w, c.test).isEmpty());
        }
        // Taken away again so that it cannot slow down look-ups in whatever runs next.
        HostLookup::SetResolver(nullptr);
    }
    EXPECT_EQ(SilentResolverAsked().load(), 1);  // on the look-up's thread, not the window's
}

TEST_F(NetTestWindowTest, WebTestsGoThroughTheConfiguredProxy) {
    StartPeer("accept", 2);
    const std::string log = gProsodyDir->file("proxy.log");
    // The log lies in the folder the suite shares and the proxy adds to it, so it is emptied
    // before each run to hold that run's requests alone.
    zvtest::WriteFile(log, "");
    Set("Prefs/Proxy/HTTPSProxyHost", "127.0.0.1");
    Set("Prefs/Proxy/HTTPSProxyPort", gBed->Port("proxy"));
    NetworkTestWindow w;
    // Just a host and a port were stored, with no flag of its own for the box, so the tick has to
    // follow from them.
    EXPECT_TRUE(w.proxyEnabledChk->isChecked());
    EXPECT_EQ(w.proxyPortEdit->value(), gBed->Port("proxy"));
    w.runTestsBtn->click();
    ASSERT_TRUE(WaitIdle(w));
    EXPECT_EQ(w.summaryMessageLabel->text(), "All tests passed") << Texts(w);
    const std::string seen = zvtest::ReadFile(log);
    // A proxy is asked for plain HTTP with the full address in the request line, and for HTTPS
    // with CONNECT to host and port. Finding both in the log shows that each web test used it,
    // which a pass alone would not tell.
    EXPECT_NE(seen.find("GET http://localhost:" + std::to_string(gBed->Port("http")) + "/site/ HTTP/1.1"),
              std::string::npos)
        << seen;
    EXPECT_NE(seen.find("CONNECT localhost:" + std::to_string(gBed->Port("https"))), std::string::npos) << seen;

    // "Proxy Enabled" with no host goes direct and is switched off.
    zvtest::WriteFile(log, "");
    w.proxyHostEdit->clear();
    w.runTestsBtn->click();
    // Looked at before the wait: the box is switched off when the run starts, not when it ends.
    EXPECT_FALSE(w.proxyEnabledChk->isChecked());
    EXPECT_FALSE(w.proxyHostEdit->isEnabled());
    ASSERT_TRUE(WaitIdle(w));
    EXPECT_EQ(w.summaryMessageLabel->text(), "All tests passed") << Texts(w);
    // An empty log proves that the run went direct, as the proxy is still up and would have
    // recorded a request.
    EXPECT_EQ(zvtest::ReadFile(log), "");
}

TEST_F(NetTestWindowTest, AutodetectReadsTheSystemProxy) {
    setenv("http_proxy", "http://127.0.0.1:3128", 1);
    Set("Prefs/ProxyAutodetect", true);
    {
        NetworkTestWindow w;
        EXPECT_TRUE(w.proxyAutodetectChk->isChecked());
        EXPECT_EQ(w.proxyHostEdit->text(), "127.0.0.1");
        EXPECT_EQ(w.proxyPortEdit->value(), 3128);
        EXPECT_TRUE(w.proxyEnabledChk->isChecked());
        // Detected values are shown but cannot be edited while autodetection is on.
        EXPECT_FALSE(w.proxyHostEdit->isEnabled());
        EXPECT_FALSE(w.proxyEnabledChk->isEnabled());
    }
    // The first window is gone by now. The second reads the environment afresh and must show an
    // empty host and port 0, not the values found before.
    unsetenv("http_proxy");
    {
        NetworkTestWindow w;
        EXPECT_EQ(w.proxyHostEdit->text(), "");
        EXPECT_EQ(w.proxyPortEdit->value(), 0);
        EXPECT_FALSE(w.proxyEnabledChk->isChecked());
    }
}

TEST_F(NetTestWindowTest, SaveProxySettingsWritesTheStoreAndDisablesItself) {
    Set("Prefs/Proxy/HTTPSProxyHost", "");
    NetworkTestWindow w;
    EXPECT_FALSE(w.saveProxySettingsBtn->isEnabled());
    QTest::mouseClick(w.proxyEnabledChk, Qt::LeftButton);
    EXPECT_TRUE(w.proxyHostEdit->isEnabled());
    QTest::keyClicks(w.proxyHostEdit, "proxy.test");
    // Selects the number already in the field, so that the typed digits replace it instead of
    // being added to it.
    w.proxyPortEdit->selectAll();
    QTest::keyClicks(w.proxyPortEdit, "8080");
    EXPECT_TRUE(w.saveProxySettingsBtn->isEnabled());
    w.saveProxySettingsBtn->click();
    EXPECT_FALSE(w.saveProxySettingsBtn->isEnabled());
    // The window wrote through a settings object of its own; this brings its changes into the one
    // the test reads.
    mStore->sync();
    EXPECT_EQ(mStore->value("Prefs/Proxy/HTTPSProxyHost").toString(), "proxy.test");
    EXPECT_EQ(mStore->value("Prefs/Proxy/HTTPSProxyPort").toInt(), 8080);
    EXPECT_FALSE(mStore->value("Prefs/ProxyAutodetect").toBool());
    NetworkTestWindow again;
    EXPECT_EQ(again.proxyHostEdit->text(), "proxy.test");
    EXPECT_TRUE(again.proxyEnabledChk->isChecked());
}

TEST_F(NetTestWindowTest, MissingBootConfigurationIsAStartError) {
    QFile::remove(QString::fromStdString(mDir.file("appBoot.conf")));
    try {
        NetworkTestWindow w;
        // Reached when the constructor does not throw. An exception of another type passes the
        // handler below and is reported by GoogleTest as a failure.
        FAIL() << "no exception";
    } catch (const MyException& e) {
        EXPECT_STREQ(e.what(),
                     "SoftphoneStartup: Could not find application startup configuration, application cannot start");
    }
}

// The real program: "--testnetwork" opens the window (from the program's own
// folder, where "appBoot.conf" lives) and ends on SIGTERM.
TEST_F(NetTestWindowTest, ProgramOpensTheTestWindowInItsFolder) {
    const QString bin = QString::fromStdString(mDir.file("zorvelin"));
    ASSERT_TRUE(QFile::copy(QString::fromStdString(zvtest::BinaryPath("core/zorvelin")), bin));
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    // The program is copied next to appBoot.conf but started in the root folder, so it can find
    // the file by its own location and not by the current directory.
    p.setWorkingDirectory("/");
    p.start(bin, {"--testnetwork"});
    ASSERT_TRUE(p.waitForStarted());
    // Success here is the time running out: waitForFinished gives false while the program is still
    // up after 2.5 seconds. If it ended early, its output is shown.
    EXPECT_FALSE(p.waitForFinished(2500)) << p.readAll().toStdString();
    p.terminate();
    ASSERT_TRUE(p.waitForFinished(10000));
    // A process that a signal kills counts as CrashExit, so a normal exit with code 0 means the
    // program caught SIGTERM and shut down by itself.
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0) << p.readAll().toStdString();
}

// ---------------------------------------------------------------- form

TEST_F(NetTestWindowTest, FormStartsWithUnknownIconsEmptyTextsAndItsLabels) {
    NetworkTestWindow w;
    EXPECT_EQ(w.objectName(), "UiNetworkTestWindow");
    EXPECT_EQ(w.windowTitle(), "MainWindow");
    EXPECT_EQ(w.size(), QSize(411, 773));
    for (QLabel* icon : {w.httpStatusIcon, w.httpsStatusIcon, w.iaxStatusIcon, w.jabberStatusIcon,
                         w.summaryStatusIcon}) {
        EXPECT_EQ(IconImage(icon), Res(":/rc/netTestStatusUnknown.png")) << icon->objectName().toStdString();
    }
    for (QLabel* l : {w.httpStatusLabel, w.httpsStatusLabel, w.iaxStatusLabel, w.jabberStatusLabel,
                      w.summaryMessageLabel}) {
        EXPECT_TRUE(l->text().isEmpty());
    }
    EXPECT_EQ(IconImage(w.label_2), Res(":/rc/netTestWindowImg.png"));
    const std::vector<std::pair<const char*, QString>> texts = {
        {"groupBox", "HTTP/HTTPS Proxy Settings"},
        {"groupBox_2", "Network Test Result"},
        {"runTestsBtn", " Run Network Test "},
        {"resultArrowLabel", "-> Result:"},
        {"proxyEnabledChk", "Proxy Enabled"},
        {"proxyAutodetectChk", "Proxy Autodetect"},
        {"saveProxySettingsBtn", "Save Proxy Settings"},
        {"hTTPSProxyserverLabel", "HTTPS Proxy server"},
        {"hTTPSProxyportLabel", "HTTPS Proxy port"},
        {"label_6", "Status:"},
        {"label",
         "This application tests your network connection and the access to all the services needed for the "
         "Softphone to run"},
    };
    for (const auto& t : texts) {
        QObject* o = w.findChild<QObject*>(QLatin1String(t.first));
        ASSERT_TRUE(o) << t.first;
        // Labels, buttons and check boxes carry their words in "text". A group box has no such
        // property, which reads as an empty string, so its "title" is taken instead.
        QString got = o->property("text").toString();
        if (got.isEmpty()) got = o->property("title").toString();
        EXPECT_EQ(got, t.second) << t.first;
    }
    EXPECT_TRUE(w.groupBox->font().bold());
    EXPECT_EQ(w.groupBox->font().pointSize(), 9);
    EXPECT_FALSE(w.proxyEnabledChk->font().bold());
    EXPECT_EQ(w.summaryMessageLabel->font().pointSize(), 10);
    EXPECT_TRUE(w.summaryMessageLabel->font().bold());
    EXPECT_FALSE(w.saveProxySettingsBtn->isEnabled());
    // The form's own titles, before the window names its hosts in them.
    QMainWindow bare;
    Ui::UiNetworkTestWindow form;
    form.setupUi(&bare);
    EXPECT_EQ(QStringList({form.httpProtocolGroupbox->title(), form.httpsProtocolGroupbox->title(),
                           form.groupBox_3->title(), form.groupBox_4->title()}),
              QStringList({"Web (HTTP): Outgoing TCP port 80", "Web (HTTPS): Outgoing TCP port 443",
                           "Voice (IAX2): Outgoing UDP port 4569", "Chat (Jabber): Outgoing TCP port 5222"}));
}

// Each box names the host and the port its test reaches, from the same
// settings the test reads.
TEST_F(NetTestWindowTest, EachBoxNamesTheHostAndPortItTests) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, QVariant>> settings;  // after all are cleared
        QStringList titles;                                      // HTTP, HTTPS, IAX2, chat
    };
    const std::vector<Case> cases = {
        {"the service's own", {}, {"Web (HTTP): www.zorvelin.net, TCP port 80",
                                   "Web (HTTPS): www.zorvelin.net, TCP port 443",
                                   "Voice (IAX2): iax.zorvelin.net, UDP port 4569",
                                   "Chat (Jabber): chat.zorvelin.net, TCP port 5222"}},
        {"the softphone's servers",
         {{"Servers/CallServer", "calls.test:4571"}, {"Servers/RegistrationServer", "pbx.test:4570"},
          {"Servers/ChatServer", "im.test"}, {"Servers/ChatPort", 5223}},
         {"Web (HTTP): www.zorvelin.net, TCP port 80",
          "Web (HTTPS): www.zorvelin.net, TCP port 443", "Voice (IAX2): pbx.test, UDP port 4570",
          "Chat (Jabber): im.test, TCP port 5223"}},
        {"the test's own",
         {{"Servers/CallServer", "calls.test"}, {"NetTest/WebHost", "web.test"}, {"NetTest/HttpPort", 8080},
          {"NetTest/HttpsPort", 8443}, {"NetTest/RegistrationHost", "10.0.0.1"}, {"NetTest/ChatHost", "xmpp.test"},
          {"NetTest/ChatPort", 15222}},
         {"Web (HTTP): web.test, TCP port 8080", "Web (HTTPS): web.test, TCP port 8443",
          "Voice (IAX2): 10.0.0.1, UDP port 4569", "Chat (Jabber): xmpp.test, TCP port 15222"}},
        {"a registration server the engine refuses", {{"Servers/CallServer", "pbx.test:99999"}},
         {"Web (HTTP): www.zorvelin.net, TCP port 80",
          "Web (HTTPS): www.zorvelin.net, TCP port 443", "Voice (IAX2): pbx.test:99999, UDP",
          "Chat (Jabber): chat.zorvelin.net, TCP port 5222"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the local endpoints from SetUp would win in each case and the titles would
        // name localhost. No test is run here, so the hosts need not exist.
        mStore->clear();
        Set("Prefs/ProxyAutodetect", false);
        for (const auto& kv : c.settings) Set(kv.first, kv.second);
        NetworkTestWindow w;
        EXPECT_EQ(QStringList({w.httpProtocolGroupbox->title(), w.httpsProtocolGroupbox->title(),
                               w.groupBox_3->title(), w.groupBox_4->title()}),
                  c.titles);
    }
}

TEST_F(NetTestWindowTest, PortFieldReportsKeysButNotArrowsAndStopsAtTheLastPort) {
    NetworkTestWindow w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // No proxy is stored, so the field may start disabled, and a disabled field would ignore the
    // click and the key.
    w.proxyPortEdit->setEnabled(true);
    int edits = 0;
    QObject::connect(w.proxyPortEdit, &MySpinBox::valueEdited, [&] { ++edits; });
    // The arrow is not a widget of its own, so its place has to be asked of the style, with an
    // option that describes the field as it is now. This keeps the click on the arrow under any
    // style or font.
    QStyleOptionSpinBox opt;
    opt.initFrom(w.proxyPortEdit);
    opt.subControls = QStyle::SC_SpinBoxUp;
    opt.stepEnabled = QAbstractSpinBox::StepUpEnabled;
    const QRect up = w.proxyPortEdit->style()->subControlRect(QStyle::CC_SpinBox, &opt, QStyle::SC_SpinBoxUp,
                                                              w.proxyPortEdit);
    const int before = w.proxyPortEdit->value();
    QTest::mouseClick(w.proxyPortEdit, Qt::LeftButton, {}, up.center());
    EXPECT_EQ(w.proxyPortEdit->value(), before + 1);
    // The arrow changed the number but did not count as an edit, so the save button stays off; the
    // typed key below raises the signal once and turns it on.
    EXPECT_EQ(edits, 0);
    EXPECT_FALSE(w.saveProxySettingsBtn->isEnabled());
    QTest::keyClick(w.proxyPortEdit, Qt::Key_5);
    EXPECT_EQ(edits, 1);
    EXPECT_TRUE(w.saveProxySettingsBtn->isEnabled());
    // 65540 is above the field's maximum, so it is cut to 65535 and not refused or wrapped round.
    w.proxyPortEdit->setValue(65540);
    EXPECT_EQ(w.proxyPortEdit->value(), 65535);
}

TEST(NetTestResources, ImagesHaveTheirFormatsAndSizes) {
    InitResources();
    struct R {
        const char* path;
        const char* format;
        QSize size;
    };
    for (const R& r : {R{":/rc/netTestStatusFailed.png", "png", {32, 32}},
                       R{":/rc/netTestStatusWait.png", "png", {32, 32}},
                       R{":/rc/netTestStatusOk.png", "png", {30, 32}},
                       R{":/rc/netTestWindowImg.png", "png", {32, 32}},
                       R{":/rc/netTestStatusAnimatedWait.gif", "gif", {32, 32}},
                       R{":/rc/netTestStatusUnknown.png", "png", {32, 32}}, R{":/tray_online.png", "png", {32, 32}},
                       R{":/tray_offline.png", "png", {32, 32}}, R{":/tray_half_online.png", "png", {32, 32}}}) {
        QImageReader reader(QString::fromLatin1(r.path));
        EXPECT_EQ(reader.format(), QByteArray(r.format)) << r.path;
        EXPECT_EQ(reader.size(), r.size) << r.path;
        QResource res(QString::fromLatin1(r.path));
        EXPECT_TRUE(res.isValid()) << r.path;
        EXPECT_EQ(res.compressionAlgorithm(), QResource::NoCompression) << r.path;
    }
    QMovie movie(":/rc/netTestStatusAnimatedWait.gif");
    // A GIF with a single frame would pass the checks above and still not move in the window.
    EXPECT_GT(movie.frameCount(), 1);
}

// Run under an Xvfb of its own by its own ctest entry: the window after a run with one
// failure, for a person to look at.
TEST_F(NetTestWindowTest, Screenshot) {
    const char* out = getenv("ZV_SCREENSHOT_DIR");
    if (!out) GTEST_SKIP() << "ZV_SCREENSHOT_DIR not set";
    StartPeer("accept");
    // Makes the chat test fail while the others pass, so the last picture shows both kinds of
    // result.
    Set("NetTest/ChatPort", 1);
    NetworkTestWindow w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // Gives the window time to paint before it is grabbed.
    QTest::qWait(200);
    QDir().mkpath(out);
    EXPECT_TRUE(w.grab().save(QString(out) + "/nettest-window-before.png"));
    w.runTestsBtn->click();
    // Short enough to be meant to catch the run under way, though nothing checks that it is.
    QTest::qWait(150);
    EXPECT_TRUE(w.grab().save(QString(out) + "/nettest-window-running.png"));
    ASSERT_TRUE(WaitIdle(w));
    QTest::qWait(200);
    EXPECT_TRUE(w.grab().save(QString(out) + "/nettest-window-after.png"));
}

}  // namespace

// GoogleTest takes its own flags out of argv before Qt reads the rest. The platform has to be
// chosen before QApplication is built, and QApplication has to exist before a test makes a widget
// or a pixmap. A platform already set in the environment is kept, so the tests can also run on a
// real display.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Test discovery runs without the tests' environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    InitResources();
    return RUN_ALL_TESTS();
}
