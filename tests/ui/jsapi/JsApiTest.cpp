// `softphone` in a real web view: every method of every group called with good
// and bad arguments, what the page sees and what reached the application.
#include "tests/ui/jsapi/PageFixture.h"
#include "tests/ui/jsapi/RecordingApp.h"
#include "ui/jsapi/JsApiShim.h"

#include "core/services/Logger.h"

#include <QFile>
#include <QNetworkProxy>
#include <QWebFrame>

#include <gtest/gtest.h>

#include <functional>

#include <sqlite3.h>

namespace {

// The page that the table tests run in. early is taken while the head is still being parsed, which
// shows whether softphone exists before page scripts do. run() turns an outcome into one string,
// the type, a colon and the value: 2 gives "number:2", null gives "object:null", an object gives
// its JSON, and a thrown Error gives "throw:Error:" with its message. Something thrown that is not
// an Error gives "throw:other:" instead. The indirect eval runs the source in the global scope, so
// it cannot touch the locals v, t and s.
const char kRunner[] = R"(<html><head><script>
window.early = typeof softphone;
function run(src) {
  try {
    var v = (0, eval)(src), t = typeof v, s;
    if (v === null) s = 'null';
    else if (t === 'undefined') s = 'undefined';
    else if (t === 'object') s = JSON.stringify(v);
    else s = String(v);
    return t + ':' + s;
  } catch (e) {
    return 'throw:' + (e instanceof Error ? 'Error:' : 'other:') + e.message;
  }
}
</script></head><body>test</body></html>)";

// JavaScript source, not C++: evaluating it yields a factory, and the function the factory returns
// becomes the method. That function looks at its own this, so softphone.getUsername() works, while
// getUsername.call({}) is expected to end in an Error with this text.
const char kUsernameFactory[] =
    "function (call, W, E) { return function () { if (!W(this)) "
    "E('getUsername: could not obtain associated browser object from js context'); "
    "return call([]); }; }";
// Sends the argument count first and the first argument second, so the C++ handler can tell what
// the page really passed. echo('a', 2) sends [2, 'a'].
const char kEchoFactory[] =
    "function (call, W, E) { return function () { return call([arguments.length, arguments[0]]); }; }";

// An entry holds the name the page sees, the JavaScript factory and the C++ handler that answers
// it. The order matters: PresentBeforePageScriptsWithTheMethodsInOrder expects getUsername and
// then echo after the built-in methods.
std::vector<JsExtraMethod> TestExtras() {
    return {{"getUsername", kUsernameFactory, [](const QVariantList&) { return QVariant("bob@x"); }},
            {"echo", kEchoFactory, [](const QVariantList& a) {
                 // toInt() prints the count as a whole number whatever numeric type it arrives as,
                 // so echo('a', 2) answers "2:a". QList::value() gives a default variant instead
                 // of failing when an entry is missing.
                 return QVariant(QString("%1:%2").arg(a.value(0).toInt()).arg(a.value(1).toString()));
             }}};
}

// One page, one application and one frame serve the whole suite, since loading a web view for each
// test would be slow. What a script changes in the page or the window therefore stays: size,
// stacking, notification flags and globals carry over to later rows and later tests, and SetUp
// puts back just the application's state, the window entry and the proxy.
class JsApi : public ::testing::Test {
protected:
    // The order counts. The page files must be there before the load, and the application is set
    // before the frame is built, so that softphone has something to call from the start. The test
    // page is loaded last, once the view is registered under "main".
    static void SetUpTestSuite() {
        dir = new PageDir;
        dir->Write("test/index.html", kRunner);
        // These minimums are what the size rows rely on: windowSetSize(NaN, 5) is expected to end
        // at 200 by 100, not at 5 high.
        dir->Write("test/window.conf", "MinWidth=200\nMinHeight=100\n");
        app = new RecordingApp(dir->Root());
        SetJsApiApplication(app);
        // The first argument selects the method groups.
        // PresentBeforePageScriptsWithTheMethodsInOrder passes the same mask to
        // JsApiGroupMethodNames, so the two must be changed together.
        frame = new TestFrame(0x8fffffff, dir->Root() + "/htmlUI/test", "main", 1, TestExtras());
        frame->show();
        // The key is the name that windowExists('main') and executeJsInWindow('main', ...) look
        // up. The entry borrows the view, which stays owned by the frame.
        app->windows["main"] = frame->view;
        ASSERT_TRUE(LoadAndWait(frame->view, dir->PageUrl("test/index.html")));
    }
    // Runs in the reverse order of the setup. The application is detached first, so nothing can
    // reach it through the JavaScript methods while the frame goes away, and the page folder goes
    // last because the frame and the application were both built on its path.
    static void TearDownTestSuite() {
        SetJsApiApplication(nullptr);
        delete frame;
        delete app;
        delete dir;
    }
    // Runs before each test, on top of the reset that RunTable does for each row.
    void SetUp() override {
        app->Reset();
        app->windows["main"] = frame->view;
        // The application proxy belongs to Qt and is global to the process, so resetting the
        // recorder does not undo it. Without this line the proxy.test setting from AccountGroup
        // would leak into the tests after it.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    }
    // Wraps the source in the page's run(), so an exception comes back as text that can be
    // compared; evaluating the source directly would lose the message. The page from kRunner must
    // still be loaded in the main frame.
    static QString Run(const QString& src) {
        return frame->view->page()->mainFrame()
            ->evaluateJavaScript("run(" + QString(JsStringLiteralForTest(src)) + ")")
            .toString();
    }
    // Quotes a script so that it survives one more round of parsing: the literal is read once by
    // evaluateJavaScript, and run() then evaluates its content. For dial('1') the result is
    // 'dial(\'1\')'. A real line break is not escaped and would end the literal early, so the test
    // sources spell breaks as \\n, which reaches the inner script as an escape.
    static QString JsStringLiteralForTest(const QString& s) {
        QString out = "'";
        for (QChar c : s) {
            if (c == '\\' || c == '\'') out += '\\';
            out += c;
        }
        return out + "'";
    }

    // Static because GoogleTest builds a new fixture object for each test, while these three have
    // to outlive them all. SetUpTestSuite creates them and TearDownTestSuite deletes them.
    static PageDir* dir;
    static RecordingApp* app;
    static TestFrame* frame;
};

PageDir* JsApi::dir;
RecordingApp* JsApi::app;
TestFrame* JsApi::frame;

// One row of a table: a script, the string run() must return for it, and what the application must
// have been asked to do. Because calls is compared in full, a method that throws for a bad
// argument but has already passed the request on fails its row.
struct Case {
    const char* src;
    // In the form run() produces, such as "boolean:true" or "object:[400,300]"; T() builds the one
    // for a thrown Error.
    QString expect;
    // Several calls are joined with semicolons in the order they were made, as in
    // "ClearUserAccount();Critical(...)".
    QString calls;  // "*": not looked at
    // Puts the application into the state the row needs, such as offline or without an account. It
    // holds for this row, as RunTable resets the application before the next one.
    std::function<void(RecordingApp&)> setup = nullptr;
};

const QString kAny = "*";
// Expected outcome of a method that throws: T("dial: x") is "throw:Error:dial: x". The Error part
// matters, since a thrown plain string would come back as "throw:other:".
QString T(const char* message) { return QString("throw:Error:") + message; }

// Runs the rows in order in the same page. Just the application is reset between rows, so a row
// may build on what an earlier one did to the window, and moving or removing rows can change later
// results. The checks are EXPECT, so a failed row is reported with its script and the rest still
// run.
void RunTable(const std::vector<Case>& table, RecordingApp* app,
              const std::function<QString(const QString&)>& run) {
    for (const Case& c : table) {
        // The reset has to come before setup, or it would wipe the state that the row has just
        // asked for.
        app->Reset();
        if (c.setup) c.setup(*app);
        const QString got = run(c.src);
        EXPECT_EQ(got.toStdString(), c.expect.toStdString()) << "case: " << c.src;
        // Rows marked with kAny check the page's side alone, for cases where the application may
        // be asked something before the method throws.
        if (c.calls != kAny) {
            EXPECT_EQ(app->TakeCalls().toStdString(), c.calls.toStdString()) << "case: " << c.src;
        }
    }
}

// Compares three views of the same list: the names computed from the group mask, the properties
// the page sees and the names the view reports.
TEST_F(JsApi, PresentBeforePageScriptsWithTheMethodsInOrder) {
    // The value was stored by the first script in the head, so "undefined" here would mean that
    // softphone arrived too late for page code that uses it at once.
    EXPECT_EQ(Eval(frame->view, "early"), "object");
    QStringList expected = JsApiGroupMethodNames(0x8fffffff);
    // The subclass extras come after the groups, in the order TestExtras gives them.
    expected << "getUsername" << "echo";
    // A fixed total catches a method that disappears from the computed list and the page at the
    // same time, which the comparisons below would not notice. With the two extras it leaves 77
    // methods from the groups; adding or removing one means changing this number.
    EXPECT_EQ(expected.size(), 79);
    // Object.keys returns such names in the order they were added, so this checks the order and
    // that they are enumerable, not just that they exist.
    EXPECT_EQ(Eval(frame->view, "Object.keys(softphone).join(',')"), expected.join(','));
    EXPECT_EQ(frame->view->JsApiMethodNames(), expected);
    // Functions take no declared parameters, like native callbacks.
    EXPECT_EQ(Eval(frame->view, "String(softphone.dial.length + softphone.createWindow.length)"), "0");
    // And so is the kind of the frame around the view.
    EXPECT_EQ(Eval(frame->view, "zvFrame"), frame->IsNativeFrame() ? "native" : "skinned");
}

// The first rows for a method mostly go through its refusals, and the order of its checks shows in
// which text wins. windowSetPos.call({}, 1) has a wrong object and a wrong count, and the
// complaint about the window comes first. Methods that need a window refuse a foreign this, while
// windowExists.call({}, 'Main') still answers, with false because names are case-sensitive. Types
// are strict too: dial(new String('1')) is refused, as a String object is not a string value, but
// a surplus third argument to dial is ignored.
TEST_F(JsApi, AlwaysPresentGroup) {
    // Several rows depend on the ones before them. setNotificationFlags(3.9) is cut to the 3 that
    // the next row reads. windowSetSize(-1.7, 250.9) leaves the width at the earlier 400 and cuts
    // the height to 250. For windowSetAlwaysOnTop, 2 flips the state: after 1 has turned it on,
    // two calls with 2 give false and then true, and -1 turns it on like 1. Link quality needs
    // both an answered call and network statistics, otherwise it is -1; a round trip of 65 still
    // rates 100 and 66 rates 99.
    const std::vector<Case> table = {
        {"softphone.startDragging.call({})", T("startDragging: could not find associated native window with this js context"), ""},
        {"softphone.getUserAuthString()", "string:&user=alice&version=4.0.1119", ""},
        {"softphone.getUserAuthString()", "string:", "", [](RecordingApp& a) { a.account = false; }},
        {"softphone.getUserProfileDir()", "string:file:///home/u/profile", ""},
        {"softphone.getUserPresence()", T("getUserPresence: incorrect number of arguments provided: 0"), ""},
        {"softphone.getUserPresence('a', 'b')", T("getUserPresence: incorrect number of arguments provided: 2"), ""},
        {"softphone.getUserPresence(5)", T("getUserPresence: argument provided must be of string type"), ""},
        {"softphone.getUserPresence('bob@x')", R"(object:{"presenceCode":-1,"statusMessage":"","presenceDesc":"ERROR"})", ""},
        {"softphone.getUserPresence('bob@x')", R"(object:{"presenceCode":2,"statusMessage":"here","presenceDesc":"Online"})",
         "GetUserPresence(bob@x)", [](RecordingApp& a) { a.chatOnline = a.chatClient = true; }},
        {"softphone.getUserPresence('bob@x')", T("getUserPresence: error getting presence for user bob@x"), kAny,
         [](RecordingApp& a) { a.chatOnline = a.chatClient = a.presenceThrows = true; }},
        {"softphone.getUserPresence('bob@x')", T("getUserPresence: presence 9 out of range for user bob@x"), kAny,
         [](RecordingApp& a) { a.chatOnline = a.chatClient = true; a.presenceCode = 9; }},
        {"(function(){var o = softphone.getUserPresence('b'); o.presenceCode = 7; return o.presenceCode;})()", "number:-1", ""},
        {"softphone.setChatKeepaliveMode(1, 2)", T("setChatKeepaliveMode: Incorrect number or type of arguments"), ""},
        {"softphone.setChatKeepaliveMode('1', 2, 3)", T("setChatKeepaliveMode: Incorrect number or type of arguments"), ""},
        {"softphone.setChatKeepaliveMode(3, 120, 60)", T("setChatKeepaliveMode: Incorrect value for the 'mode' parameter"), ""},
        {"softphone.setChatKeepaliveMode(2, 120.7, 60)", "object:null", "SetChatKeepalive(2|120|60)"},
        {"softphone.setPresence(2)", T("setPresence: Wrong parameters supplied, this method requires 2 parameters: presenceCode(int) and presenceMsg:string"), ""},
        {"softphone.setPresence(2, 'away now')", "object:null", "SetPresence(2|away now)"},
        {"softphone.setPresence(2, 'x')", T("JsExport_setPresence: Chat is currently connecting, cannot set presence"), "",
         [](RecordingApp& a) { a.chatConnecting = true; }},
        {"softphone.setPresence(3, 'x')", T("setPresence: Error setting presence: boom"), "",
         [](RecordingApp& a) { a.setPresenceError = "boom"; }},
        {"softphone.setPresence(5, 'x')", T("setPresence: Error setting presence: unsupported presence code 5"), ""},
        {"softphone.setPresence(0, 'x')", T("setPresence: Error setting presence: unsupported presence code 0"), ""},
        {"softphone.isChatOnline()", "boolean:false", ""},
        {"softphone.isVoipOnline()", "boolean:true", ""},
        {"softphone.setNotificationFlags()", T("setNotificationFlags: Wrong parameters supplied, this method requires 1 int parameter"), ""},
        {"softphone.setNotificationFlags.call({}, 1)", T("setNotificationFlags: Could not find an associated window object with this js context"), ""},
        {"softphone.setNotificationFlags(3.9)", "object:null", ""},
        {"softphone.getNotificationFlags()", "number:3", ""},
        {"softphone.getNotificationFlags.call(null)", T("getNotificationFlags: Could not find an associated window object with this js context"), ""},
        {"softphone.getLinkQualityRating()", "number:-1", ""},
        {"softphone.getLinkQualityRating()", "number:-1", "", [](RecordingApp& a) { a.answeredCall = true; }},
        {"softphone.getLinkQualityRating()", "number:-1", "", [](RecordingApp& a) { a.netstat = true; a.rtt = 65; }},
        {"softphone.getLinkQualityRating()", "number:100", "", [](RecordingApp& a) { a.answeredCall = a.netstat = true; a.rtt = 0; }},
        {"softphone.getLinkQualityRating()", "number:100", "", [](RecordingApp& a) { a.answeredCall = a.netstat = true; a.rtt = 65; }},
        {"softphone.getLinkQualityRating()", "number:99", "", [](RecordingApp& a) { a.answeredCall = a.netstat = true; a.rtt = 66; }},
        {"softphone.getLinkQualityRating()", "number:89", "", [](RecordingApp& a) { a.answeredCall = a.netstat = true; a.rtt = 100; }},
        {"softphone.getLinkQualityRating()", "number:0", "", [](RecordingApp& a) { a.answeredCall = a.netstat = true; a.rtt = 900; }},
        {"softphone.startResizing(1)", T("startResizing: incorect number of arguments provided: 1"), ""},
        {"softphone.startResizing('1', 1)", T("startResizing: arguments: 1 must be of integer type"), ""},
        {"softphone.startResizing(1, '1')", T("startResizing: argument 2 must be of integer type"), ""},
        {"softphone.startResizing.call({}, 1, 1)", T("startResizing: Could not get native window object from JS object"), ""},
        {"softphone.startResizing(0, 0)", "object:null", ""},
        {"[softphone.windowGetSizeX(), softphone.windowSetSizeY()]", "object:[400,300]", ""},
        {"softphone.windowGetSizeX.call({})", T("windowGetSizeX: Could not get associated native window object"), ""},
        {"softphone.windowSetSizeY.call({})", T("windowSetSizeY: Could not get associated native window object"), ""},
        {"softphone.windowSetSize(1)", T("windowSetSize: incorect number of arguments provided, must be 2"), ""},
        {"softphone.windowSetSize('a', 1)", T("windowSetSize: argument 1 must be of integer type"), ""},
        {"softphone.windowSetSize(1, null)", T("windowSetSize: argument 2 must be of integer type"), ""},
        {"softphone.windowSetSize.call({}, 1, 1)", T("windowSetSize: Could not get associated native window object"), ""},
        {"softphone.windowSetSize(-1.7, 250.9); [softphone.windowGetSizeX(), softphone.windowSetSizeY()]", "object:[400,250]", ""},
        {"softphone.windowSetSize(NaN, 5); [softphone.windowGetSizeX(), softphone.windowSetSizeY()]", "object:[200,100]", ""},
        {"softphone.windowSetSize(400, 300); [softphone.windowGetSizeX(), softphone.windowSetSizeY()]", "object:[400,300]", ""},
        {"softphone.windowSetPos(300, 200.8); [softphone.windowGetPosX(), softphone.windowGetPosY()]", "object:[300,200]", ""},
        {"softphone.windowSetPos.call({}, 1)", T("windowSetPos: Could not get associated native window object"), ""},
        {"softphone.windowSetPos('1', 2)", T("windowSetPos: This function accepts 2 args: x(int) and y(int)"), ""},
        {"softphone.windowSetPos(1)", T("windowSetPos: This function accepts 2 args: x(int) and y(int)"), ""},
        {"softphone.windowGetPosX.call({})", T("windowGetPosX: Could not get associated native window object"), ""},
        {"softphone.windowGetPosY.call({})", T("windowGetPosY: Could not get associated native window object"), ""},
        {"softphone.windowMinimize.call({})", T("windowMinimize: Could not get associated native window object"), ""},
        {"softphone.windowClose.call({})", T("windowClose: Could not get associated native window object"), ""},
        {"softphone.windowRaise()", "object:null", "ShowApp()"},
        {"softphone.windowRaise.call({})", T("windowRaise: could not find associated native window with this js context"), ""},
        {"softphone.windowSetAlwaysOnTop()", T("windowAlwaysOnTop: incorrect number of arguments"), ""},
        {"softphone.windowSetAlwaysOnTop('1')", T("windowAlwaysOnTop: argument must be of integer type"), ""},
        {"softphone.windowSetAlwaysOnTop.call({}, 1)", T("windowSetAlwaysOnTop: Could not get associated native window object"), ""},
        {"softphone.windowSetAlwaysOnTop(1); softphone.windowIsAlwaysOnTop()", "boolean:true", ""},
        {"softphone.windowSetAlwaysOnTop(2); softphone.windowIsAlwaysOnTop()", "boolean:false", ""},
        {"softphone.windowSetAlwaysOnTop(2); softphone.windowIsAlwaysOnTop()", "boolean:true", ""},
        {"softphone.windowSetAlwaysOnTop(0); softphone.windowIsAlwaysOnTop()", "boolean:false", ""},
        {"softphone.windowSetAlwaysOnTop(-1); softphone.windowIsAlwaysOnTop()", "boolean:true", ""},
        {"softphone.windowSetAlwaysOnTop(0); softphone.windowIsAlwaysOnTop.call({})", T("windowIsAlwaysOnTop: could not find associated native window with this js context"), ""},
        {"softphone.appIsVisible()", "boolean:true", ""},
        {"softphone.appSetVisible(1)", T("appSetVisible: This function accepts one bool argiment"), ""},
        {"softphone.appSetVisible(false)", "object:null", "HideApp()"},
        {"softphone.appSetVisible(true, 1)", T("appSetVisible: This function accepts one bool argiment"), ""},
        {"softphone.appSetVisible(true)", "object:null", "ShowApp()"},
        {"softphone.dial()", T("dial: this method requires at least one argument"), ""},
        {"softphone.dial(5)", T("dial: the first argument must be string"), ""},
        {"softphone.dial(new String('1'))", T("dial: the first argument must be string"), ""},
        {"softphone.dial('1', 2)", T("dial: the second argument must be string"), ""},
        {"softphone.dial('0123')", "object:null", "Dial(0123|)"},
        {"softphone.dial(' %version', 'Bob', 7)", "object:null", "Dial( %version|Bob)"},
        {"softphone.redial()", "object:null", "Redial()"},
        {"softphone.hangup()", "object:null", "Hangup()"},
        {"softphone.answerRingingCall()", "boolean:true", "AnswerRingingCall()"},
        {"softphone.answerRingingCall()", "boolean:false", "AnswerRingingCall()", [](RecordingApp& a) { a.answer = false; }},
        {"softphone.openAuthenticatedUrl('x')", T("openAuthenticatedUrl: Not implemented"), ""},
        {"softphone.openUrlInExternalBrowser()", T("openUrlInExternalBrowser: this method requires 1 argument"), ""},
        {"softphone.openUrlInExternalBrowser(1)", T("openUrlInExternalBrowser: the argument must be string"), ""},
        {"softphone.openUrlInExternalBrowser('https://example.org/a')", "object:null", "OpenExternalUrl(https://example.org/a)"},
        {"softphone.openUrlInExternalBrowser('file:///etc/passwd')", T("openUrlInExternalBrowser: Could not launch external browser"), ""},
        {"softphone.openUrlInExternalBrowser('https://example.org/')", T("openUrlInExternalBrowser: Could not launch external browser"), kAny,
         [](RecordingApp& a) { a.openUrl = false; }},
        {"softphone.chatOpenMsgWindow()", T("chatOpenMsgWindow: this method requires 1 argument"), ""},
        {"softphone.chatOpenMsgWindow(1)", T("chatOpenMsgWindow: the argument must be string"), ""},
        {"softphone.chatOpenMsgWindow('bob@x')", T("chatOpenMsgWindow: Chat is not logged in"), ""},
        {"softphone.chatOpenMsgWindow('bob@x')", "object:null", "OpenChatWindow(bob@x)", [](RecordingApp& a) { a.chatClient = true; }},
        {"softphone.log()", T("log: this method accepts at least 1 argument"), ""},
        {"softphone.log(undefined)", T("log: argument type not supported"), ""},
        {"softphone.log({})", T("log: argument type not supported"), ""},
        {"softphone.log(function () {})", T("log: argument type not supported"), ""},
        {"softphone.log('x', '1')", T("log: Argument 2 must be a number"), ""},
        {"softphone.log('x')", "object:null", ""},
        {"softphone.executeInternalCommand()", T("executeInternalCommand: this method accepts 1 argument"), ""},
        {"softphone.executeInternalCommand(1)", T("executeInternalCommand: argument 1 must be string"), ""},
        {"softphone.executeInternalCommand('nonsense')", "boolean:false", "Console(nonsense)"},
        {"softphone.executeInternalCommand('version')", "boolean:true", "Console(version)", [](RecordingApp& a) { a.console = true; }},
        {"softphone.sendDtmf()", T("sendDtmf: this method accepts 1 argument"), ""},
        {"softphone.sendDtmf(5)", T("sendDtmf: argument 1 must be string"), ""},
        {"softphone.sendDtmf('5')", "boolean:true", "SendDtmf(5)"},
        {"softphone.openUrlInAnotherWindow('a', 'b')", T("openUrlInAnotherWindow: this method accepts 2 arguments"), ""},
        {"softphone.openUrlInAnotherWindow(1, 'b', 'c')", T("openUrlInAnotherWindow: argument 1 (url) must be string"), ""},
        {"softphone.openUrlInAnotherWindow('a', 1, 'c')", T("openUrlInAnotherWindow: argument 2 (windowName) must be string"), ""},
        {"softphone.openUrlInAnotherWindow('a', 'b', 3)", T("openUrlInAnotherWindow: argument 3 (frameName) must be string"), ""},
        {"softphone.openUrlInAnotherWindow('a', 'b', 'c')", "object:null", ""},
        {"softphone.getVersionString()", "string:4.0.1119", ""},
        {"Object.keys(softphone.getMouseScreenPos()).join()", "string:x,y", ""},
        {"(function(){var o = softphone.getMouseScreenPos(); var x = o.x; o.x = x + 5; return o.x === x && typeof x;})()", "string:number", ""},
        {"softphone.logIn()", "boolean:true", "LogIn()"},
        {"softphone.logOut()", "boolean:true", "LogOut()"},
        {"softphone.logOut()", "boolean:false", "LogOut()", [](RecordingApp& a) { a.logOutError = "gone"; }},
        {"softphone.isLoggedIn()", "boolean:true", ""},
        {"softphone.setAutoLoginOnAppStart()", T("setAutologinOnAppStart: this function accepts one bool parameter"), ""},
        {"softphone.setAutoLoginOnAppStart(true)", "object:null", "SetAutoLogin(true)"},
        {"softphone.getAutoLoginOnAppStart()", "boolean:true", ""},
        {"softphone.windowExists()", T("windowSetPos: This function accepts 1 string argument"), ""},
        {"softphone.windowExists('main')", "boolean:true", ""},
        {"softphone.windowExists.call({}, 'Main')", "boolean:false", ""},
        {"softphone.windowSetTransparency.call({}, 1)", T("setTransparency: Could not get associated native window object"), ""},
        {"softphone.windowSetTransparency(128)", "boolean:false", ""},
        {"softphone.windowSetTransparency(256)", T("setTransparency: incorrect argument; usage: windowSetTransparency(transp: int (0-255))"), ""},
        {"softphone.windowSetTransparency(-1)", T("setTransparency: incorrect argument; usage: windowSetTransparency(transp: int (0-255))"), ""},
        {"softphone.windowSetTransparency()", T("setTransparency: incorrect argument; usage: windowSetTransparency(transp: int (0-255))"), ""},
        {"softphone.isPasswordStoringEnabled()", "boolean:true", ""},
        {"softphone.disablePasswordStoring(1)", T("disablePasswordStoring: incorrect argument; usage: disablePasswordStoring(disabled:bool)"), ""},
        {"softphone.disablePasswordStoring(true)", "object:null", "DisablePasswordStoring(true)"},
        {"softphone.isPortableInstall()", "boolean:false", ""},
        {"softphone.openSystemAudioSettings(1, 2)", "object:null", ""},
        {"softphone.getOsVersion()", "number:299", ""},
    };
    // Run can be handed over although it is protected, because the test body is a member of a
    // class derived from the fixture. RunTable itself is a free function and could not name it.
    RunTable(table, app, Run);
    // The temporary folder differs from run to run, so it is added here. An absolute path brings
    // its own slash, which makes four in a row after "file:"; the resource filter's table lists
    // that form as allowed for pages.
    EXPECT_EQ(Run("softphone.getBasePath()"), "string:file:///" + dir->Root());
}

// Settings pass through checks before they reach the application. setProxySettings(true, 'h',
// 8080) arrives as SetProxy(true||0), as autodetection drops host and port, and 70000 is refused
// for being above 65535. changePassword compares the old password with case, so 'Secret' fails
// where 'secret' works. On a portable install setStartAtBoot reports that before it looks at its
// arguments. A failing clearUserAccount does not throw: it returns false and reports the text
// through Critical.
TEST_F(JsApi, AccountGroup) {
    // The objects the getters return are not uniform: in the row that assigns to them,
    // inputDevices takes the new value 1, while selectedInputDev stays 0 despite the assignment of
    // 5.
    const std::vector<Case> table = {
        {"softphone.setUserAccount('a')", T("setUserAccount: incorrect parameters supplied, usage: setUserAccount(username:string, password:string)"), ""},
        {"softphone.setUserAccount('a', 'b')", "object:null", "SetUserAccount(a|b)"},
        {"softphone.getCurrentLogin()", R"(object:{"username":"alice","hasPassword":true,"passwordStored":true,"passwordRefused":false})", ""},
        {"softphone.getAudioDevices()",
         R"(object:{"inputDevices":["Mic A","Combo"],"outputDevices":["Speaker","Combo"],"ringDevices":["Speaker","Combo"],"selectedOutputDev":0,"selectedInputDev":1,"selectedRingDev":1})",
         "", [](RecordingApp& a) {
             // The number is a set of bits: 1 puts a device in the input list, and 6, which is 2
             // and 4 together, puts it in both the output and the ring list. So Combo with 7
             // appears in all three. The spaces around " Mic A " are there to show that names are
             // trimmed.
             a.devices.devices = {{" Mic A ", 1}, {"Speaker", 6}, {"Combo", 7}};
             // The selected values index the full device list, but the page gets positions within
             // the filtered ones. Device 2 is Combo, which is second in inputDevices and gives 1;
             // device 1 is Speaker, first in outputDevices, and gives 0; Combo is second again in
             // ringDevices and gives 1.
             a.devices.selectedInput = 2;
             a.devices.selectedOutput = 1;
             a.devices.selectedRing = 2;
         }},
        {"(function(){var o = softphone.getAudioDevices(); o.inputDevices = 1; o.selectedInputDev = 5; return [o.inputDevices, o.selectedInputDev];})()",
         "object:[1,0]", "", [](RecordingApp& a) { a.devices.devices = {{"m", 1}}; a.devices.selectedInput = 0; }},
        {"softphone.setAudioDevices('a', 'b')", T("setAudioDevices: this function accepts 3 arguments"), ""},
        {"softphone.setAudioDevices('a', 'b', 3)", T("setAudioDevices: all 3 arguments must be strings"), ""},
        {"softphone.setAudioDevices('a', 'b', 'c')", "object:null", "SetAudioDevices(a|b|c)"},
        {"softphone.getProxySettings()", R"(object:{"proxyAutodetect":true,"httpsProxyHost":"","httpsProxyPort":0})", ""},
        {"softphone.getProxySettings()", R"(object:{"proxyAutodetect":false,"httpsProxyHost":"proxy.test","httpsProxyPort":3128})", "",
         [](RecordingApp& a) {
             // Autodetection comes from the application, while host and port are read from Qt's
             // own proxy, so the row has to set both places.
             a.proxyAutodetect = false;
             // RunTable does not undo this, so the proxy stays in force for the remaining rows of
             // this table. SetUp clears it before the next test.
             QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.test", 3128));
         }},
        {"softphone.setProxySettings(true, 'h')", T("setProxySettings: this method accepts 4 arguments"), ""},
        {"softphone.setProxySettings(1, 'h', 1)", T("setProxySettings: arg 2 must be bool"), ""},
        {"softphone.setProxySettings(false, 1, 1)", T("setProxySettings: arg 3 must be string"), ""},
        {"softphone.setProxySettings(false, 'h', '1')", T("setProxySettings: arg 4 must be int"), ""},
        {"softphone.setProxySettings(true, 'h', 8080)", "object:null", "SetProxy(true||0)"},
        {"softphone.setProxySettings(false, 'h', 70000)", T("getProxySettings: Value for proxy port must be a number smaller than 65536"), ""},
        {"softphone.setProxySettings(false, '', 8080)", "object:null", "SetProxy(false||0)"},
        {"softphone.setProxySettings(false, 'h', -5)", "object:null", "SetProxy(false|h|-5)"},
        {"softphone.changePassword('a')", T("changePassword: this function accepts 2 params"), ""},
        {"softphone.changePassword('a', 1)", T("changePassword: both params must be strings"), ""},
        {"softphone.changePassword('a', 'b')", T("changePassword: NOACCOUNT"), "", [](RecordingApp& a) { a.account = false; }},
        {"softphone.changePassword('Secret', 'n')", T("changePassword: AUTHFAIL"), ""},
        {"softphone.changePassword('secret', 'n')", "object:null", "ChangePassword(n)"},
        {"softphone.setStartAtBoot()", T("setStartAtBoot: This is a portable install and does not support starting at boot"), "",
         [](RecordingApp& a) { a.portable = true; }},
        {"softphone.setStartAtBoot()", T("setStartAtBoot: this function accepts 1 bool param"), ""},
        {"softphone.setStartAtBoot(true)", "object:null", "SetStartAtBoot(true)"},
        {"softphone.getStartAtBoot()", "boolean:false", ""},
        {"softphone.clearUserAccount()", "boolean:true", "ClearUserAccount()"},
        {"softphone.clearUserAccount()", "boolean:false", "ClearUserAccount();Critical(clearUserAccount|Error clearing user accoult: disk)",
         [](RecordingApp& a) { a.clearError = "disk"; }},
    };
    RunTable(table, app, Run);
}

// Covers createWindow, whose result is judged by the call the application records, and
// executeJsInWindow, which runs code in a window found by name and brings back its value.
TEST_F(JsApi, WindowCreationAndScriptInOtherWindows) {
    // The first field is in hexadecimal: the page passes 0x19, which is 25, and the record shows
    // 19. The path is the page's 'settings\s.html' placed under htmlUI with the backslash turned
    // into a slash. After it come width, height, the two positions, the window options and the
    // name.
    const QString created = "CreateWindow(19|" + dir->Root() + "/htmlUI/settings/s.html|0|0|1|2|0|settings)";
    // One text serves a wrong count and a wrong type alike, so the first two rows share it.
    const char* wrong = "createWindow: Wrong parameters supplied, this method requires 8 parameters: jsAPiToExport(int), htmlToLoad(string), initialWidth(int), initialHeight(int), positionX(int), positionY(int), windowOptions(int), windowName(string)";
    // A file name with two dots inside it, a..b.html, is refused like a real parent step. A
    // failure in the application, set through createError, reaches the page as an Error with the
    // same text, including letters outside Latin-1. From executeJsInWindow just simple values come
    // back: numbers, strings and booleans as they are, objects and arrays as an Error. A script
    // that gives null or undefined, or throws, yields null, so the caller cannot tell these apart.
    const std::vector<Case> table = {
        {"softphone.createWindow(0x19, 's.html', 0, 0, 1, 2, 0)", T(wrong), ""},
        {"softphone.createWindow('1', 's.html', 0, 0, 1, 2, 0, 'n')", T(wrong), ""},
        {"softphone.createWindow.call({}, 0x19, 's.html', 0, 0, 1, 2, 0, 'n')", T("createWindow: Could not find an associated window object with this js context"), ""},
        {"softphone.createWindow(0x19, '', 0, 0, 1, 2, 0, 'n')", T("createWindow: path to html must not be an empty string"), ""},
        {"softphone.createWindow(0x19, 'a..b.html', 0, 0, 1, 2, 0, 'n')", T("createWindow: HTML path contains dots, this coud be an attempt to access files outside the application's directory. Operation aborted"), ""},
        {"softphone.createWindow(0x19, 'settings\\\\s.html', 0, 0, 1, 2, 0, 'settings')", "object:null", created},
        {"softphone.createWindow(0x19, 'x.html', 0, 0, 1, 2, 0, 'n')", T("CalculateMisize: Not all bitmaps are laoded successfully"), "",
         [](RecordingApp& a) { a.createError = "CalculateMisize: Not all bitmaps are laoded successfully"; }},
        // The program's texts are UTF-8, such as a D-Bus error's quotes.
        {"softphone.createWindow(0x19, 'x.html', 0, 0, 1, 2, 0, 'n')", T("Secret Service: \u201cdbus-launch\u201d failed, \u041a\u043b\u044e\u0447"), "",
         [](RecordingApp& a) { a.createError = "Secret Service: \u201cdbus-launch\u201d failed, \u041a\u043b\u044e\u0447"; }},
        {"softphone.executeJsInWindow('main', '')", T("executeJsInWindow: Wrong parameters supplied, usage: executeJsInWindow(windowName:string, framePath:string, jsProgramCode:string)"), ""},
        {"softphone.executeJsInWindow('main', '', '1+1')", "number:2", ""},
        {"softphone.executeJsInWindow('main', '/', '\"a\" + \"b\"')", "string:ab", ""},
        {"softphone.executeJsInWindow('main', '', 'true')", "boolean:true", ""},
        {"softphone.executeJsInWindow('main', '', '({})')", T("executeJsInWindow: Script execution returned non-primitive js value"), ""},
        {"softphone.executeJsInWindow('main', '', '[1]')", T("executeJsInWindow: Script execution returned non-primitive js value"), ""},
        {"softphone.executeJsInWindow('main', '', 'null')", "object:null", ""},
        {"softphone.executeJsInWindow('main', '', 'undefined')", "object:null", ""},
        {"softphone.executeJsInWindow('main', '', 'throw new Error(1)')", "object:null", ""},
        {"softphone.executeJsInWindow('nope', '', '1')", T("executeJsInWindow: window with name 'nope' not found"), ""},
        {"softphone.executeJsInWindow('main', 'child', '1')", T("executeJsInWindow: frame with name 'child' not found in window"), ""},
    };
    // The rows for executeJsInWindow run inside the very page they address: run() is still on the
    // stack of "main" while the second script is evaluated there, so this also exercises the
    // nested case.
    RunTable(table, app, Run);
}

// The registry methods store typed values under a group and a name. Rows build on each other, as
// the first writes the width that the second reads back.
TEST_F(JsApi, RegistryAndPluginGroup) {
    // registryWriteInt cuts 300.6 to 300. A missing value gives the default when there is exactly
    // one, so 'nokey' with 7 answers 7; with a further argument the default is not used and the
    // answer is 0. The default has to be of the method's own type: '7' is refused for an int and 1
    // for a bool. The string row carries an accented letter and quotation marks to show that
    // neither is damaged on the way to storage and back.
    const std::vector<Case> table = {
        {"softphone.registryWriteInt('ui', 'width', 300.6)", "object:null", ""},
        {"softphone.registryReadInt('ui', 'width')", "number:300", ""},
        {"softphone.registryReadInt('ui', 'nokey')", "number:0", ""},
        {"softphone.registryReadInt('ui', 'nokey', 7)", "number:7", ""},
        {"softphone.registryReadInt('ui', 'nokey', 7, 8)", "number:0", ""},
        {"softphone.registryReadInt('ui', 'nokey', '7')", T("registryReadInt: incorrect argument; usage: registryReadInt(keyname:string, varname:string, [defaultVal:int])"), ""},
        {"softphone.registryReadInt('ui')", T("registryReadInt: incorrect argument; usage: registryReadInt(keyname:string, varname:string, [defaultVal:int])"), ""},
        {"softphone.registryWriteInt('ui', 'w', '3')", T("registryWriteInt: incorrect argument; usage: (keyname:string, varname:string, value:int)"), ""},
        {"softphone.registryWriteBool('b', 't', true); softphone.registryReadBool('b', 't')", "boolean:true", ""},
        {"softphone.registryReadBool('b', 'x', true)", "boolean:true", ""},
        {"softphone.registryReadBool('b', 'x', 1)", T("registryReadBool: incorrect argument; usage: registryReadBool(keyname:string, varname:string, [defaultVal:bool])"), ""},
        {"softphone.registryWriteBool('b', 't', 1)", T("registryWriteBool: incorrect argument; usage: (keyname:string, varname:string, value:boolean)"), ""},
        {"softphone.registryWriteDouble('d', 'v', 2.5); softphone.registryReadDouble('d', 'v')", "number:2.5", ""},
        {"softphone.registryReadDouble('d', 'x', 1.5)", "number:1.5", ""},
        {"softphone.registryReadDouble(1, 'x')", T("registryReadDouble: incorrect argument; usage: registryReadDouble(keyname:string, varname:string, [defaultVal:double])"), ""},
        {"softphone.registryWriteDouble('d', 'v')", T("registryWriteDouble: incorrect argument; usage: (keyname:string, varname:string, value:double)"), ""},
        {"softphone.registryReadString('s', 'x')", "string:", ""},
        {"softphone.registryReadString('s', 'x', 'abc')", "string:abc", ""},
        {"softphone.registryReadString('s', 'x', 5)", T("registryReadString: incorrect argument; usage: registryReadString(keyname:string, varname:string, [defaultVal:string])"), ""},
        {"softphone.registryWriteString('s', 'v', 'Ren\\u00e9 \"q\"'); softphone.registryReadString('s', 'v')", "string:Ren\u00e9 \"q\"", ""},
        {"softphone.registryWriteString('s', 'v', 5)", T("registryWriteString: incorrect argument; usage: (keyname:string, varname:string, value:string)"), ""},
        {"softphone.registryFlush()", "object:null", ""},
        {"softphone.guiPluginXmlDeleteNode()", T("guiPluginXmlDeleteNode: Incorrect number or type of arguments"), ""},
        {"softphone.guiPluginXmlDeleteNode('Help')", T("guiPluginXmlDeleteNode: XML file does not exist or cannot be parsed"), ""},
    };
    RunTable(table, app, Run);
    // The values are in the file, in their groups, for the next run.
    QSettings reread(app->registryPath, QSettings::IniFormat);
    // The key joins the two names from the page with a slash, so ('ui', 'width') is found as
    // ui/width. In the INI format that is the entry width in the section ui.
    EXPECT_EQ(reread.value("ui/width").toInt(), 300);
    EXPECT_EQ(reread.value("d/v").toDouble(), 2.5);

    // Written this late on purpose: the last row of the table expects the error for a missing or
    // unreadable file, and would find a usable one if this came first.
    dir->Write("plugins/plugins.xml",
               "<plugins><plugin><label>Help</label><url>gui:help.html</url></plugin>"
               "<plugin><label>News</label></plugin></plugins>");
    // The argument is compared with the label, and the whole plugin element goes with it. Success
    // shows as null, since the method has no value to give.
    EXPECT_EQ(Run("softphone.guiPluginXmlDeleteNode('Help')"), "object:null");
    // Reads the file back from the page folder, so a change made just to a parsed copy in memory
    // would not pass.
    QFile f(dir->Root() + "/htmlUI/plugins/plugins.xml");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString xml = QString::fromUtf8(f.readAll());
    // contains() is case-sensitive, so this looks for the label Help and would not notice
    // help.html from the url. News must survive, or the method has removed more than it was asked
    // to.
    EXPECT_FALSE(xml.contains("Help"));
    EXPECT_TRUE(xml.contains("News"));
}

// Stores, replaces and reads cached items through the page, then looks into the database itself.
TEST_F(JsApi, CacheGroup) {
    // Takes the database away for a single row. The three methods wrap the same failure
    // differently: two put their own name in front of the text and cacheGetItemVersion passes it
    // on as it is.
    const auto noDb = [](RecordingApp& a) { a.cacheAvailable = false; };
    // The item name holds a quotation mark and a semicolon, so it would break a statement that
    // pasted it in without escaping. The second update uses the same name and must replace the
    // first, which is why the read gives version 2 and "two". cacheGetItemVersion fills in version
    // and age but leaves name and data blank. An item that does not exist is null, not an Error.
    const std::vector<Case> table = {
        {"softphone.cacheGetItem()", T("cacheGetItem: incorect number of arguments provided: 0"), ""},
        {"softphone.cacheGetItem(1)", T("cacheGetItem: argument provided must be of string type"), ""},
        {"softphone.cacheGetItem('nope')", "object:null", ""},
        {"softphone.cacheUpdateItem('it\"e;m', 1, 'one')", "object:null", ""},
        {"softphone.cacheUpdateItem('it\"e;m', 2, 'two')", "object:null", ""},
        {"softphone.cacheGetItem('it\"e;m')", R"(object:{"name":"it\"e;m","version":2,"age":2,"data":"two"})", ""},
        {"(function(){var o = softphone.cacheGetItem('it\"e;m'); o.data = 'z'; return o.data;})()", "string:z", ""},
        {"softphone.cacheGetItemVersion('it\"e;m')", R"(object:{"name":"","version":2,"age":2,"data":""})", ""},
        {"softphone.cacheGetItemVersion('nope')", "object:null", ""},
        {"softphone.cacheGetItemVersion(1)", T("cacheGetItemVersion: incorect number or type of arguments provided"), ""},
        {"softphone.cacheUpdateItem('a', 1)", T("cacheUpdateItem: incorrect arguments, usage: cacheUpdateItem(string itemName, int version, string data)"), ""},
        {"softphone.cacheGetOnlyUptodateItem('x')", "object:null", ""},
        {"softphone.cacheGetItem('x')", T("cacheGetItem: GetSqliteXmlCacheDbHandle: Not logged in"), "", noDb},
        {"softphone.cacheUpdateItem('a', 1, 'b')", T("cacheUpdateItem: Error getting database connection: GetSqliteXmlCacheDbHandle: Not logged in"), "", noDb},
        {"softphone.cacheGetItemVersion('a')", T("GetSqliteXmlCacheDbHandle: Not logged in"), "", noDb},
    };
    RunTable(table, app, Run);
    // One row, in the profile's "db" folder, read through a connection of its own.
    sqlite3* db = nullptr;
    // A second connection sees committed data alone, so an update left in an open transaction
    // would not count. Opening read-only without the create flag makes a missing file an error
    // instead of a new, blank database. The file name is appended with no separator, so DbFolder()
    // has to end in a slash.
    ASSERT_EQ(sqlite3_open_v2(app->databases.Tracker()->DbFolder().toUtf8().append("xmlcache.db").constData(), &db,
                              SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // The length -1 tells SQLite to read the statement up to its terminating zero.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM cachetable;", -1, &st, nullptr), SQLITE_OK);
    // COUNT(*) gives one row even for a table with no entries, so anything but SQLITE_ROW is a
    // real failure.
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // Two updates were made under one name, so 2 here would mean that the second added a row
    // beside the first. The rejected calls must not have stored anything either.
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    // The statement has to go first: sqlite3_close() refuses with SQLITE_BUSY while a prepared
    // statement is still open.
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// Shows that methods added through TestExtras behave like the built-in ones, and what happens when
// a page takes methods apart or changes the globals they might lean on.
TEST_F(JsApi, SubclassExtrasAndWindowCheck) {
    const std::vector<Case> table = {
        {"softphone.getUsername()", "string:bob@x", ""},
        {"softphone.getUsername.call({})", T("getUsername: could not obtain associated browser object from js context"), ""},
        {"softphone.echo('a', 2)", "string:2:a", ""},
        // A method taken off its object: window methods refuse, others work.
        {"(function(){var f = softphone.windowGetPosX; return f();})()", T("windowGetPosX: Could not get associated native window object"), ""},
        {"(function(){var f = softphone.dial; f('9'); return 1;})()", "number:1", "Dial(9|)"},
        // A page replacing Error cannot change what the methods throw.
        {"(function(){var E = window.Error; window.Error = function(){}; try { softphone.dial(); } catch (e) { window.Error = E; return e.message; } })()",
         "string:dial: this method requires at least one argument", ""},
    };
    RunTable(table, app, Run);
}

// QtWebKit shows a QObject to scripts with members such as deleteLater, destroyed and objectName,
// so finding one of these on a value marks it as native. The "in" operator also looks along the
// prototype chain, and getOwnPropertyNames lists properties that are not enumerable, so hiding an
// object from a for loop is not enough. Reading a window property may throw, hence the try around
// that step. For dial.caller the throw is the good outcome, since getting past it would let a page
// walk up to the calling function.
TEST_F(JsApi, NativeObjectOutOfReach) {
    // No global, own property, prototype or value of softphone leads to a Qt object.
    const QString probe = R"((function () {
      function isNative(v) {
        return v !== null && (typeof v === 'object' || typeof v === 'function') &&
               ('deleteLater' in v || 'destroyed' in v || 'objectName' in v);
      }
      var found = [];
      var names = Object.getOwnPropertyNames(window);
      for (var i = 0; i < names.length; i++) {
        try { if (isNative(window[names[i]])) found.push(names[i]); } catch (e) {}
      }
      var keys = Object.getOwnPropertyNames(softphone);
      for (i = 0; i < keys.length; i++) if (isNative(softphone[keys[i]])) found.push('sp.' + keys[i]);
      if (Object.getPrototypeOf(softphone) !== Object.prototype) found.push('proto');
      if (typeof Object.getOwnPropertySymbols === 'function') {
        var syms = Object.getOwnPropertySymbols(softphone);
        for (i = 0; i < syms.length; i++) if (isNative(softphone[syms[i]])) found.push('symbol');
      }
      try { softphone.dial.caller; found.push('caller'); } catch (e) {}
      if (typeof __zorvelinBridge !== 'undefined') found.push('bridge');
      return found.join(',') || 'none';
    })())";
    // The probe returns the names of what it found, so a failure tells directly which global or
    // property leads to a native object.
    EXPECT_EQ(Eval(frame->view, probe), "none");
}

// Page text stays on one line of the log that its controls cannot bend: its
// log calls, its console, an exception raised in a call from the program, a
// command it asks for and the name it gives a window.
TEST_F(JsApi, PageTextCannotBendALogLine) {
    const QString log = OpenTestLog(dir->Root());
    // These escapes stay escapes through C++ and through Run's quoting, and turn into real control
    // characters when the page evaluates the script. They cover a terminal sequence, a bell, a
    // line break followed by a fake time stamp, a next-line control, a direction override, two
    // invisible characters and a tag character beyond the 16-bit range.
    const QString hostile = "'a\\u001b[2J\\u0007b\\r\\n[16-12-2026 12:00:00] forged\\u0085\\u202e\\u200b\\ufeff"
                            "\\udb40\\udc01z'";
    // One question mark stands for one character, and the visible text is kept. After "forged"
    // there are five of them for U+0085, U+202E, U+200B, U+FEFF and the final pair of surrogates,
    // which counts as a single character.
    const QString shown = "a?[2J?b??[16-12-2026 12:00:00] forged?????z";
    Run("softphone.log(" + hostile + ")");
    // The level 0x160 selects the variant that writes "[start: ...]" before the text, a separate
    // way into the log that needs the same cleaning.
    Run("softphone.log(" + hostile + ", 0x160)");
    Run("console.log(" + hostile + ")");
    Run("softphone.executeInternalCommand(" + hostile + ")");
    // Defines the function in the page without calling it. The next line calls it from C++, so the
    // exception is reported by the program and not caught by run().
    Run("window.__thrower = function () { throw " + hostile + "; }");
    // The result pointer is null because the function throws and has no value to give; the log
    // line is what the test looks at.
    CallJSFunctionNameWithParams(frame->view, frame->view->page()->mainFrame(), "__thrower", QVariantList(), nullptr);
    // The window name is the page's own choice as well, and it is written to the log along with
    // the other arguments.
    Run("softphone.createWindow(1, 'test/index.html', 200, 100, 0, 0, 0, " + hostile + ")");
    const QString text = LogText(log);
    // The entries follow the order of the calls above. The line with the start stamp is matched by
    // its beginning alone, as the number in it changes. The others include the line end, so text
    // that spilled over onto another line would not match.
    for (const QString& line :
         {"] JS LOG: " + shown + "\r\n", QString("] JS LOG: [start: "), "): " + shown + "\n\r\n",
          "] JAVASCRIPT: Expression '" + shown + "' not recognized as an internal command\r\n",
          "] CallJSFunctionNameWithParams: The function '__thrower' raised an exception: " + shown + "\r\n",
          ", windowName " + shown + "\r\n"})
        EXPECT_TRUE(text.contains(line)) << line.toStdString() << "\n" << text.toStdString();
    // Genuine lines end in \r\n, so a bare carriage return cannot be searched for; "b\r" catches
    // the one that the page sent. In the same way a line feed followed by the fake time stamp
    // would be a forged line, while the stamp in the middle of a line is harmless text.
    for (const QString& never : {QString("\x1b"), QString("\x07"), QString("b\r"), QString("\n[16-12-2026 12:00:00]"),
                                 QString(QChar(0x85)), QString(QChar(0x202E)), QString(QChar(0x200B)),
                                 QString(QChar(0xFEFF)), QString("\U000E0001")})
        EXPECT_FALSE(text.contains(never)) << text.toStdString();
    // These scripts went through Run and not RunTable, so the command and the window request are
    // still on record and are dropped here.
    app->Reset();
}

// Checks how values of different types are written and what the level argument does: its higher
// bits choose a start or stop stamp, and the rest is the level compared with the channel's
// setting.
TEST_F(JsApi, LogCallsWriteTheirLinesAtTheirLevels) {
    const QString log = OpenTestLog(dir->Root());
    Run("softphone.log('plain x')");
    // Numbers are written with six decimals, so 2.5 becomes 2.500000, while true and null are
    // written in parentheses.
    Run("softphone.log(2.5)");
    Run("softphone.log(true)");
    Run("softphone.log(null)");
    // 0x160 is 0x100 for the start stamp plus level 0x60. The next call has 0x200 in place of
    // 0x100 and gets the stop stamp.
    Run("softphone.log('begin', 0x160)");
    Run("softphone.log('end', 0x260)");
    // 0x300 has both stamp bits set, and the start stamp wins: the check at the end expects
    // "[start: ...] both".
    Run("softphone.log('both', 0x300)");
    // Despite its text this line is expected in the log, because the stricter level is set one
    // line later. It proves that the missing "filtered" is due to SetLevel and not to 0xC0 itself.
    Run("softphone.log('hidden', 0xC0)");
    // The logger is one object for the whole process, so the setting is not tied to this fixture.
    Logger::Instance().SetLevel(LogChannelJavaScript, 0x80);  // lets 0x80 through, not 0xC0
    Run("softphone.log('filtered', 0xC0)");
    Run("softphone.openSystemAudioSettings()");
    Run("softphone.executeInternalCommand('bogus')");
    const QString text = LogText(log);
    for (const char* line : {"JS LOG: plain x\r\n", "JS LOG: 2.500000\r\n", "JS LOG: (true)\r\n",
                             "JS LOG: (null)\r\n", "JS LOG: hidden\r\n",
                             "openSystemAudioSettings: Function not supported on tis platform",
                             "JAVASCRIPT: Expression 'bogus' not recognized as an internal command"})
        EXPECT_TRUE(text.contains(line)) << line << "\n" << text.toStdString();
    // Same level as "hidden" above, so the changed setting alone accounts for the difference.
    EXPECT_FALSE(text.contains("filtered"));
    // exactMatch() has to cover the whole log, hence the .* at both ends; in QRegExp the dot
    // matches line breaks too. The start stamp has thirteen digits and the stop stamp one to six,
    // so the patterns also tell a point in time from a short span.
    EXPECT_TRUE(QRegExp(".*JS LOG: \\[start: \\d{13}\\] begin.*").exactMatch(text)) << text.toStdString();
    EXPECT_TRUE(QRegExp(".*JS LOG: \\[stop: \\d{1,6}\\] end.*").exactMatch(text)) << text.toStdString();
    EXPECT_TRUE(QRegExp(".*JS LOG: \\[start: \\d{13}\\] both.*").exactMatch(text)) << text.toStdString();
}

}  // namespace
