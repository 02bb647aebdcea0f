// The local web interface of the running program: the real application
// object with the real main page (offscreen, temporary profile) against the
// scripted IAX2 peer, driven with real curl. Calls, DTMF, hang-up and the
// credit reach the real call path; other origins change nothing.
#include "tests/ui/windows/MainPageFixture.h"

#include "core/services/Logger.h"
#include "core/webif/HTTPServer.h"
#include "tests/core/webif/PageServer.h"

#include <QProcess>
#include <QTcpServer>
#include <QWebFrame>
#include <QWebPage>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

using namespace apptest;

namespace {

const std::string k200 = std::string(HTTPServerNs::kReply200Header) + HTTPServerNs::kReply200Body;
const std::string k403 = HTTPServerNs::kReply403;
const char kShop[] = "https://www.zorvelin.net/shop/click.html";

class WebInterfaceTest : public MainPageTest {
protected:
    void SetUp() override {
        MainPageTest::SetUp();
        ASSERT_EQ(std::system(("mkdir -p '" + prog_ + "/webif' && cp '" + zvtest::SourcePath("core/webif/credit.tpl") +
                               "' '" + prog_ + "/webif/'")
                                  .c_str()),
                  0);
    }
    uint16_t Port() {
        HTTPServerNs::HTTPServer* server = app_->WebInterface();
        return server ? server->Port() : 0;
    }
    // A real curl request while this thread keeps the program running; the
    // reply as received, headers and body.
    std::string Curl(const QString& query, const QStringList& headers = {}) {
        QProcess p;
        QStringList args = {"-s", "-m", "10", "--http0.9", "--raw", "-i"};
        for (const QString& h : headers) args << "-H" << h;
        args << QString("http://127.0.0.1:%1/?%2").arg(Port()).arg(query);
        p.start("curl", args);
        PumpUntil([&] { return p.state() == QProcess::NotRunning; }, 15000);
        return p.readAllStandardOutput().toStdString();
    }
    std::string CurlFrom(const QString& query, const QString& referer) { return Curl(query, {"Referer: " + referer}); }
};

TEST_F(WebInterfaceTest, ClickToCallDtmfHangupAndCreditReachTheRealCall) {
    auto peer = StartPeer("call-in", {"user=alice", "secret=secret", "ring_ms=300", "dtmf_in=#1212*",
                                      "dtmf_wait=10", "hangup_wait=20"});
    ASSERT_TRUE(peer);
    StartAndLogIn(*peer);
    ASSERT_NE(Port(), 0);

    EXPECT_EQ(CurlFrom("action=call&callnumber=1001&callname=Shop's", kShop), k200);
    // The page hears of the call the way it hears of its own dials.
    ASSERT_TRUE(WaitFor(R"(onDial("1001","Shop's"))")) << Dump();
    ASSERT_TRUE(WaitFor(R"(onCallAnswered("1001","Shop's"))")) << Dump() << peer->Dump();
    EXPECT_EQ(app_->OutgoingHistory().Entries().at(0).name.toStdString(), "Shop's");

    // An encoded "#" is a "#"; a text with more than keypad digits sends nothing.
    EXPECT_EQ(CurlFrom("action=DTMF&callnumber=%2312", kShop), k200);
    EXPECT_EQ(CurlFrom("action=DTMF&callnumber=1%20x", kShop), k200);
    EXPECT_EQ(CurlFrom("action=dtmf&callnumber=12*", kShop), k200);

    // The credit comes from the main page into the template, HTML-escaped.
    Eval("softphone.registryWriteString('account', 'credit', '12.50 <b>EUR</b>'); true");
    std::string credit = zvtest::ReadFile(prog_ + "/webif/credit.tpl");
    credit.replace(credit.find("softphone::GETCREDIT##:"), 23, "12.50 &lt;b&gt;EUR&lt;/b&gt;");
    EXPECT_EQ(CurlFrom("action=getcredit", kShop), credit);

    // The engine's pings measure the link; the page shows its quality in the call.
    ASSERT_TRUE(PumpUntil([&] { return Js("String(softphone.getLinkQualityRating())") == "100"; }, 6000));
    ASSERT_TRUE(PumpUntil([&] { return Js("$('signal').title") == "Link quality 100 %"; }, 3000))
        << Js("$('signal').title");
    EXPECT_EQ(CurlFrom("action=hangup", kShop), k200);
    ASSERT_TRUE(WaitFor("onCallDisconnected()")) << Dump();
    ExpectPeerOk(*peer, 8000);
    const auto news = peer->Frames("rx", "IAX", "NEW");
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0]["ies"]["CALLED NUMBER"].str(), "1001");
    EXPECT_EQ(peer->Frames("rx", "DTMF").size(), 6u) << peer->Dump();
}

TEST_F(WebInterfaceTest, OtherOriginsAndMissingReferrersChangeNothing) {
    auto peer = StartPeer("silent", {"duration_ms=4000"});
    ASSERT_TRUE(peer);
    StartAndLogIn(*peer);
    struct Case {
        const char* what;
        QStringList headers;
    };
    const QString host = QString("Host: 127.0.0.1:%1").arg(Port());
    const std::vector<Case> cases = {
        {"no referring page", {}},
        {"another site", {"Referer: https://evil.example/x.html"}},
        {"a longer host", {"Referer: https://www.zorvelin.net.evil.com/"}},
        {"user info", {"Referer: https://www.zorvelin.net@evil.example/"}},
        {"plain http", {"Referer: http://www.zorvelin.net/"}},
        {"another port", {"Referer: https://www.zorvelin.net:8443/"}},
        {"an Origin of another site", {"Referer: https://www.zorvelin.net/", "Origin: https://evil.example"}},
        {"an opaque Origin", {"Referer: https://www.zorvelin.net/", "Origin: null"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* q : {"action=call&callnumber=100", "action=call&callnumber=100&user=bob&password=x",
                              "action=DTMF&callnumber=1", "action=hangup", "action=getcredit"}) {
            EXPECT_EQ(Curl(q, c.headers), k403) << q;
        }
    }
    // A page of another host name reaching the server through DNS is refused too.
    EXPECT_NE(Curl("action=call&callnumber=100", {"Referer: " + QString(kShop), "Host: rebind.example:80"}), k200);
    Pump(200);
    EXPECT_FALSE(HasPrefix("onDial(")) << Dump();
    EXPECT_TRUE(app_->OutgoingHistory().Entries().empty());
    EXPECT_NE(Main()->GetDisplayMode(), MainWindow::Dialling);
    EXPECT_NE(Main()->GetDisplayMode(), MainWindow::InCall);
    EXPECT_EQ(peer->Frames("rx", "IAX", "NEW").size(), 0u);
}

TEST_F(WebInterfaceTest, AUsersOwnPageIsAllowedThroughTheSetting) {
    auto peer = StartPeer("call-in", {"user=alice", "secret=secret", "ring_ms=100", "hangup_wait=15"});
    ASSERT_TRUE(peer);
    Set(HTTPServerNs::kAllowedOriginsKey, "https://www.zorvelin.net, http://localhost:8080");
    StartAndLogIn(*peer);
    EXPECT_EQ(CurlFrom("action=call&callnumber=300", "http://localhost:8080/my/dialer.html"), k200);
    ASSERT_TRUE(WaitFor(R"(onCallAnswered("300",""))")) << Dump() << peer->Dump();
    EXPECT_EQ(CurlFrom("action=hangup", "http://localhost:8081/my/dialer.html"), k403);
    EXPECT_EQ(Main()->GetDisplayMode(), MainWindow::InCall);
    EXPECT_EQ(CurlFrom("action=hangup", kShop), k200);
    ASSERT_TRUE(WaitFor("onCallDisconnected()")) << Dump();
    ExpectPeerOk(*peer, 8000);
}

// A page in the real web view, served from an origin the setting allows,
// starts a call and ends it through the browser's own requests.
TEST_F(WebInterfaceTest, APageInTheWebViewStartsAndEndsARealCall) {
    auto peer = StartPeer("call-in", {"user=alice", "secret=secret", "ring_ms=100", "hangup_wait=15"});
    ASSERT_TRUE(peer);
    // The page's origin goes into the setting before the program starts.
    quint16 pagePort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        pagePort = probe.serverPort();
    }
    const QString origin = QString("http://localhost:%1").arg(pagePort);
    Set(HTTPServerNs::kAllowedOriginsKey, "https://www.zorvelin.net, " + origin);
    StartAndLogIn(*peer);
    ASSERT_NE(Port(), 0);
    PageServer pages(pagePort);
    ASSERT_TRUE(pages.isListening());
    QWebPage click;
    int loads = 0;
    // The page's own image request, as a click-to-call link on a shop's page makes it.
    auto request = [&](const QString& query) {
        const QString done = QString("sent %1").arg(++loads);
        pages.page = ("<html><body><script>var img = new Image();"
                      "img.onload = img.onerror = function() { document.title = '" + done + "'; };"
                      "img.src = 'http://127.0.0.1:" + QString::number(Port()) + "/?" + query + "';"
                      "</script></body></html>").toUtf8();
        click.mainFrame()->load(QUrl(QString("%1/dialer.html?%2").arg(origin).arg(loads)));
        return PumpUntil([&] { return click.mainFrame()->title() == done; }, 10000);
    };
    ASSERT_TRUE(request("action=call&callnumber=400&callname=Shop"));
    ASSERT_TRUE(WaitFor(R"(onCallAnswered("400","Shop"))")) << Dump() << peer->Dump();
    EXPECT_EQ(Main()->GetDisplayMode(), MainWindow::InCall);
    ASSERT_TRUE(request("action=hangup"));
    ASSERT_TRUE(WaitFor("onCallDisconnected()")) << Dump();
    ExpectPeerOk(*peer, 8000);
    EXPECT_EQ(peer->Frames("rx", "IAX", "NEW").size(), 1u);
}

TEST_F(WebInterfaceTest, StartsLastOfTheStartup) {
    ASSERT_TRUE(StartApp());
    Logger::Instance().GetBackEnd()->Flush();
    const std::string log = LogText();
    const size_t starting = log.find("Starting web interface...");
    ASSERT_NE(starting, std::string::npos) << log;
    EXPECT_LT(log.find("Startup: Main window loaded"), starting);
    EXPECT_LT(starting, log.find("\tSuccess"));
    EXPECT_LT(log.find("\tSuccess"), log.find("Startup: Startup complete"));
    ASSERT_NE(Port(), 0);
    // Not logged in, voice offline: only the actions that need no account run.
    EXPECT_EQ(CurlFrom("action=call&callnumber=100", kShop), k403);
    EXPECT_EQ(CurlFrom("action=hangup", kShop), k200);
}

TEST_F(WebInterfaceTest, APortInUseOnlyCostsTheWebInterface) {
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, 0));
    SoftphoneApp::SetWebInterfacePort(squatter.serverPort());
    ASSERT_TRUE(StartApp());
    Logger::Instance().GetBackEnd()->Flush();
    const std::string log = LogText();
    EXPECT_NE(log.find("\tFailed, web interface will not be available"), std::string::npos) << log;
    EXPECT_NE(log.find("Startup: Startup complete"), std::string::npos) << log;
    EXPECT_EQ(app_->WebInterface(), nullptr);
}

// A client stuck in the middle of its request does not hold up the quit, and
// the web interface is the first thing to go.
TEST_F(WebInterfaceTest, ShutDownWithAConnectionStuckMidRequest) {
    ASSERT_TRUE(StartApp());
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(Port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const char partial[] = "GET /?action=hangup HTTP/1.0\r\nReferer: https://www.zorvelin.net/\r\n";
    ASSERT_GT(send(fd, partial, sizeof partial - 1, 0), 0);
    ASSERT_TRUE(PumpUntil([&] { return app_->WebInterface()->ConnectionCount() == 1; }, 3000));
    const auto t0 = std::chrono::steady_clock::now();
    app_->Shutdown();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 5000);
    EXPECT_EQ(app_->WebInterface(), nullptr);
    char buf[64];
    EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 0);  // closed without a reply
    close(fd);
    const std::string log = LogText();
    size_t at = 0;
    for (const char* line : {"Shutdown: Shutdown initiated", "Shutdown: Shutting down web interface",
                             "Shutdown: Stopping registration...", "Shutdown: Logging off chat...",
                             "Shutdown: Dropping all calls...", "Shutdown: Procecssing queued gui events...",
                             "Shutdown: Shutting down hardware phone interface...", "Shutdown: Shutting down engine...",
                             "Shutdown: Finalizing all calls...", "Shutdown: Shutdown complete"}) {
        const size_t next = log.find(line, at);
        ASSERT_NE(next, std::string::npos) << line << "\n" << log;
        at = next;
    }
}

}  // namespace
