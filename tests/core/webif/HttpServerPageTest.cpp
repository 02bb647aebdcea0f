// A page in the real web view drives the local HTTP server: the browser's own
// Referer, Origin and Host headers must pass for an allowed page and fail for
// any other.
#include "core/webif/HTTPServer.h"
#include "core/webif/IHttpServerApp.h"
#include "tests/core/webif/PageServer.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QWebFrame>
#include <QWebPage>

#include <functional>
#include <memory>

using namespace HTTPServerNs;

namespace {

// Records what the server asks of the application and accepts every dial, so a refusal seen in
// this test comes from the server's access check and not from the application.
struct FakeApp : IHttpServerApp {
    QStringList calls;
    void RaiseMainWindow() override { calls << "raise"; }
    DialAnswer Dial(const QString& n, const QString&) override {
        calls << "dial " + n;
        DialAnswer a;
        a.taken = true;
        return a;
    }
    DialAnswer DialAsUser(const QString&, const QString&, const QString&, const QString&) override {
        DialAnswer a;
        a.taken = true;
        return a;
    }
    void Hangup() override { calls << "hangup"; }
    void SendDtmf(const QString& d) override { calls << "dtmf " + d; }
    bool IsVoiceOnline() const override { return true; }
    QString GetUserCredit() override { return "1"; }
};

// Server and web page both depend on this thread's event loop, so waiting means running it. The
// condition is tested once more at the end, so one met just as the time runs out still counts.
bool SpinUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// The page asks for one action the way a click-to-call page would: an image
// request and an XMLHttpRequest, both from the page's own origin.
QByteArray ClickPage(uint16_t serverPort, const char* action) {
    // The port is known only once the server is listening, so the page is built afterwards. The
    // two requests carry callnumber 1 and 2, which tells them apart in the record of calls.
    const QByteArray url = "http://127.0.0.1:" + QByteArray::number(serverPort) + "/?action=" + action;
    return "<html><body><script>"
           "var img = new Image(); img.onload = img.onerror = function() { document.title = 'img'; };"
           "img.src = '" + url + "&callnumber=1';"
           "var x = new XMLHttpRequest(); x.open('GET', '" + url + "&callnumber=2');"
           "x.onreadystatechange = function() { if (x.readyState == 4) document.body.setAttribute('x', 'done'); };"
           "x.send();"
           "</script></body></html>";
}

// Loads the same page under two names. One origin is allowed and must get both requests through,
// and the other must get none through.
TEST(HttpServerPage, AllowedPageInTheWebViewCallsAndOthersDoNot) {
    FakeApp app;
    HTTPServer server(&app, "127.0.0.1", 0);
    ASSERT_TRUE(server.Start());
    PageServer pages;
    ASSERT_TRUE(pages.isListening());
    const QString allowed = QString("http://localhost:%1").arg(pages.serverPort());
    server.SetAllowedOrigins({allowed});
    pages.page = ClickPage(server.Port(), "DTMF");

    struct Case {
        QString pageUrl;
        QStringList calls;
    };
    for (const Case& c : {Case{allowed + "/click.html", {"raise", "dtmf 1", "raise", "dtmf 2"}},
                          // the same page under another name is another origin
                          Case{QString("http://127.0.0.1:%1/click.html").arg(pages.serverPort()), {}}}) {
        SCOPED_TRACE(c.pageUrl.toStdString());
        app.calls.clear();
        QWebPage page;
        page.mainFrame()->load(QUrl(c.pageUrl));
        // Both marks are set on failure as well as on success: onerror shares the handler of
        // onload, and readyState reaches 4 for a refused request too. The refused case therefore
        // ends without waiting out the 15 seconds.
        SpinUntil([&] {
            return page.mainFrame()->title() == "img" &&
                   page.mainFrame()->evaluateJavaScript("document.body.getAttribute('x')").toString() == "done";
        }, 15000);
        // Lets the server finish its connections and deliver what is still queued, so that a late
        // call would be seen.
        SpinUntil([&] { return server.ConnectionCount() == 0; }, 3000);
        QCoreApplication::processEvents();
        QStringList sorted = app.calls;
        // The image and the script request may arrive in either order, so the number of calls and
        // the presence of each are compared, not the sequence.
        EXPECT_EQ(sorted.size(), c.calls.size()) << sorted.join(",").toStdString();
        for (const QString& call : c.calls) EXPECT_TRUE(sorted.contains(call)) << call.toStdString();
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Has to be set before QApplication is built, which picks its platform plugin in the
    // constructor. A value from the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
