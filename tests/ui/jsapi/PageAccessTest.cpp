// Which frames get `softphone`, what createWindow and executeJsInWindow may
// hand on, and the core's calls into page script.
#include "tests/ui/jsapi/PageFixture.h"
#include "tests/ui/jsapi/RecordingApp.h"
#include "ui/jsapi/JsApiShim.h"
#include "ui/jsapi/JsLiteral.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebFrame>

#include <gtest/gtest.h>

namespace {

// A loopback web server answering every request with one page.
class TinyHttp : public QObject {
public:
    // Port 0 lets the system pick a free port, which Url() reads back from the listening server.
    // The server has no thread of its own, so it answers only while the test's event loop runs.
    explicit TinyHttp(const QByteArray& body) : mBody(body) {
        mServer.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&mServer, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = mServer.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    s->readAll();
                    // Content-Length comes from the byte array's size, so it stays right for any
                    // body. The request is discarded unread, which is why every path gets the same
                    // page.
                    s->write("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                             QByteArray::number(mBody.size()) + "\r\n\r\n" + mBody);
                    // disconnectFromHost() still sends what is waiting to be written before it
                    // closes. The socket then frees itself through the disconnected handler below.
                    s->disconnectFromHost();
                });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    QString Url() const { return QString("http://127.0.0.1:%1/page.html").arg(mServer.serverPort()); }

private:
    QTcpServer mServer;
    QByteArray mBody;
};

// The script notes the type of `softphone` while the head is being parsed. Reading `early` later
// therefore tells whether the object existed before the page's own scripts ran, which a late
// typeof could not show.
const char kProbePage[] = "<html><head><script>window.early = typeof softphone;</script></head><body></body></html>";

class PageAccess : public ::testing::Test {
protected:
    void SetUp() override {
        dir.Write("p/window.conf", "");
        dir.Write("p/probe.html", kProbePage);
        app.reset(new RecordingApp(dir.Root()));
        SetJsApiApplication(app.get());
    }
    // The global pointer is cleared here because `app` is destroyed only afterwards, with the
    // fixture's members. Without this it would dangle between tests.
    void TearDown() override { SetJsApiApplication(nullptr); }
    PageDir dir;
    std::unique_ptr<RecordingApp> app;
};

TEST_F(PageAccess, OnlyLocalPagesUnderThePageFolderGetTheObject) {
    TinyHttp http(kProbePage);
    dir.Write("p/frames.html",
              "<html><body><iframe name='local' src='probe.html'></iframe>"
              "<iframe name='remote' src='" + http.Url() + "'></iframe>"
              "<iframe name='data' src='data:text/html,<script>window.early=typeof softphone</script>'></iframe>"
              "<iframe name='blank' src='about:blank'></iframe></body></html>");
    // The mask is the widest one used in these tests, so a frame that ends up without the object
    // lacks it because of its address and not because of missing groups.
    TestFrame frame(0x8fffffff, dir.Root() + "/htmlUI/p", "main");
    ASSERT_TRUE(LoadAndWait(frame.view, dir.PageUrl("p/frames.html")));
    // The remote iframe is served from this same thread, so the event loop has to run for the
    // child frames to finish.
    Spin(300);
    QWebFrame* main = frame.view->page()->mainFrame();
    EXPECT_EQ(main->evaluateJavaScript("typeof softphone").toString(), "object");
    // Results are keyed by frame name. A frame that never appeared yields an empty string, which
    // equals neither "object" nor "undefined", so its check fails instead of passing by accident.
    std::map<QString, QString> seen;
    for (QWebFrame* child : main->childFrames())
        seen[child->frameName()] = child->evaluateJavaScript("typeof softphone").toString();
    EXPECT_EQ(seen["local"], "object");
    EXPECT_EQ(seen["remote"], "undefined");
    EXPECT_EQ(seen["data"], "undefined");
    EXPECT_EQ(seen["blank"], "undefined");
    // A child frame has its own object, bound to the same window.
    EXPECT_EQ(main->evaluateJavaScript(
                      "var c = frames['local']; c.softphone !== softphone && "
                      "c.softphone.windowGetPosX.call(softphone) === softphone.windowGetPosX()")
                  .toString(),
              "true");

    // A remote page as the main page gets nothing; navigating back to a local
    // page gives a fresh object before its scripts run.
    ASSERT_TRUE(LoadAndWait(frame.view, http.Url()));
    // The remote server sends the same probe page as the local file, so the different answers here
    // and after the next load come from the address alone.
    EXPECT_EQ(Eval(frame.view, "early"), "undefined");
    ASSERT_TRUE(LoadAndWait(frame.view, dir.PageUrl("p/probe.html")));
    EXPECT_EQ(Eval(frame.view, "early"), "object");
    // A local file outside the page folder gets nothing (and is refused).
    ASSERT_TRUE(LoadAndWait(frame.view, "file://" + dir.Root() + "/outside.html"));
    EXPECT_EQ(Eval(frame.view, "typeof softphone"), "undefined");
}

TEST_F(PageAccess, IframeAddedAfterLoadGetsItsOwnObject) {
    TestFrame frame(0, dir.Root() + "/htmlUI/p", "w");
    ASSERT_TRUE(LoadAndWait(frame.view, dir.PageUrl("p/probe.html")));
    // The relative src resolves against probe.html itself, so the late frame runs the same probe
    // script.
    Eval(frame.view, "var f = document.createElement('iframe'); f.name = 'late'; f.src = 'probe.html'; document.body.appendChild(f);");
    Spin(300);
    // This has to be an ASSERT, since the next line indexes the list and an empty one would be
    // read out of range.
    ASSERT_EQ(frame.view->page()->mainFrame()->childFrames().size(), 1);
    QWebFrame* late = frame.view->page()->mainFrame()->childFrames()[0];
    // `early` is read in the child, because the main page has a variable of the same name that is
    // already "object".
    EXPECT_EQ(late->evaluateJavaScript("early").toString(), "object");
}

TEST_F(PageAccess, MasksGiveTheirGroups) {
    // Mask 0 still gives 51 names, the set every window has. Bit 0x20 adds none, 0x01 adds ten
    // (61) and 0x1c adds fifteen (66). Adding a method to the API means updating these counts.
    struct { unsigned mask; int count; } cases[] = {{0, 51}, {0x20, 51}, {0x1c, 66}, {0x8fffffff, 77}, {0x01, 61}};
    for (auto c : cases) {
        TestFrame frame(c.mask, dir.Root() + "/htmlUI/p", "w");
        ASSERT_TRUE(LoadAndWait(frame.view, dir.PageUrl("p/probe.html")));
        EXPECT_EQ(Eval(frame.view, "String(Object.keys(softphone).length)").toInt(), c.count) << c.mask;
        // Comparing the joined names checks their order as well as their presence.
        EXPECT_EQ(Eval(frame.view, "Object.keys(softphone).join(',')"),
                  JsApiGroupMethodNames(c.mask).join(','));
    }
}

TEST_F(PageAccess, NoWindowGainsGroupsThroughAnother) {
    TestFrame main(0x8fffffff, dir.Root() + "/htmlUI/p", "main");
    // These bits make 0x0e. The caller below asks for -1, all bits, and the recorded call shows
    // the e that is left: -1 & 0x0e. The file name is resolved against htmlUI, not the caller's
    // own folder p.
    TestFrame lesser(0x02 | 0x04 | 0x08, dir.Root() + "/htmlUI/p", "lesser");
    app->windows["main"] = main.view;
    app->windows["lesser"] = lesser.view;
    ASSERT_TRUE(LoadAndWait(main.view, dir.PageUrl("p/probe.html")));
    ASSERT_TRUE(LoadAndWait(lesser.view, dir.PageUrl("p/probe.html")));
    app->calls.clear();
    // The new window gets at most the caller's groups.
    Eval(lesser.view, "softphone.createWindow(-1, 'x.html', 1, 2, 3, 4, 0, 'n')");
    EXPECT_EQ(app->TakeCalls(), "CreateWindow(e|" + dir.Root() + "/htmlUI/x.html|1|2|3|4|0|n)");
    // Script may not go to a window with groups the caller lacks.
    EXPECT_EQ(Eval(lesser.view, "try { softphone.executeJsInWindow('main', '', 'softphone.getCurrentLogin().password') } catch (e) { e.message }"),
              "executeJsInWindow: window with name 'main' has methods this window lacks");
    // The other direction is allowed, because 0x8fffffff contains every bit of 0x0e. The script's
    // value comes back to the caller.
    EXPECT_EQ(Eval(main.view, "String(softphone.executeJsInWindow('lesser', '', '6*7'))"), "42");
}

TEST_F(PageAccess, OuterTextStaysInsideItsLiteral) {
    dir.Write("p/calls.html", R"(<html><head><script>
      var hits = [], got = [];
      function onRingIn(n, m) { got.push([typeof n, n, typeof m, m]); }
      function typed() { got.push(Array.prototype.slice.call(arguments).map(function (a) { return typeof a + ':' + a; })); }
      function thrower() { throw new Error('page bug'); }
      var notFn = 5;
      </script></head><body></body></html>)");
    TestFrame frame(0, dir.Root() + "/htmlUI/p", "main");
    ASSERT_TRUE(LoadAndWait(frame.view, dir.PageUrl("p/calls.html")));
    // If this text escaped its literal, the bracket would close the call, the push would run and
    // the slashes would hide the rest. The character codes spell INJ without quotes, so quote
    // escaping alone cannot mask a leak.
    const QString inject = ");hits.push(String.fromCharCode(73,78,74));//";
    // Each entry breaks a different careless quoting. A trailing backslash would swallow the
    // closing quote, and U+2028 and U+2029 can end a line inside a literal. For the entry starting
    // with backslash and quote, escaping only the quote gives two backslashes and a bare quote,
    // which closes the string.
    const QStringList hostile = {
        "x\\",  "O'Brien",  "a\"b",  "line\nbreak",  QString("sep") + QChar(0x2028) + "x" + QChar(0x2029),
        "</script><script>hits.push(1)</script>",  "Ren\u00e9 M\u00fcller",  "\\'" + inject,
        QString("nul") + QChar(0) + "x",  "${hits.push(2)}`",
    };
    for (const QString& number : hostile) {
        Eval(frame.view, "got = [];");
        // Text call, as the core builds it for call events.
        frame.view->ExecuteJsInMainFrame(JsCallText("onRingIn", {number, inject}));
        // And by name with typed arguments.
        EXPECT_TRUE(frame.view->CallJsFunction(nullptr, "onRingIn", {number, inject}));
        // The two-argument arg() fills both places in one pass, so a percent sign in the data is
        // not expanded again. The text appears twice in `got`, once for each way of calling.
        const QString expect = QString("string|%1|string|%2").arg(number, inject);
        const QString got = Eval(frame.view, "got.map(function (g) { return g.join('|'); }).join('#')");
        EXPECT_EQ(got, expect + "#" + expect) << number.toStdString();
    }
    // `hits` is never reset in the loop, so a single push by any of the strings shows up here.
    EXPECT_EQ(Eval(frame.view, "String(hits.length)"), "0");

    const QString log = OpenTestLog(dir.Root());
    Eval(frame.view, "got = [];");
    // The format has one letter per argument. The lone byte E9 must arrive as U+00E9, so the text
    // is not taken as UTF-8, where that byte alone is invalid.
    EXPECT_TRUE(CallJSFunctionNameWithParamsV(frame.view, nullptr, "typed", nullptr, "iis", 1, 0, "caf\xe9"));
    EXPECT_TRUE(CallJSFunctionNameWithParamsV(frame.view, nullptr, "typed", nullptr, "ib", 7, 0));
    EXPECT_TRUE(CallJSFunctionNameWithParamsV(frame.view, nullptr, "typed", nullptr, "fb", 2.5, 3));
    // An empty format passes no arguments, whatever follows it. This call records an empty list,
    // hence the expected text ending in '#'.
    EXPECT_TRUE(CallJSFunctionNameWithParamsV(frame.view, nullptr, "typed", nullptr, "", 1));
    EXPECT_EQ(Eval(frame.view, "got.join('#')"),
              QString("number:1,number:0,string:caf\u00e9#number:7,boolean:false#number:2.5,boolean:true#"));
    Eval(frame.view, "got = [];");
    // The unknown second letter cancels the whole call, although the first argument was readable,
    // so `got` stays empty.
    EXPECT_FALSE(CallJSFunctionNameWithParamsV(frame.view, nullptr, "typed", nullptr, "ix", 1, 2));
    EXPECT_EQ(Eval(frame.view, "String(got.length)"), "0");
    EXPECT_FALSE(CallJSFunctionNameWithParamsV(frame.view, nullptr, "missing", nullptr, ""));
    EXPECT_FALSE(CallJSFunctionNameWithParamsV(frame.view, nullptr, "notFn", nullptr, ""));
    EXPECT_FALSE(CallJSFunctionNameWithParamsV(frame.view, nullptr, "alert", nullptr, "s", "x"));
    // A function that throws was still found and called, so the result is true and the exception
    // goes to the log. The call after it shows that the exception does not linger.
    EXPECT_TRUE(CallJSFunctionNameWithParamsV(frame.view, nullptr, "thrower", nullptr, ""));
    EXPECT_TRUE(CallJSFunctionNameWithParamsV(frame.view, nullptr, "typed", nullptr, "i", 4));
    EXPECT_EQ(Eval(frame.view, "got.join('#')"), "number:4");
    QVariant result;
    Eval(frame.view, "function credit() { return '12.50 EUR'; }");
    EXPECT_TRUE(frame.view->CallJsFunction(nullptr, "credit", {}, &result));
    EXPECT_EQ(result.toString(), "12.50 EUR");
    EXPECT_EQ(frame.view->ExecuteJsInMainFrame("credit()").toString(), "12.50 EUR");
    const QString text = LogText(log);
    for (const char* line : {"CallJSFunctionNameWithParamsV: Unrecognized type symbol 'x'",
                             "CallJSFunctionNameWithParamsV: Could not find the function 'missing' to call",
                             "CallJSFunctionNameWithParamsV: Could not find the function 'notFn' to call",
                             "CallJSFunctionNameWithParamsV: alert is not a function",
                             "CallJSFunctionNameWithParamsV: The function 'thrower' raised an exception: Error: page bug"})
        EXPECT_TRUE(text.contains(line)) << line;
}

TEST_F(PageAccess, ActivationReachesThePageAndWaitForPageLoad) {
    dir.Write("p/act.html", "<html><head><script>var ev = [];"
                            "function onWindowActivate() { ev.push('a'); }"
                            "function onWindowDeactivate() { ev.push('d'); }</script></head></html>");
    TestFrame frame(0, dir.Root() + "/htmlUI/p", "w");
    EXPECT_TRUE(LoadAndWait(frame.view, dir.PageUrl("p/act.html")));
    QEvent act(QEvent::WindowActivate), deact(QEvent::WindowDeactivate);
    // The events go to the frame, not the view. sendEvent delivers at once and takes no ownership,
    // so events on the stack are fine and both letters are in `ev` before it is read.
    QCoreApplication::sendEvent(&frame, &act);
    QCoreApplication::sendEvent(&frame, &deact);
    EXPECT_EQ(Eval(&*frame.view, "ev.join('')"), "ad");

    // A loaded page answers at once; a page still loading with 0 ms does not
    // wait; -1 waits until it has loaded (a failed load counts as loaded).
    EXPECT_TRUE(frame.view->WaitForPageLoad(0));
    frame.view->LoadUrl(dir.PageUrl("p/act.html"));
    EXPECT_FALSE(frame.view->WaitForPageLoad(99));
    EXPECT_TRUE(frame.view->WaitForPageLoad(-1));
    frame.view->LoadUrl("file:///etc/hostname");
    EXPECT_TRUE(frame.view->WaitForPageLoad(5000));
}

}  // namespace
