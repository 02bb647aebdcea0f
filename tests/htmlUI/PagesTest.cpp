// The page set driven like a user would, in the real QtWebKit view: the
// `softphone` stand-in records what the pages ask of the core, and the test
// calls the page functions the core calls.
#include "tests/htmlUI/PageHarness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QWebSettings>

#include <functional>
#include <iostream>

#include "core/app/OfflineReasons.h"
#include "tests/support/TestSupport.h"
#include "ui/windows/ChatOfflineReason.h"

using zvpages::Call;
using zvpages::MoveMouseAway;
using zvpages::PageHarness;

// Readable QString values in failure messages.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// Turns a call's whole argument list into one compact JSON string, so a single comparison covers
// count, order and type: the number 3 gives [3], the text 3 gives ["3"].
QString Args(const Call& c) { return QString::fromUtf8(QJsonDocument(c.args).toJson(QJsonDocument::Compact)); }

// Keeps the order of the calls, so the tests can compare two indexOf results to prove that one
// request came before another. A method that was not called gives -1, which is why an index is
// checked against 0 before it is used.
QStringList Methods(const QList<Call>& calls) {
    QStringList out;
    for (const Call& c : calls) {
        out << c.method;
    }
    return out;
}

// Several tests count on these two contacts. Ann has a user name and a mobile number, so she can
// be chatted with and has a presence. Bob has an empty user name and escaped markup in his name,
// so he gets no presence question, and his name must appear as the text Bob <Builder>. The number
// 0201555 is what the search test finds.
const char* kContactsXml =
    "<softphone><list_contact><group name=\"Contacts\">"
    "<contact><name>Ann Example</name><username>ann</username><cellular>+4930123</cellular></contact>"
    "<contact><name>Bob &lt;Builder&gt;</name><username></username><home_phone>0201555</home_phone></contact>"
    "</group></list_contact></softphone>";

// Answers for a main page in its plain state. The flag drives the three log-in and online answers
// and the user name together, so they cannot contradict each other at the start. A test that needs
// another answer copies "returns" out, changes the copy and writes it back, because toObject()
// returns a value and not a reference into the config.
QJsonObject MainCfg(bool loggedIn) {
    QJsonObject ret{
        {"isLoggedIn", loggedIn},
        {"isVoipOnline", loggedIn},
        {"isChatOnline", loggedIn},
        {"getDisplayMode", 1},
        {"getCurrentLogin", QJsonObject{{"username", loggedIn ? "alice" : ""}, {"password", ""},
                                        {"passwordStored", true}}},
        {"isPasswordStoringEnabled", true},
        {"getAutoLoginOnAppStart", false},
        {"logIn", true},
        {"answerRingingCall", true},
        {"sendDtmf", true},
        {"getLinkQualityRating", 82},
        {"getUserPresence", QJsonObject{{"presenceCode", 2}, {"statusMessage", "At my desk"}, {"presenceDesc", "Online"}}},
        {"windowExists", false},
        {"windowGetPosX", 100},
        {"windowGetPosY", 80},
        {"windowGetSizeX", 340},
        {"getVersionString", "4.0.1119"},
    };
    // The contacts go into the registry and not into "returns", since the page keeps them itself.
    // A test that replaces "registry" has to start from this object or it loses both contacts.
    return QJsonObject{{"mask", 0x1f}, {"extras", "main"}, {"returns", ret},
                       {"registry", QJsonObject{{"contacts/xml", kContactsXml}}}};
}

const char kNoSound[] = "No sound device could be opened: nothing can be heard or sent in this call. "
                        "Check the sound devices in Settings.";

// GoogleTest builds a new fixture, and with it a new harness, view and page, for each test. Within
// one test several loads may share the harness; the page object then stays, and the errors and
// dialogs it records pile up until TearDown looks at them once at the end.
class Pages : public ::testing::Test {
protected:
    void TearDown() override {
        // Every page must run without a script error and never open a modal box.
        EXPECT_TRUE(h.page().errors.isEmpty()) << h.page().errors.join("\n").toStdString();
        EXPECT_TRUE(h.page().dialogs.isEmpty()) << h.page().dialogs.join("\n").toStdString();
    }
    // An empty cfg selects MainCfg(loggedIn); with a cfg of its own the flag has no effect, so the
    // caller must have put the log-in state into it. ASSERT_TRUE leaves just this helper when the
    // load fails: the failure is recorded, but the calling test goes on.
    void LoadMain(bool loggedIn, QJsonObject cfg = QJsonObject()) {
        if (cfg.isEmpty()) {
            cfg = MainCfg(loggedIn);
        }
        ASSERT_TRUE(h.Load("mainWindow/mainWindow.html", cfg));
        h.Eval("fetchContactlist();");
    }
    // Laid out, inside the window and its panel's visible part, above the footer.
    bool WholeInView(const char* id) {
        // Climbs from the element to panelKeypad, or to the body when the element lies outside
        // that panel, and takes the box it ends at as the limit. The element must lie within that
        // box from top to bottom, within the window's width and above the footer, so a key that is
        // partly scrolled out of the keypad counts as not whole.
        return h.Eval(QString("(function(){var e=document.getElementById('%1'), r=e.getBoundingClientRect();"
                              "var f=document.getElementById('footer').getBoundingClientRect();"
                              "for (var p=e.parentNode; p && p.id!=='panelKeypad' && p!==document.body; p=p.parentNode) {}"
                              "var c=(p && p.id==='panelKeypad' ? p : document.body).getBoundingClientRect();"
                              "return r.width>0 && r.height>0 && r.left>=0 && r.right<=window.innerWidth &&"
                              " r.top>=c.top && r.bottom<=c.bottom && r.bottom<=f.top;})()").arg(id))
            .toBool();
    }
    // A typed log-in the keyring refuses to keep the password of; the stand-in
    // answers with these returns besides.
    void LogInTheKeyringRefuses(const QJsonObject& returns = QJsonObject()) {
        // Storing stays on as in MainCfg, while passwordStored is false: together these are how
        // the page learns that the keyring did not keep what it was given. The caller's returns
        // are merged last, so they win over the ones set here.
        QJsonObject cfg = MainCfg(false);
        QJsonObject ret = cfg["returns"].toObject();
        ret["getCurrentLogin"] = QJsonObject{{"username", ""}, {"passwordStored", false}};
        for (auto it = returns.begin(); it != returns.end(); ++it) ret[it.key()] = it.value();
        cfg["returns"] = ret;
        LoadMain(false, cfg);
        // The name is set directly, but the password is typed with real key events. The click then
        // submits, and the page is left as it stands right after the log-in request, with no
        // online notice sent yet.
        h.SetValue("loginUser", "alice");
        h.Focus("loginPass");
        h.Type("s3cret");
        h.Click("loginButton");
    }
    // left,top,width,height of the element in the window.
    QString Box(const QString& id) {
        // One string for the whole box lets a test keep a position and compare it later for exact
        // equality. section(',', 0, 1) of it is left and top alone, for comparing two buttons that
        // may differ in size.
        return h.Eval(QString("(function(){var r=document.getElementById('%1').getBoundingClientRect();"
                              "return [r.left, r.top, r.width, r.height].join(',');})()").arg(id))
            .toString();
    }
    PageHarness h;
};

// ---------- main page ----------

TEST_F(Pages, MainStartsByAskingForNotificationsAndDrawsTheLoggedOutState) {
    // The log is not cleared after the load, since what the page asks for while it starts is the
    // subject here. The notification flags must be the very first entry, ahead of the other
    // start-up questions.
    LoadMain(false);
    QList<Call> calls = h.Calls();
    ASSERT_FALSE(calls.isEmpty());
    EXPECT_EQ(calls[0].method, "setNotificationFlags");
    EXPECT_EQ(Args(calls[0]), "[3]");
    EXPECT_TRUE(h.Visible("loginView"));
    EXPECT_FALSE(h.Visible("phoneView"));
    EXPECT_FALSE(h.Visible("presenceRow"));
    EXPECT_TRUE(h.CallsOf("logIn").isEmpty()) << "no auto-login without the setting";
    // The page hands the page-kept contacts to the core.
    ASSERT_EQ(h.CallsOf("updateContactlist").size(), 1);
    EXPECT_TRUE(h.CallsOf("updateContactlist")[0].args[0].toString().contains("<cellular>+4930123</cellular>"));
    h.Screenshot("main-1-logged-out");
}

// Follows a log-in from the form to the ready state. The blanks around the name are trimmed, so "
// alice " reaches setUserAccount as alice; the account is set before logIn is asked for; and the
// password field is emptied once it has been used. The voice label then moves from connecting to
// online only when the notice arrives.
TEST_F(Pages, LoginFormSetsTheAccountItsOptionsAndLogsIn) {
    LoadMain(false);
    h.ClearCalls();
    h.SetValue("loginUser", " alice ");
    h.Focus("loginPass");
    h.Type("s3cret");
    h.Eval("document.getElementById('loginAuto').click();");
    h.Click("loginButton");
    QStringList m = Methods(h.Calls());
    // indexOf gives -1 for a call that was not made. The two assertions below therefore cover
    // presence as well as order: a logIn that never came is -1 and fails to be greater than set.
    int set = m.indexOf("setUserAccount"), in = m.indexOf("logIn");
    ASSERT_GE(set, 0);
    ASSERT_GT(in, set);
    EXPECT_EQ(Args(h.Calls()[set]), "[\"alice\",\"s3cret\"]");
    // Storing is on: the account's own call stores the password, nothing asks the keyring again.
    EXPECT_TRUE(h.CallsOf("disablePasswordStoring").isEmpty());
    ASSERT_EQ(h.CallsOf("setAutoLoginOnAppStart").size(), 1);
    EXPECT_EQ(Args(h.CallsOf("setAutoLoginOnAppStart")[0]), "[true]");
    EXPECT_TRUE(h.Visible("phoneView"));
    EXPECT_EQ(h.Eval("document.getElementById('loginPass').value").toString(), "") << "password not kept in the page";
    EXPECT_EQ(h.Text("labelVoice"), "Voice connecting…");
    h.Eval("softphone.getCurrentLogin = function(){ return {username:'alice', password:''}; };"
           "window.__standin.ret.isLoggedIn = true;");
    h.Eval("onIaxOnlineStateChange(1); onChatOnlineStateChange(1);");
    EXPECT_EQ(h.Text("labelVoice"), "Voice online");
    EXPECT_EQ(h.Text("labelChat"), "Chat online");
    EXPECT_EQ(h.Text("accountName"), "alice");
    EXPECT_EQ(h.Text("statusLine"), "Ready");
}

// A keyring that refuses the password (missing, locked, prompt cancelled)
// costs only the password: the boxes keep the user's choice, the keyring is
// asked once (by the account's own call, or by switching storing on when it
// was off) and the page says once that the password is not kept.
TEST_F(Pages, LoginFormAsksTheKeyringOnceAndSaysWhenThePasswordCannotBeKept) {
    // The sentence appears in two forms: alone right after the log-in, and behind "Ready. " once
    // voice is online. After voice has gone off and on again, only "Ready" is left.
    const QString notice = "Your password could not be saved in this computer's keyring, so it will be kept only "
                           "until Zorvelin closes.";
    // The two rounds differ in who asks the keyring. With storing on, setUserAccount does it and
    // no disablePasswordStoring may follow. With storing off, the page switches it on with
    // disablePasswordStoring(false), and does so after the account is set.
    for (bool storingBefore : {true, false}) {
        SCOPED_TRACE(storingBefore ? "storing on" : "storing off");
        LoadMain(false);
        // Changed after the load, so the start of the page saw the plain answers and just the
        // log-in meets these. The closing "true" gives the script a simple value as its result,
        // instead of the object assigned last.
        h.Eval(QString("window.__standin.ret.isPasswordStoringEnabled = %1;"
                       "window.__standin.ret.getCurrentLogin = {username: '', passwordStored: false}; true")
                   .arg(storingBefore ? "true" : "false"));
        h.ClearCalls();
        h.SetValue("loginUser", "alice");
        h.Focus("loginPass");
        h.Type("s3cret");
        // The boxes are assigned and not clicked: a click would toggle whatever state the page
        // started with, while both rounds need the two boxes ticked for certain.
        h.Eval("document.getElementById('loginRemember').checked = true;"
               "document.getElementById('loginAuto').checked = true; true");
        h.Click("loginButton");
        const QStringList m = Methods(h.Calls());
        const int set = m.indexOf("setUserAccount"), in = m.indexOf("logIn");
        ASSERT_GE(set, 0);
        ASSERT_GT(in, set);
        if (storingBefore) {
            EXPECT_TRUE(h.CallsOf("disablePasswordStoring").isEmpty()) << m.join(",").toStdString();
        } else {
            ASSERT_EQ(h.CallsOf("disablePasswordStoring").size(), 1);
            EXPECT_EQ(Args(h.CallsOf("disablePasswordStoring")[0]), "[false]");
            EXPECT_GT(m.indexOf("disablePasswordStoring"), set);
        }
        // The choice is the user's; only the password is missing.
        ASSERT_EQ(h.CallsOf("setAutoLoginOnAppStart").size(), 1);
        EXPECT_EQ(Args(h.CallsOf("setAutoLoginOnAppStart")[0]), "[true]");
        EXPECT_EQ(h.Text("statusLine"), notice);
        EXPECT_EQ(h.Eval("String(document.getElementById('loginRemember').checked) + "
                         "String(document.getElementById('loginAuto').checked)").toString(), "truetrue");
        h.Eval("window.__standin.ret.isLoggedIn = true; onIaxOnlineStateChange(1); true");
        EXPECT_EQ(h.Text("statusLine"), "Ready. " + notice);
        h.Eval("onIaxOnlineStateChange(0); onIaxOnlineStateChange(1); true");
        EXPECT_EQ(h.Text("statusLine"), "Ready") << "said once";
    }

    // Not remembered on purpose: storing goes off before the account is set, and nothing is said.
    h.Eval("window.__standin.ret.isLoggedIn = false; doLogOut(); true");
    // Runs on the page the second round left behind, logged out again; the user name is not
    // entered a second time. Clearing the log here keeps that round's
    // disablePasswordStoring(false) out of the checks below.
    h.ClearCalls();
    h.Focus("loginPass");
    h.Type("s3cret");
    h.Eval("document.getElementById('loginRemember').checked = false;"
           "document.getElementById('loginAuto').checked = false; true");
    h.Click("loginButton");
    const QStringList m = Methods(h.Calls());
    // Guards the comparison that follows: without it, a call that was never made would have index
    // -1, which is less than the index of setUserAccount, and the order check would pass for the
    // wrong reason.
    ASSERT_GE(m.indexOf("disablePasswordStoring"), 0);
    EXPECT_LT(m.indexOf("disablePasswordStoring"), m.indexOf("setUserAccount"));
    EXPECT_EQ(Args(h.CallsOf("disablePasswordStoring")[0]), "[true]");
    EXPECT_EQ(h.Text("statusLine"), "Connecting to the service…");
}

// The fields are checked in order, the name first. With both empty the click complains of the
// name; once that is filled the same click complains of the password. The two checks at the end
// cover both clicks, as the log is cleared just once, before the first.
TEST_F(Pages, LoginFormRefusesEmptyFieldsWithASentence) {
    LoadMain(false);
    h.ClearCalls();
    h.Click("loginButton");
    EXPECT_EQ(h.Text("loginError"), "Enter your user name.");
    h.SetValue("loginUser", "alice");
    h.Click("loginButton");
    EXPECT_EQ(h.Text("loginError"), "Enter your password.");
    EXPECT_TRUE(h.CallsOf("setUserAccount").isEmpty());
    EXPECT_TRUE(h.CallsOf("logIn").isEmpty());
}

TEST_F(Pages, ALogInThatGetsNoAnswerSaysWhatToCheck) {
    LoadMain(false);
    // Long enough that the first check never races the wait, also under ASan.
    h.Eval("LOGIN_WAIT_MS = 400;");
    // SetValue is enough for both fields here, as the form reads their values when the button is
    // clicked.
    h.SetValue("loginUser", "alice");
    h.SetValue("loginPass", "s3cret");
    h.Click("loginButton");
    EXPECT_EQ(h.Text("statusLine"), "Connecting to the service…");
    // The core now counts as logged in, but no online notice is ever sent. That leaves the page's
    // own waiting time as the thing that has to change the status line.
    h.Eval("window.__standin.ret.isLoggedIn = true;");
    QElapsedTimer t;
    t.start();
    const QString want = "The server does not answer: check your network, user name and password.";
    // Polls instead of sleeping a fixed time: Text() and processEvents() let the page's timer
    // fire, and the loop ends as soon as the sentence appears. The limit of 3000 ms is far above
    // the 400 ms set above, and when it is reached the check after the loop reports the text that
    // was really there.
    while (t.elapsed() < 3000 && h.Text("statusLine") != want) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_EQ(h.Text("statusLine"), want);
}

TEST_F(Pages, AutoLoginAtStartUsesTheStoredAccount) {
    // The answers have to be in the config before the load, because the page decides about the
    // automatic log-in while it starts. Exactly one logIn is expected and no setUserAccount: the
    // stored account is used as it is, and the form does not send it again.
    QJsonObject cfg = MainCfg(false);
    QJsonObject ret = cfg["returns"].toObject();
    ret["getAutoLoginOnAppStart"] = true;
    ret["getCurrentLogin"] = QJsonObject{{"username", "alice"}, {"password", "stored"}};
    cfg["returns"] = ret;
    LoadMain(false, cfg);
    EXPECT_EQ(h.CallsOf("logIn").size(), 1);
    EXPECT_TRUE(h.CallsOf("setUserAccount").isEmpty());
    EXPECT_TRUE(h.Visible("phoneView"));
}

// Remembered, but the keyring kept no password last time (or cannot give it
// now): no log-in is tried without one, and the form says why it asks.
// Without the password (the keyring did not keep it, or the server refused
// it and a log-out forgot it) nothing logs in by itself; the page says which.
TEST_F(Pages, AutoLoginAtStartWithoutThePasswordAsksForItAndSaysWhy) {
    // Four rounds. Auto-login on or off makes no difference to the outcome, since no password is
    // at hand either way: the form shows, the name is filled in and the focus waits in the
    // password field. Whether the last password was refused decides the sentence and whether the
    // keyring note appears under the button.
    for (bool refused : {false, true}) {
        for (bool autoLogin : {true, false}) {
            SCOPED_TRACE(std::string(autoLogin ? "auto-login" : "no auto-login") + (refused ? ", refused" : ""));
            QJsonObject cfg = MainCfg(false);
            QJsonObject ret = cfg["returns"].toObject();
            ret["getAutoLoginOnAppStart"] = autoLogin;
            // hasPassword says whether the core holds a password now, passwordStored whether the
            // keyring kept it. Both are false in all four rounds; passwordRefused alone tells the
            // two reasons apart.
            ret["getCurrentLogin"] = QJsonObject{{"username", "alice"}, {"hasPassword", false},
                                                 {"passwordStored", false}, {"passwordRefused", refused}};
            cfg["returns"] = ret;
            LoadMain(false, cfg);
            EXPECT_TRUE(h.CallsOf("logIn").isEmpty());
            EXPECT_TRUE(h.Visible("loginView"));
            EXPECT_EQ(h.Eval("document.getElementById('loginUser').value").toString(), "alice");
            EXPECT_EQ(h.Eval("document.activeElement.id").toString(), "loginPass");
            EXPECT_EQ(h.Text("statusLine"),
                      refused ? "The server refused the last password: enter your password to log in."
                              : "Your password is not saved in this computer's keyring: enter it to log in.");
            EXPECT_EQ(h.Eval("String(document.getElementById('loginRemember').checked)").toString(), "true");
            // Not the keyring's fault when the server refused it.
            EXPECT_EQ(h.Visible("loginKeepNote"), !refused);
        }
    }
}

TEST_F(Pages, DialFromKeypadPassesTheFieldAndDrawsCallingThenRinging) {
    LoadMain(true);
    h.Screenshot("main-2-idle");
    h.ClearCalls();
    // Real clicks on the keys must build up the number in the field in order, 0123. The last click
    // may leave the focus on key3, so the Return sent next also proves that Enter dials and does
    // not press that key again, which would give 01233.
    for (const char* k : {"key0", "key1", "key2", "key3"}) {
        h.Click(k);
    }
    EXPECT_EQ(h.Eval("document.getElementById('dialField').value").toString(), "0123");
    EXPECT_TRUE(h.CallsOf("sendDtmf").isEmpty()) << "no DTMF outside a call";
    h.Key(Qt::Key_Return);
    EXPECT_EQ(h.Eval("document.getElementById('dialField').value").toString(), "0123") << "Enter must not repeat a key";
    ASSERT_EQ(h.CallsOf("dial").size(), 1);
    h.Click("btnCall");
    ASSERT_EQ(h.CallsOf("dial").size(), 2) << "the call button dials too";
    EXPECT_EQ(Args(h.CallsOf("dial")[0]), "[\"0123\",\"\"]");
    h.Eval("onDial('0123', ''); onDialPlaced('0123', '');");
    EXPECT_TRUE(h.Visible("callCard"));
    EXPECT_EQ(h.Text("callState"), "Calling…");
    EXPECT_TRUE(h.Visible("btnHangup"));
    EXPECT_FALSE(h.Visible("btnAnswer"));
    h.Screenshot("main-4-calling");
    h.Eval("onRingOut('0123', '');");
    EXPECT_EQ(h.Text("callState"), "Ringing…");
    h.Key(Qt::Key_Escape);
    EXPECT_EQ(h.CallsOf("hangup").size(), 1) << "Esc hangs up";
}

// A dial the core has not placed yet (its call server's name is being
// looked up): the card shows it, Hang up and Esc stop it, Recent keeps it
// only once placed, and one stopped or failed leaves the number in the field.
TEST_F(Pages, ADialWaitingForTheServerIsShownAndRecordedOnlyOncePlaced) {
    LoadMain(true);
    // Lists Recent as direction:number pairs joined by commas, read from the page's own state. An
    // empty result means that nothing was recorded, and one placed outgoing call to 600 gives
    // out:600.
    const QString recent = "S.history.map(function (e) { return e.d + ':' + e.n; }).join()";
    struct Case {
        const char* what;
        std::function<void()> stop;  // none: the look-up fails
        const char* after;           // what the core says once it has stopped or failed
        const char* status;
    } const cases[] = {
        {"Esc", [&] { h.Key(Qt::Key_Escape); }, "onCallDisconnected();", "Call cancelled"},
        {"Hang up", [&] { h.Click("btnHangup"); }, "onCallDisconnected();", "Call cancelled"},
        {"look-up failed", nullptr,
         "onCallDisconnected(); onDialFailed('The call server pbx.test cannot be found: check your network and the "
         "Servers/CallServer setting.');",
         "The call server pbx.test cannot be found: check your network and the Servers/CallServer setting."},
    };
    // The cases run on one page, one after the other. Each starts by emptying the field, because
    // the case before it ends with 600 still there, which is itself one of the things checked.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        h.Focus("dialField");
        h.Eval("document.getElementById('dialField').value = ''; true");
        h.Type("600");
        h.ClearCalls();
        h.Key(Qt::Key_Return);
        ASSERT_EQ(h.CallsOf("dial").size(), 1);
        // onDial without onDialPlaced is what holds the page in the waiting state. The later
        // notices then decide how it ends.
        h.Eval("onDial('600', ''); true");
        EXPECT_TRUE(h.Visible("callCard"));
        EXPECT_EQ(h.Text("callName"), "600");
        EXPECT_EQ(h.Text("callState"), "Finding the call server…");
        EXPECT_TRUE(h.Visible("btnHangup"));
        // Enter again while it waits starts nothing more.
        h.Key(Qt::Key_Return);
        EXPECT_EQ(h.CallsOf("dial").size(), 1);
        // The look-up case has no stop function, and an empty std::function tests false. Nothing
        // is hung up there; the core's own notices end the wait.
        if (c.stop) {
            c.stop();
            EXPECT_EQ(h.CallsOf("hangup").size(), 1);
        }
        // The notices in c.after end in a semicolon, so the appended word becomes a statement of
        // its own and the script's result a plain value.
        h.Eval(QString::fromUtf8(c.after) + " true");
        EXPECT_FALSE(h.Visible("callCard"));
        EXPECT_EQ(h.Text("statusLine"), c.status);
        EXPECT_EQ(h.Eval("document.getElementById('dialField').value").toString(), "600");
        EXPECT_EQ(h.Eval(recent).toString(), "");
    }
    // The counterpart to the cases above: the same number is placed this time. It then appears in
    // Recent, the end reads "Call ended" and not "Call cancelled", and the field stays empty.
    h.Eval("document.getElementById('dialField').value = ''; true");
    h.Eval("onDial('600', 'Ann'); true");
    h.Screenshot("main-dial-finding-the-server");
    h.Eval("onDialPlaced('600', 'Ann'); true");
    EXPECT_EQ(h.Text("callState"), "Calling…");
    EXPECT_EQ(h.Eval(recent).toString(), "out:600");
    h.Eval("onCallDisconnected(); true");
    EXPECT_EQ(h.Text("statusLine"), "Call ended");
    EXPECT_EQ(h.Eval("document.getElementById('dialField').value").toString(), "");
}

TEST_F(Pages, DialFieldTextGoesUnchangedSoConsoleCommandsWork) {
    // Unlike the user name in the log-in form, the dial text is not trimmed or tidied. The leading
    // blank, the percent sign and the equals sign must arrive at dial just as they were typed.
    LoadMain(true);
    h.ClearCalls();
    h.Focus("dialField");
    h.Type(" %netstat=on");
    h.Key(Qt::Key_Return);
    ASSERT_EQ(h.CallsOf("dial").size(), 1);
    EXPECT_EQ(Args(h.CallsOf("dial")[0]), "[\" %netstat=on\",\"\"]");
}

TEST_F(Pages, KeyboardDiallingTypesDigitsAndEnterCalls) {
    LoadMain(true);
    h.ClearCalls();
    h.Focus("");   // nothing focused: digits still reach the dial field
    h.Type("42#");
    EXPECT_EQ(h.Eval("document.getElementById('dialField').value").toString(), "42#");
    // Backspace has to reach the unfocused field too: 42# becomes 42, and that is what Return
    // dials.
    h.Key(Qt::Key_Backspace);
    h.Key(Qt::Key_Return);
    ASSERT_EQ(h.CallsOf("dial").size(), 1);
    EXPECT_EQ(Args(h.CallsOf("dial")[0]), "[\"42\",\"\"]");
}

TEST_F(Pages, EmptyFieldCallRedialsTheLastNumber) {
    LoadMain(true);
    // A call that was placed and ended gives the page a last number, and leaves the field empty.
    // The button must then ask the core for redial once, and must not call dial with 777 itself.
    h.Eval("onDial('777', 'Carol'); onDialPlaced('777', 'Carol'); onCallDisconnected();");
    h.ClearCalls();
    h.Click("btnCall");
    EXPECT_EQ(Methods(h.Calls()).count("redial"), 1);
    EXPECT_TRUE(h.CallsOf("dial").isEmpty());
}

// Walks through the contacts panel with the two contacts of kContactsXml: two rows, Bob's name
// with its angle brackets as text, and the initials BB, which skip the bracket in front of
// Builder. The number button dials that number with the contact's name, the chat button opens a
// window for Ann's chat address.
TEST_F(Pages, DialFromAContactNumberAndOpenChat) {
    LoadMain(true);
    h.Click("tabContacts");
    EXPECT_TRUE(h.Visible("contactList"));
    EXPECT_EQ(h.Eval("document.querySelectorAll('#contactList .row').length").toInt(), 2);
    h.Eval("onUserPresenceChange('ann@chat.zorvelin.net', 2, 'At my desk');");
    h.Screenshot("main-7-contacts");
    // The name from the XML is shown as text, markup and all.
    EXPECT_EQ(h.Eval("document.querySelector('#contact-1 .name').textContent").toString(), "Bob <Builder>");
    EXPECT_EQ(h.Eval("document.querySelector('#contact-1 .avatar').textContent").toString(), "BB");
    h.ClearCalls();
    // Picked by its data-number attribute, since a contact can have several number buttons and
    // they carry no ids. The element's own click() is used for the same reason: the harness clicks
    // by id.
    h.Eval("document.querySelector('#contact-0 .num-btn[data-number=\"+4930123\"]').click();");
    ASSERT_EQ(h.CallsOf("dial").size(), 1);
    EXPECT_EQ(Args(h.CallsOf("dial")[0]), "[\"+4930123\",\"Ann Example\"]");
    h.Eval("document.querySelector('#contact-0 .chat-btn').click();");
    ASSERT_EQ(h.CallsOf("chatOpenMsgWindow").size(), 1);
    EXPECT_EQ(Args(h.CallsOf("chatOpenMsgWindow")[0]), "[\"ann@chat.zorvelin.net\"]");
    // Search filters by any field.
    h.Focus("contactSearch");
    // Bob's number 0201555 contains the typed digits and nothing in Ann's entry does, so of the
    // two rows one is left. This shows that the search looks at numbers and not just at names.
    h.Type("0201");
    EXPECT_EQ(h.Eval("document.querySelectorAll('#contactList .row').length").toInt(), 1);
}

TEST_F(Pages, AContactInTheRosterIsReachedAtTheRostersDomain) {
    LoadMain(true);
    // The shipped domain is not the server's: the question about it found no one.
    h.Eval("S.presence = {}; onUserPresenceChange('Ann@Chat.Other.Example', 3, 'Lunch');");
    // The contact has just a user name, and the notice comes from another domain in mixed case.
    // The page must match the two by the name ann, show that presence in her row, and take the
    // domain for the chat window from the notice, written in lower case.
    h.Click("tabContacts");
    EXPECT_EQ(h.Eval("document.querySelector('#contact-0 .dot').className").toString(), "dot p3");
    EXPECT_EQ(h.Eval("document.querySelector('#contact-0 .sub').textContent").toString(), "Lunch");
    h.ClearCalls();
    h.Eval("document.querySelector('#contact-0 .chat-btn').click();");
    ASSERT_EQ(h.CallsOf("chatOpenMsgWindow").size(), 1);
    EXPECT_EQ(Args(h.CallsOf("chatOpenMsgWindow")[0]), "[\"ann@chat.other.example\"]");
}

TEST_F(Pages, AContactOutsideTheRosterIsReachedAtTheProgramsChatDomain) {
    QJsonObject cfg = MainCfg(true);
    QJsonObject ret = cfg["returns"].toObject();
    ret["getChatDomain"] = "IM.Example.org";
    cfg["returns"] = ret;
    LoadMain(true, cfg);
    h.Click("tabContacts");
    h.ClearCalls();
    h.Eval("document.querySelector('#contact-0 .chat-btn').click();");
    ASSERT_EQ(h.CallsOf("chatOpenMsgWindow").size(), 1);
    EXPECT_EQ(Args(h.CallsOf("chatOpenMsgWindow")[0]), "[\"ann@im.example.org\"]");
}

// Of the two contacts just Ann has a user name, so one question is right. The log is kept from the
// load on, so the second count of 1 proves that another online notice in the same session asked
// nothing new. The status text holds tags, which must show as characters and create no b element.
TEST_F(Pages, ContactPresenceIsAskedOncePerChatSessionAndFollowsNotices) {
    LoadMain(true);
    EXPECT_EQ(h.CallsOf("getUserPresence").size(), 1) << "one question per contact with a chat name";
    h.Eval("onChatOnlineStateChange(1);");
    EXPECT_EQ(h.CallsOf("getUserPresence").size(), 1) << "not asked again in the same session";
    h.Eval("onUserPresenceChange('ann@chat.zorvelin.net', 7, '<b>busy</b>');");
    h.Click("tabContacts");
    EXPECT_EQ(h.Eval("document.querySelector('#contact-0 .dot').className").toString(), "dot p7");
    EXPECT_EQ(h.Eval("document.querySelector('#contact-0 .sub').textContent").toString(), "<b>busy</b>");
    EXPECT_EQ(h.Eval("document.querySelectorAll('#contactList b').length").toInt(), 0);
}

// Chat gone (the server stopped), by either notice: nobody's presence is
// known; back online, it is asked again.
TEST_F(Pages, ChatOfflineShowsContactsPresenceUnknownUntilAskedAgain) {
    // Three ways for the core to say that chat is gone: a closed stream, a network error and the
    // plain state change. All three must lead to the same unknown state.
    const char* offline[] = {"onChatOfflineError(4, 107, 'Stream Error: system-shutdown')",
                             "onChatOfflineError(1, 11, 'XMPP_NET_RWERR')", "onChatOnlineStateChange(0)"};
    LoadMain(true);
    h.Click("tabContacts");
    const QString dot = QStringLiteral("(function () { var d = document.querySelector('#contact-0 .dot'),"
                                       " s = document.querySelector('#contact-0 .sub');"
                                       " return d.className + '|' + d.title + '|' + (s ? s.textContent : ''); })()");
    for (const char* call : offline) {
        // Puts Ann back into a known state, so each round starts from the same dot, title and
        // text.
        h.Eval("onUserPresenceChange('ann@chat.zorvelin.net', 2, 'At my desk');");
        EXPECT_EQ(h.Eval(dot).toString(), "dot p2|Online|At my desk") << call;
        // The count so far is kept because the log grows over the rounds; one online notice must
        // add exactly one question.
        const int asked = h.CallsOf("getUserPresence").size();
        h.Eval(call);
        EXPECT_EQ(h.Eval(dot).toString(), "dot p0|Presence unknown: chat is offline|") << call;
        h.Eval("onChatOnlineStateChange(1);");
        EXPECT_EQ(h.CallsOf("getUserPresence").size(), asked + 1) << call << ": asked again once online";
        // The presence comes back through the answer to that question: MainCfg's getUserPresence
        // gives code 2 and "At my desk", the same values as the notice at the top of the round.
        EXPECT_EQ(h.Eval(dot).toString(), "dot p2|Online|At my desk") << call << " (the stand-in's answer)";
    }
    // A cleared status text clears the line under the name.
    h.Eval("onUserPresenceChange('ann@chat.zorvelin.net', 7, '');");
    EXPECT_EQ(h.Eval(dot).toString(), "dot p7|Do not disturb|");
}

// The log is cleared just before the save, so the one updateContactlist is the save's own. The
// ampersand in the name must be escaped in the XML, and the registry must hold the very string
// that went to the core. With the two contacts from the config the list then has three rows.
TEST_F(Pages, AddingAContactStoresItAndHandsItToTheCore) {
    LoadMain(true);
    h.Click("tabContacts");
    h.Click("btnAddContact");
    h.SetValue("cfName", "Dora & Co");
    h.SetValue("cfWork", "030999");
    h.ClearCalls();
    h.Click("cfSave");
    ASSERT_EQ(h.CallsOf("updateContactlist").size(), 1);
    QString xml = h.CallsOf("updateContactlist")[0].args[0].toString();
    EXPECT_TRUE(xml.contains("<name>Dora &amp; Co</name>")) << xml.toStdString();
    EXPECT_EQ(h.Registry()["contacts/xml"].toString(), xml);
    EXPECT_EQ(h.Eval("document.querySelectorAll('#contactList .row').length").toInt(), 3);
}

TEST_F(Pages, IncomingCallShowsAnswerAndRejectAndRaisesTheWindow) {
    LoadMain(true);
    h.ClearCalls();
    // One notice has to do two things in the core, make the program visible and raise its window,
    // and also fill the card with name, number and the two buttons. Hang up stays hidden, as
    // Reject takes its part until the call is answered.
    h.Eval("onRingIn('0301234567', 'Ann Example');");
    EXPECT_EQ(h.CallsOf("appSetVisible").size(), 1);
    EXPECT_EQ(h.CallsOf("windowRaise").size(), 1);
    EXPECT_EQ(h.Text("callState"), "Incoming call");
    EXPECT_EQ(h.Text("callName"), "Ann Example");
    EXPECT_EQ(h.Text("callNumber"), "0301234567");
    EXPECT_TRUE(h.Visible("btnAnswer"));
    EXPECT_TRUE(h.Visible("btnReject"));
    EXPECT_FALSE(h.Visible("btnHangup"));
    h.Screenshot("main-3-ringing-in");
    h.Click("btnAnswer");
    EXPECT_EQ(h.CallsOf("answerRingingCall").size(), 1);
    h.Key(Qt::Key_Return);
    EXPECT_EQ(h.CallsOf("answerRingingCall").size(), 2) << "Enter answers";
    h.Click("btnReject");
    EXPECT_EQ(h.CallsOf("hangup").size(), 1);
}

TEST_F(Pages, InCallKeypadAndKeyboardSendDtmfAndTheTimerRuns) {
    LoadMain(true);
    h.Eval("onDial('0123', 'Ann Example'); onDialPlaced('0123', 'Ann Example'); onRingOut('0123', 'Ann Example'); onCallAnswered('0123', 'Ann Example');");
    h.ClearCalls();
    // One tone comes from a click and two from the keyboard with the dial field focused. All three
    // must go out as sendDtmf, one character each and in order, and the field must stay empty
    // while the card collects 57#.
    h.Click("key5");
    h.Focus("dialField");
    h.Type("7#");
    QList<Call> dtmf = h.CallsOf("sendDtmf");
    ASSERT_EQ(dtmf.size(), 3);
    EXPECT_EQ(Args(dtmf[0]), "[\"5\"]");
    EXPECT_EQ(Args(dtmf[1]), "[\"7\"]");
    EXPECT_EQ(Args(dtmf[2]), "[\"#\"]");
    EXPECT_EQ(h.Eval("document.getElementById('dialField').value").toString(), "") << "DTMF does not fill the field";
    EXPECT_TRUE(h.CallsOf("dial").isEmpty());
    EXPECT_EQ(h.Text("callDtmf"), "57#");
    // The core pads the minutes with blanks; the page shows them with two digits, so "  2:13"
    // becomes 02:13. The signal class q4 checked below comes from MainCfg's link quality answer of
    // 82.
    h.Eval("onCallTimerTick('  2:13');");
    EXPECT_EQ(h.Text("callState"), "In call 02:13");
    EXPECT_EQ(h.Eval("document.getElementById('signal').className").toString(), "signal q4");
    h.Screenshot("main-6-in-call");
    h.Key(Qt::Key_Escape);
    EXPECT_EQ(h.CallsOf("hangup").size(), 1);
    h.Eval("onCallDisconnected();");
    EXPECT_FALSE(h.Visible("callCard"));
    EXPECT_EQ(h.Text("statusLine"), "Call ended");
}

// The core's word that the call has no working sound device: on the call
// card while the call is up, on the status line otherwise; the next call
// starts without it.
TEST_F(Pages, NoSoundDeviceIsToldOnTheCallCardUntilTheCallEnds) {
    LoadMain(true);
    const QString text = "No sound device could be opened: nothing can be heard or sent in this call.";
    h.Eval("onDial('0123', ''); onDialPlaced('0123', ''); onCallAnswered('0123', '');");
    EXPECT_FALSE(h.Visible("callAudio"));
    // The notice and the timer tick arrive together, so the tick must leave the notice on the card
    // alone and change just the state line.
    h.Eval("onAudioProblem('" + text + "'); onCallTimerTick('  0:05');");
    EXPECT_TRUE(h.Visible("callAudio"));
    EXPECT_EQ(h.Text("callAudio"), text);
    EXPECT_EQ(h.Text("callState"), "In call 00:05");
    h.Screenshot("main-call-no-sound");
    h.Eval("onCallDisconnected();");
    EXPECT_FALSE(h.Visible("callCard"));
    // With no call up there is no card to carry the text, so the same notice goes to the status
    // line. The incoming call after it must start with an empty notice, though the last one was
    // never withdrawn.
    h.Eval("onAudioProblem('" + text + "');");
    EXPECT_EQ(h.Text("statusLine"), text);
    h.Eval("onRingIn('0456', ''); onCallAnswered('0456', '');");
    EXPECT_FALSE(h.Visible("callAudio"));
}

TEST_F(Pages, EverythingAUserNeedsFitsTheMinimumSize) {
    // The size comes from the window's own settings file, so the test follows a changed minimum.
    // The view is resized before the load, and the page is laid out at that size from the
    // beginning.
    QSettings conf(QString::fromStdString(zvtest::SourcePath("htmlUI/mainWindow/window.conf")), QSettings::IniFormat);
    h.view().resize(conf.value("MinWidth").toInt(), conf.value("MinHeight").toInt());
    LoadMain(true);
    h.Eval("onDial('0123', 'Ann Example'); onDialPlaced('0123', 'Ann Example'); onCallAnswered('0123', 'Ann Example');");
    // Inside the window, not covered by the footer.
    auto inView = [&](const char* id) {
        // Asks less than WholeInView: width, the sides of the window and the top edge of the
        // footer. It does not look at the element's top edge or at the scrolled part of the
        // keypad.
        return h.Eval(QString("(function(){var r=document.getElementById('%1').getBoundingClientRect();"
                              "var f=document.getElementById('footer').getBoundingClientRect();"
                              "return r.width>0 && r.left>=0 && r.right<=window.innerWidth && r.bottom<=f.top;})()").arg(id))
            .toBool();
    };
    // Each state is checked for the controls it needs: Hang up and the keys in a call, the field,
    // the call button and the presence selector when idle, Answer and Reject when ringing. The
    // states follow one another on the same page.
    for (const char* id : {"btnHangup", "keyHash", "key0", "keyStar"}) {
        EXPECT_TRUE(inView(id)) << id;
    }
    h.Eval("onCallDisconnected();");
    for (const char* id : {"dialField", "btnCall", "tabRecent", "presenceSelect", "key0", "keyHash"}) {
        EXPECT_TRUE(inView(id)) << id << " when idle";
    }
    h.Eval("onRingIn('555', 'Bob');");
    for (const char* id : {"btnAnswer", "btnReject", "dialField"}) {
        EXPECT_TRUE(inView(id)) << id << " when ringing";
    }
    h.Eval("onCallAnswered('555', 'Bob');");
    h.Screenshot("main-9-minimum-size-in-call");
}

TEST_F(Pages, BusyOffersRedialAndHangUp) {
    LoadMain(true);
    // The sound device failed while the call was being placed: a busy call is
    // over, and its card says nothing of sound.
    h.Eval("onDial('0800111', ''); onDialPlaced('0800111', ''); onAudioProblem('" + QString(kNoSound) + "'); onBusy('0800111', '');");
    EXPECT_EQ(h.Text("callState"), "Busy");
    EXPECT_TRUE(h.Visible("btnRedial"));
    EXPECT_TRUE(h.Visible("btnHangup"));
    EXPECT_FALSE(h.Visible("callAudio"));
    // And the keypad below it is whole.
    for (const char* id : {"keyStar", "key0", "keyHash"}) {
        EXPECT_TRUE(WholeInView(id)) << id;
    }
    h.Screenshot("main-5-busy");
    h.ClearCalls();
    // The card's own Redial button must ask for redial once. The log is cleared after the
    // screenshot, so nothing from the setting up of the call counts.
    h.Click("btnRedial");
    EXPECT_EQ(Methods(h.Calls()).count("redial"), 1);
}

TEST_F(Pages, HistoryKeepsOutgoingIncomingAndMissedAndClears) {
    LoadMain(true);
    // Three calls with three outcomes: one placed, one answered, and one that ended unanswered and
    // so counts as missed.
    h.Eval("onDial('111', 'Out Going'); onDialPlaced('111', 'Out Going'); onCallDisconnected();"
           "onRingIn('222', 'In Coming'); onCallAnswered('222', 'In Coming'); onCallDisconnected();"
           "onRingIn('333', ''); onCallDisconnected();");
    h.Click("tabRecent");
    QStringList rows = h.Eval("Array.prototype.map.call(document.querySelectorAll('#historyList .row'),"
                              "function(r){return r.className;}).join(',')")
                           .toString()
                           .split(',');
    // The newest entry comes first, so the order is the reverse of the calls: 333 missed, 222 in,
    // 111 out. Row ids count the same way, which makes history-1 the answered call from 222.
    EXPECT_EQ(rows, QStringList({"row history missed", "row history in", "row history out"}));
    EXPECT_EQ(h.Text("statusLine"), "Missed call");
    // Kept in the page registry, so a reload shows it again.
    QJsonArray saved = QJsonDocument::fromJson(h.Registry()["history/items"].toString().toUtf8()).array();
    // The registry holds the list as JSON text inside a string, so it is parsed a second time
    // after Registry() has parsed the whole. The size is asserted before the first entry is read.
    ASSERT_EQ(saved.size(), 3);
    EXPECT_EQ(saved[0].toObject()["d"].toString(), "missed");
    h.Screenshot("main-8-recent");
    h.Click("filterMissed");
    EXPECT_EQ(h.Eval("document.querySelectorAll('#historyList .row').length").toInt(), 1);
    h.Click("filterAll");
    h.ClearCalls();
    h.Click("history-1");
    EXPECT_TRUE(h.CallsOf("dial").isEmpty()) << "one click only selects";
    h.Click("history-call-1");
    // value(0) gives a default Call when the list is empty, so a dial that was not made fails this
    // comparison and does not index past the end.
    EXPECT_EQ(Args(h.CallsOf("dial").value(0)), "[\"222\",\"In Coming\"]") << "its call button dials";
    h.Click("btnClearHistory");
    // Clearing must reach the kept copy too. It is stored as an empty array, and the panel shows
    // its empty text.
    EXPECT_EQ(h.Registry()["history/items"].toString(), "[]");
    EXPECT_TRUE(h.Visible("historyEmpty"));
}

TEST_F(Pages, CallerTextIsShownAsTextNeverAsMarkup) {
    // The handlers in the two strings would change window.hit if the page ever built elements from
    // them, so hit staying 0 at the end shows that nothing ran. The element count on the card
    // shows that none were built.
    LoadMain(true);
    h.Eval("window.hit = 0; onRingIn('<img src=x onerror=hit=1>', '<b onclick=hit=2>Mallory</b>');");
    EXPECT_EQ(h.Text("callName"), "<b onclick=hit=2>Mallory</b>");
    EXPECT_EQ(h.Eval("document.querySelectorAll('#callCard img, #callCard b').length").toInt(), 0);
    // Status messages from the core carry entities. They are decoded once, &lt;5&gt; to <5>, and
    // the result is still put in as text.
    h.Eval("displayStatusMsg('Netstat: rtt= &lt;5&gt;');");
    EXPECT_EQ(h.Text("statusLine"), "Netstat: rtt= <5>");
    h.Eval("displayStatusMsg('');");
    EXPECT_EQ(h.Text("statusLine"), "");
    EXPECT_EQ(h.Eval("window.hit").toInt(), 0);
}

// The keyring's note and why chat is offline, whichever comes first: the
// status line says both, the note once; the reason stays after it.
TEST_F(Pages, TheKeyringNoteAndWhyChatIsOfflineAreBothSaid) {
    const QString notice = "Your password could not be saved in this computer's keyring, so it will be kept only "
                           "until Zorvelin closes.";
    for (bool chatFirst : {true, false}) {
        SCOPED_TRACE(chatFirst ? "chat fails before voice is online" : "chat fails after voice is online");
        // The chat answer is switched to offline, so the page does not take chat for online while
        // the log-in runs. Each round loads the page afresh.
        LogInTheKeyringRefuses({{"isChatOnline", false}});
        ASSERT_EQ(h.Text("statusLine"), notice);
        // The expected reason is taken from the page's own function, so this test is about how the
        // two sentences are put together and not about the wording. The check that it is not empty
        // keeps the comparisons below from passing on the note alone.
        const QString reason = h.Eval("chatOfflineText(7, 10, 'chat.example.test')").toString();
        ASSERT_FALSE(reason.isEmpty());
        const QString online = "window.__standin.ret.isLoggedIn = true; onIaxOnlineStateChange(1); true";
        // Whichever notice comes first, both rounds must end in the same line: Ready, the note,
        // then the reason. The steps before that differ, so each round checks its own intermediate
        // text.
        if (chatFirst) {
            h.Eval("onChatOfflineError(7, 10, 'chat.example.test'); true");
            EXPECT_EQ(h.Text("statusLine"), notice + " " + reason);
            h.Eval(online);
        } else {
            h.Eval(online);
            EXPECT_EQ(h.Text("statusLine"), "Ready. " + notice);
            h.Eval("onChatOfflineError(7, 10, 'chat.example.test'); true");
        }
        EXPECT_EQ(h.Text("statusLine"), "Ready. " + notice + " " + reason);
        // The reason in the error's colour, the note in the line's own.
        EXPECT_EQ(h.Eval("document.getElementById('statusLine').className").toString(), "status-line err long");
        // The line as a whole has the error class, and the note inside it is an element of its own
        // with the normal colour, so its computed colour is read separately.
        EXPECT_EQ(h.Eval("getComputedStyle(document.querySelector('#statusLine .status-note')).color").toString(),
                  "rgb(59, 69, 82)");
        EXPECT_EQ(h.Eval("document.getElementById('statusLine').title").toString(), "Ready. " + notice + " " + reason);
        EXPECT_EQ(h.Eval("document.getElementById('labelChat').title").toString(), reason);
        if (chatFirst) {
            MoveMouseAway(&h.view());
            h.Screenshot("main-keyring-note-and-chat-reason");
        }
        // A call's lines take the place; after it the reason is back, the note said.
        h.Eval("onDial('200', 'Ann Example'); onDialPlaced('200', 'Ann Example'); onCallDisconnected(); true");
        // The page is told to show Ready, yet the reason appears, because chat is still offline.
        // The note is gone for good: it was said before the call took the line.
        h.Eval("setStatus('Ready', false); true");
        EXPECT_EQ(h.Text("statusLine"), reason);
        // Chat back online: the reason goes.
        h.Eval("onChatOnlineStateChange(1); true");
        EXPECT_EQ(h.Text("statusLine"), "");
    }
    // Online again before anything else was said: the note stays, alone.
    h.Eval("onChatOfflineError(7, 10, 'chat.example.test'); setStatus(NOT_REMEMBERED, false);"
           "onChatOnlineStateChange(1); true");
    // The reason is removed and the note must survive that. The class loses err with it, but keeps
    // long, as the note by itself still needs the longer line.
    EXPECT_EQ(h.Text("statusLine"), notice);
    EXPECT_EQ(h.Eval("document.getElementById('statusLine').className").toString(), "status-line long");
}

TEST_F(Pages, ErrorsAreSentencesAPersonUnderstands) {
    // Each case gives a core notice and the sentence a person should read. Where the notice
    // carries a host or a cause, it is worked into the sentence; the same code with an empty text
    // must still give a whole sentence, as the pairs for (7, 8) and (1, 13) show.
    struct Case {
        const char* call;
        const char* text;
    } cases[] = {
        {"onIaxOfflineError(101, 0, 'Registration rejected')", "Wrong user name or password. Log out and enter them again."},
        {"onIaxOfflineError(100, 0, 'Registration reply timeout')", "The server does not answer: check your network."},
        {"onIaxOfflineError(2, 111, 'IAX: network error')", "Network error: check that this computer is online."},
        {"onIaxOfflineError(1000, 0, 'General error')", "The voice service reported a problem. Try logging in again."},
        {"onChatOfflineError(5, 0, 'auth')", "Chat log-in failed: check your user name and password."},
        {"onChatOfflineError(1, 13, \"the chat server's certificate is not valid for example.test\")",
         "Chat could not connect securely: the chat server's certificate is not valid for example.test."},
        {"onChatOfflineError(1, 13, '')", "Chat lost its network connection; it reconnects by itself."},
        {"onChatOfflineError(7, 8, 'chat.example.invalid')",
         "The chat server chat.example.invalid is not found: check your network and the Servers/ChatServer setting."},
        {"onChatOfflineError(7, 8, '')",
         "The chat server is not found: check your network and the Servers/ChatServer setting."},
        {"onChatOfflineError(7, 10, 'chat.example.test')",
         "The chat server chat.example.test cannot be reached: check your network; chat tries again by itself."},
        {"onChatOfflineError(5, 4, 'Login error XMPP_TIMEOUT at login stage 4')",
         "The chat server did not finish the log-in; chat tries again by itself."},
        {"onChatOfflineError(4, 107, 'Stream Error')", "The chat server ended the connection; chat reconnects by itself."},
    };
    LoadMain(true);
    // The cases share one page, and their order matters. The last voice error before the chat
    // cases is code 1000, which gives way to chat's sentences; a refused password (101) would stay
    // and be joined with them, as the next test shows.
    for (const Case& c : cases) {
        h.Eval(c.call);
        EXPECT_EQ(h.Text("statusLine"), QString::fromUtf8(c.text)) << c.call;
    }
    EXPECT_EQ(h.Eval("document.getElementById('dotVoice').className").toString(), "dot") << "voice dot off";
    // The session ends from outside here: the page must return to the log-in form and give the
    // reason there, in the form's own error line.
    h.Eval("onDisconnectDueToAnotherLogin()");
    EXPECT_TRUE(h.Visible("loginView"));
    EXPECT_EQ(h.Text("loginError"), "You were logged out because this account logged in on another computer.");
}

// A password the call server refused, or a call server setting that can
// never register, stays said whatever chat says after or before it (chat's
// reason on its label); when both servers refused the password one sentence
// says so.
TEST_F(Pages, WhyVoiceStaysOfflineIsNotTakenOverByChat) {
    const QString wrong = "Wrong user name or password. Log out and enter them again.";
    const QString both = "Wrong user name or password: the call server and the chat server both refused them. "
                         "Log out and enter them again.";
    const QString refused = "onIaxOfflineError(101, 0, 'Registration rejected');";
    const QString chatRefused = "onChatOfflineError(5, 102, 'Login error LOGINERR_AUTHFAIL at login stage 4');";
    const QString chatAway = "onChatOfflineError(7, 10, 'chat.example.test');";
    // Sets the log-in answer as well as sending the notice, so the page finds the core logged in
    // when it goes online.
    const QString online = "window.__standin.ret.isLoggedIn = true; onIaxOnlineStateChange(1);";
    // Both reasons, the call server's first, in one sentence.
    const QString wrongAndAway = "Wrong user name or password. Log out and enter them again; the chat server "
                                 "chat.example.test cannot be reached: check your network; chat tries again by itself.";
    // Each case is a string of core notices with the status line and voice label they must leave.
    // Two reasons are joined by replacing the first one's full stop with a semicolon and starting
    // the second in lower case. Two refused passwords are the exception, and become the one
    // sentence in both.
    struct Case {
        QString calls, status, voice;
    } cases[] = {
        {refused + chatRefused, both, "Voice offline"},
        {chatRefused + refused, both, "Voice offline"},
        {refused + chatRefused + chatRefused + "onChatOnlineStateChange(0);", both, "Voice offline"},
        {refused + chatAway, wrongAndAway, "Voice offline"},
        {chatAway + refused, wrongAndAway, "Voice offline"},
        {refused + chatRefused + "onChatOnlineStateChange(1);", wrong, "Voice offline"},
        {refused + chatRefused + "onDial('200', 'Ann'); onDialPlaced('200', 'Ann'); onCallDisconnected(); setStatus('Ready', false);", both,
         "Voice offline"},
        {refused + chatRefused + online, "Chat log-in failed: check your user name and password.", "Voice online"},
        {"onIaxOfflineError(102, 0, 'Servers/CallServer');" + chatRefused,
         "Voice cannot connect: the Servers/CallServer setting is not a host name with a port from 1 to 65535; chat "
         "log-in failed: check your user name and password.",
         "Voice offline"},
        {"onIaxOfflineError(102, 0, 'Servers/RegistrationServer');",
         "Voice cannot connect: the Servers/RegistrationServer setting is not a host name with a port from 1 to 65535.",
         "Voice offline"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.calls.toStdString());
        // A fresh load for each case, since a kept reason would otherwise reach into the next one.
        // The cases themselves test how long a reason lasts: through repeated notices, through a
        // call, and until its own service is back online.
        LoadMain(true);
        h.Eval(c.calls + " true");
        EXPECT_EQ(h.Text("statusLine"), c.status);
        EXPECT_EQ(h.Text("labelVoice"), c.voice);
        EXPECT_EQ(h.Eval("document.getElementById('statusLine').className").toString(), "status-line err long");
        // Not every case contains this notice. Where it does, the chat label must carry chat's
        // reason alone and in full, with its capital letter, even while the status line has it
        // joined behind the call server's.
        if (c.calls.contains(chatAway)) {
            EXPECT_EQ(h.Eval("document.getElementById('labelChat').title").toString(),
                      "The chat server chat.example.test cannot be reached: check your network; chat tries again by "
                      "itself.");
        }
    }
}

// The tray's tool tip says why chat is offline in the page's own words.
TEST_F(Pages, ChatOfflineSentencesAreTheTraysToo) {
    struct Case {
        int code, backend;
        const char* message;
    } cases[] = {{7, 8, "chat.example.invalid"}, {7, 8, ""}, {7, 10, "chat.example.test"}, {7, 13, "chat.example.test"},
                 {1, 13, "the chat server's certificate has expired"}, {1, 11, "XMPP_NET_RWERR"},
                 {1, 14, "XMPP_NET_DROPPED"}, {3, 11, "XMPP_NET_RWERR"}, {4, 107, "Stream Error"},
                 {5, 102, "Login error LOGINERR_AUTHFAIL at login stage 4"},
                 {5, 4, "Login error XMPP_TIMEOUT at login stage 5"}, {9, 0, ""}};
    LoadMain(true);
    // The page's chatOfflineText and the program's ReasonForChatError are two separate
    // implementations. Both get the same code, backend and message, and their sentences must be
    // equal to the letter, so a change to one has to be made in the other too.
    for (const Case& c : cases) {
        // No message here holds a double quote or a backslash.
        const QString page = h.Eval(QStringLiteral("chatOfflineText(%1, %2, \"%3\")")
                                        .arg(c.code)
                                        .arg(c.backend)
                                        .arg(QString::fromUtf8(c.message)))
                                 .toString();
        EXPECT_EQ(page, ReasonForChatError(c.code, c.backend, QString::fromUtf8(c.message)).sentence) << c.code << ","
                                                                                                        << c.backend;
        // Two empty results would be equal as well, so each case must also give some text.
        EXPECT_FALSE(page.isEmpty());
    }
}

// Why voice and why chat are offline: the status line says what the tray
// says (OfflineReasons.cpp), one sentence with the call server's reason first.
TEST_F(Pages, WhyVoiceAndChatAreOfflineIsTheTraysSentenceToo) {
    // Messages for codes 103 and 104 hold the setting's name and the host, separated by a blank;
    // for 102 it is the setting's name alone. The sentence uses each part in its own place, as the
    // two literal checks at the end of the test show.
    struct Voice {
        int code;
        const char* message;
    } const voices[] = {{101, "Registration rejected"},
                        {102, "Servers/RegistrationServer"},
                        {103, "Servers/CallServer pbx.example.test"},
                        {104, "Servers/RegistrationServer v6.example.test"},
                        {100, "Registration reply timeout"}};
    struct Chat {
        int code, backend;
        const char* message;
    } const chats[] = {{0, 0, ""}, {5, 102, "Login error LOGINERR_AUTHFAIL at login stage 4"}, {7, 8, "chat.example.invalid"}};
    // Each voice error meets each chat error, 5 by 3 loads. The first chat entry has code 0 and
    // stands for no chat error at all: no notice is sent and the chat sentence stays empty.
    for (const Voice& v : voices) {
        for (const Chat& c : chats) {
            SCOPED_TRACE(std::to_string(v.code) + " / " + std::to_string(c.code) + "," + std::to_string(c.backend));
            LoadMain(true);
            h.Eval(QStringLiteral("onIaxOfflineError(%1, 0, '%2'); true").arg(v.code).arg(QLatin1String(v.message)));
            QString chat;
            if (c.code) {
                h.Eval(QStringLiteral("onChatOfflineError(%1, %2, '%3'); true")
                           .arg(c.code)
                           .arg(c.backend)
                           .arg(QLatin1String(c.message)));
                chat = ReasonForChatError(c.code, c.backend, QLatin1String(c.message)).sentence;
            }
            // The expected line is computed by the program's own functions and not written out, so
            // it is the agreement between page and tray that is tested. The two checks after the
            // loops pin the actual wording.
            const QString tray = offline::Combined(offline::VoiceSentence(v.code, QLatin1String(v.message)), chat);
            // The tray may have nothing to say where the page still does. The page must then show
            // the sentence for a server that gives no answer.
            if (tray.isEmpty()) {
                EXPECT_EQ(h.Text("statusLine"), "The server does not answer: check your network.");
                continue;
            }
            EXPECT_EQ(h.Text("statusLine"), tray);
            // The label is left unchecked for code 100, the reply that timed out; for the other
            // codes voice must be shown as offline.
            if (v.code != 100) {
                EXPECT_EQ(h.Text("labelVoice"), "Voice offline");
            }
        }
    }
    EXPECT_EQ(offline::Combined(offline::VoiceSentence(103, "Servers/CallServer pbx.example.test"),
                                ReasonForChatError(7, 8, "chat.example.invalid").sentence),
              "The call server pbx.example.test cannot be found: check your network and the Servers/CallServer "
              "setting; the chat server chat.example.invalid is not found: check your network and the "
              "Servers/ChatServer setting.");
    EXPECT_EQ(offline::VoiceSentence(104, "Servers/RegistrationServer v6.example.test"),
              "The call server v6.example.test has no IPv4 address (only IPv6, which calls cannot use): check the "
              "Servers/RegistrationServer setting.");
}

// Each failure has its own sentence, the same on the page and in the tray:
// a server that refuses is not said to be out of reach, nor a log-in refused
// for another reason than the password to need a new one.
TEST_F(Pages, EachChatFailureHasItsOwnSentenceOnThePageAndInTheTray) {
    // Code and backend alone do not decide the sentence. For (4, 107) it is the error named after
    // "Stream Error:", and for (5, 101) the number of the log-in stage: 6, 8 and 9 name the step
    // that was refused, while stage 4 gets the general sentence about an answer that was not
    // understood.
    struct Case {
        int code, backend;
        const char* message;
        const char* sentence;
    } cases[] = {
        {7, 10, "chat.example.test",
         "The chat server chat.example.test cannot be reached: check your network; chat tries again by itself."},
        {7, 2, "chat.example.test",
         "The chat server chat.example.test answers with something that is not XMPP: check the Servers/ChatServer "
         "and Servers/ChatPort settings."},
        {7, 13, "chat.example.test",
         "The chat server chat.example.test could not be connected securely; chat tries again by itself."},
        {7, 107, "chat.example.test", "The chat server chat.example.test refused the connection; chat tries again by itself."},
        {4, 107, "Stream Error: host-unknown",
         "The chat server does not serve this account's domain: check the Servers/ChatDomain setting."},
        {4, 107, "Stream Error: system-shutdown",
         "The chat server is shutting down; chat reconnects by itself once it is back."},
        {4, 107, "Stream Error: see-other-host",
         "The chat server sends chat to another server, which chat does not follow: check the Servers/ChatServer "
         "setting."},
        {4, 107, "Stream Error: policy-violation",
         "The chat server ended the connection with the error policy-violation; chat reconnects by itself."},
        {4, 107, "Stream Error", "The chat server ended the connection; chat reconnects by itself."},
        {4, 107, "Presence Error", "The chat server answered chat's presence with an error; chat reconnects by itself."},
        {5, 102, "Login error LOGINERR_AUTHFAIL at login stage 4",
         "Chat log-in failed: check your user name and password."},
        {5, 109, "Login error LOGINERR_NO_STARTTLS at login stage 3",
         "The chat server offers no encrypted connection (STARTTLS), and chat does not log in without one: check "
         "the Servers/ChatServer setting."},
        {5, 103, "Login error LOGINERR_NO_AUTHMETHOD at login stage 3",
         "The chat server offers no log-in method chat can use (PLAIN or DIGEST-MD5): ask the chat server's "
         "administrator."},
        {5, 101, "Login error LOGINERR_PROTOCOL at login stage 6",
         "The chat server refused the chat resource (bind) after accepting the password; chat tries again by itself."},
        {5, 101, "Login error LOGINERR_PROTOCOL at login stage 8",
         "The chat server refused the chat session after accepting the password; chat tries again by itself."},
        {5, 101, "Login error LOGINERR_PROTOCOL at login stage 9",
         "The chat server refused the contact list after accepting the password; chat tries again by itself."},
        {5, 101, "Login error LOGINERR_PROTOCOL at login stage 4",
         "The chat server broke off the log-in with an answer chat does not understand (not a password fault); chat "
         "tries again by itself."},
        {5, 11, "Login error XMPP_NET_RWERR at login stage 5",
         "Chat lost its network connection during the log-in; it reconnects by itself."},
        {5, 4, "Login error XMPP_TIMEOUT at login stage 4",
         "The chat server did not finish the log-in; chat tries again by itself."},
        {1, 14, "XMPP_NET_DROPPED", "The chat server closed the connection; chat reconnects by itself."},
        {1, 11, "XMPP_NET_RWERR", "Chat lost its network connection; it reconnects by itself."},
        {3, 11, "XMPP_NET_RWERR", "The chat server stopped answering; reconnecting."},
    };
    LoadMain(true);
    // Collects the expected sentences to prove that no two rows share one. Adding a failure to the
    // table with a sentence already used therefore fails the test, even if page and tray agree on
    // it.
    QSet<QString> seen;
    for (const Case& c : cases) {
        const QString call =
            QStringLiteral("onChatOfflineError(%1, %2, \"%3\")").arg(c.code).arg(c.backend).arg(QString::fromUtf8(c.message));
        h.Eval(call);
        // One page serves all rows without a reload, so each notice must fully replace the reason
        // before it. The same expected text is then compared with the tray's function.
        EXPECT_EQ(h.Text("statusLine"), QString::fromUtf8(c.sentence)) << call.toStdString();
        EXPECT_EQ(ReasonForChatError(c.code, c.backend, QString::fromUtf8(c.message)).sentence,
                  QString::fromUtf8(c.sentence))
            << call.toStdString();
        EXPECT_FALSE(seen.contains(QString::fromUtf8(c.sentence))) << "said twice: " << c.sentence;
        seen.insert(QString::fromUtf8(c.sentence));
    }
}

TEST_F(Pages, PresenceSelectorSetsPresenceAndRetriesWhileChatConnects) {
    // The first attempt is made to fail the way the core refuses while chat is still connecting.
    // The page has to swallow the error, since an uncaught one would be a script error in
    // TearDown, and remember what the user chose.
    QJsonObject cfg = MainCfg(true);
    cfg["throws"] = QJsonObject{{"setPresence", "JsExport_setPresence: Chat is currently connecting, cannot set presence"}};
    LoadMain(true, cfg);
    QStringList codes = h.Eval("Array.prototype.map.call(document.querySelectorAll('#presenceSelect option'),"
                               "function(o){return o.value;}).join(',')").toString().split(',');
    EXPECT_EQ(codes, QStringList({"2", "6", "3", "4", "7", "1"})) << "never 0 or 5";
    h.SetValue("presenceText", "Back at 3");
    // Setting a select's value from script fires no event, so change is dispatched by hand. The
    // call is logged even though it throws, which is why a count of 1 is expected here.
    h.Eval("var s=document.getElementById('presenceSelect'); s.value='3'; s.dispatchEvent(new Event('change'));");
    ASSERT_EQ(h.CallsOf("setPresence").size(), 1);
    EXPECT_EQ(Args(h.CallsOf("setPresence")[0]), "[3,\"Back at 3\"]");
    // The refusal is taken away before the online notice, so the repeated call can succeed. It
    // must carry the same code and text as the first, with nothing asked of the user again.
    h.Eval("delete window.__standin.throws.setPresence; onChatOnlineStateChange(1);");
    ASSERT_EQ(h.CallsOf("setPresence").size(), 2) << "sent again once chat is online";
    EXPECT_EQ(Args(h.CallsOf("setPresence")[1]), "[3,\"Back at 3\"]");
}

TEST_F(Pages, TitleBarAndGripsDriveTheFrame) {
    LoadMain(true);
    h.ClearCalls();
    // Just the press is sent. It must be enough to hand the move to the core, so no release or
    // movement follows; the same goes for the grip below.
    h.Eval("document.getElementById('titlebar').dispatchEvent(new MouseEvent('mousedown', {button: 0, bubbles: true}));");
    EXPECT_EQ(h.CallsOf("startDragging").size(), 1);
    h.Eval("document.getElementById('gripBottomRight').dispatchEvent(new MouseEvent('mousedown', {button: 0, bubbles: true}));");
    EXPECT_EQ(Args(h.CallsOf("startResizing").value(0)), "[2,2]");
    h.Click("btnMinimize");
    h.Click("btnClose");
    // The first two entries of the log are the drag and the resize from above, so mid(2) leaves
    // the two buttons' calls, in the order they were clicked.
    EXPECT_EQ(Methods(h.Calls()).mid(2), QStringList({"windowMinimize", "windowClose"}));
    h.Click("btnSettings");
    ASSERT_EQ(h.CallsOf("createWindow").size(), 1);
    EXPECT_EQ(Args(h.CallsOf("createWindow")[0]), "[1,\"settings/settings.html\",0,0,448,80,0,\"settings\"]");
}

TEST_F(Pages, GetUserCreditAnswersWithTheKeptBalance) {
    // The balance is put into the registry before the load, and the page must both show it and
    // return it from getUserCredit(). The registry is changed as a copy, so the contacts stay in
    // it.
    QJsonObject cfg = MainCfg(true);
    QJsonObject reg = cfg["registry"].toObject();
    reg["account/credit"] = "EUR 4.20";
    cfg["registry"] = reg;
    LoadMain(true, cfg);
    EXPECT_EQ(h.Eval("getUserCredit()").toString(), "EUR 4.20");
    EXPECT_EQ(h.Text("credit"), "EUR 4.20");
}

// Nothing the call card shows moves its buttons: tones, the timer, a
// notice, long names, the state changing from calling to in call; the
// button that answers a ringing call is where Hang up then stands.
TEST_F(Pages, TheCallCardsButtonsStayWhereTheyAre) {
    LoadMain(true);
    const QString name = "Annabelle Maximiliane von Example-Longname", number = "+49 30 1234567890123456";
    h.Eval("onDial('" + number + "', '" + name + "'); onDialPlaced('" + number + "', '" + name + "');");
    // The reference position, taken while the call is still being placed. Everything up to the end
    // of this call is compared with it, so a line that appears or grows on the card must have had
    // its room from the start.
    const QString hangup = Box("btnHangup");
    const struct {
        const char* what;
        QString js;
    } steps[] = {
        {"ringing", "onRingOut('" + number + "', '" + name + "')"},
        {"a notice while ringing", "onAudioProblem('" + QString(kNoSound) + "')"},
        {"answered", "onCallAnswered('" + number + "', '" + name + "')"},
        {"the timer", "onCallTimerTick('  0:05')"},
    };
    for (const auto& step : steps) {
        h.Eval(step.js);
        EXPECT_EQ(Box("btnHangup"), hangup) << step.what;
    }
    EXPECT_TRUE(h.Visible("callAudio"));
    const QString key = Box("key1");
    // Starts with the hash key at i = 0 and alternates, so 20 tones give #9 ten times. The card
    // keeps the last 16 characters, which are the eight pairs checked below. ASSERT ends the test
    // at the first tone that moves the button.
    for (int i = 0; i < 20; ++i) {
        h.Click(i % 2 ? "key9" : "keyHash");
        ASSERT_EQ(Box("btnHangup"), hangup) << "after " << i + 1 << " tones";
    }
    EXPECT_EQ(h.Text("callDtmf"), "#9#9#9#9#9#9#9#9") << "the last 16";
    EXPECT_EQ(Box("key1"), key) << "the keys stay too";
    // Three digits of minutes make the longest state text used here, and it must not push the
    // button either.
    h.Eval("onCallTimerTick('125:07');");
    EXPECT_EQ(Box("btnHangup"), hangup);
    EXPECT_TRUE(WholeInView("keyHash"));
    h.Screenshot("main-6-in-call-tones-and-notice");
    h.Eval("onCallDisconnected();");

    // Answer takes the place Hang up has once the call is answered; Busy keeps Hang up there.
    h.Eval("onRingIn('" + number + "', '" + name + "');");
    // Taken before the notice arrives, so the next check shows that the notice does not move
    // Answer.
    const QString answer = Box("btnAnswer");
    h.Eval("onAudioProblem('" + QString(kNoSound) + "');");
    EXPECT_EQ(Box("btnAnswer"), answer);
    h.Eval("onCallAnswered('" + number + "', '" + name + "');");
    // Left and top only: the two buttons need not be equally large, but the pointer that pressed
    // Answer must find Hang up starting at the same corner.
    EXPECT_EQ(Box("btnHangup").section(',', 0, 1), answer.section(',', 0, 1));
    h.Eval("onCallDisconnected(); onDial('0800111', ''); onDialPlaced('0800111', ''); onBusy('0800111', '');");
    // The same comparison for a busy call, against the position from the first call, since the
    // card then also offers Redial.
    EXPECT_EQ(Box("btnHangup").section(',', 0, 1), hangup.section(',', 0, 1));
}

// The keypad's letters show from the start, also while a long status line
// takes a row of its own (the notice of a password the keyring did not
// keep); its four rows fit in every state at the default size.
TEST_F(Pages, TheKeypadIsWholeAndShowsItsLettersFromTheStart) {
    auto letters = [&] {
        // Both conditions are needed: the letters must not be switched off by the style sheet, and
        // the key must be at least 42 pixels high.
        return h.Eval("getComputedStyle(document.querySelector('#key2 small')).display !== 'none' &&"
                      " document.getElementById('key2').offsetHeight >= 42").toBool();
    };
    auto whole = [&](const char* state) {
        // Samples one key of the first row and the whole last row. When the first and the last row
        // lie within the panel, the rows between them do too.
        for (const char* id : {"key1", "keyStar", "key0", "keyHash"}) {
            EXPECT_TRUE(WholeInView(id)) << id << " " << state;
        }
    };
    LoadMain(true);
    EXPECT_TRUE(letters()) << "idle";
    whole("idle");

    LogInTheKeyringRefuses();
    // Brings the page online after the refused log-in, which puts "Ready. " and the notice
    // together into the longest line. The assertion after it makes sure the layout checks really
    // run with that line in place.
    h.Eval("window.__standin.ret.getCurrentLogin = {username: 'alice', hasPassword: true, passwordStored: false};"
           "window.__standin.ret.isLoggedIn = true; onIaxOnlineStateChange(1); true");
    ASSERT_TRUE(h.Text("statusLine").startsWith("Ready. Your password could not be saved"));
    EXPECT_TRUE(letters()) << "with the long status line";
    whole("with the long status line");
    MoveMouseAway(&h.view());
    h.Screenshot("main-2-idle-long-status");
    // One call leads into the next on the same page: a call out up to busy, its end, then a call
    // in that is answered. Each step relies on the state the one before it left, so they cannot be
    // put in another order.
    const struct {
        const char* state;
        const char* js;
    } calls[] = {
        {"calling", "onDial('200', 'Ann Example'); onDialPlaced('200', 'Ann Example')"},
        {"calling with a notice", "onAudioProblem('" "No sound device could be opened: nothing can be heard or sent in "
                                  "this call. Check the sound devices in Settings." "')"},
        {"ringing", "onRingOut('200', 'Ann Example')"},
        {"busy", "onBusy('200', 'Ann Example')"},
        {"after the call", "onCallDisconnected()"},
        {"ringing in", "onRingIn('300', '')"},
        {"in call", "onCallAnswered('300', '')"},
    };
    for (const auto& c : calls) {
        h.Eval(c.js);
        whole(c.state);
    }
    EXPECT_TRUE(letters()) << "in call";
    h.Eval("onCallDisconnected()");
    EXPECT_TRUE(letters()) << "after the first call";

    // At the minimum size the keys get lower, and stay whole, with the long status line too.
    QSettings conf(QString::fromStdString(zvtest::SourcePath("htmlUI/mainWindow/window.conf")), QSettings::IniFormat);
    // Here the view shrinks while the page is open, unlike the test that loads at the minimum
    // size, so the page has to lay itself out again.
    h.view().resize(conf.value("MinWidth").toInt(), conf.value("MinHeight").toInt());
    QApplication::processEvents();
    whole("at the minimum size");
    // Voice goes off and on first, and the status is set last: a notice that was already said
    // would otherwise be replaced by a plain "Ready" and the long line would not be there to test.
    h.Eval("onIaxOnlineStateChange(0); onIaxOnlineStateChange(1); setStatus(NOT_REMEMBERED, false); true");
    whole("at the minimum size with the long status line");
    MoveMouseAway(&h.view());
    h.Screenshot("main-9-minimum-size-long-status");
}

// Declared here because tests above the definitions use them; each is defined with the tests of
// its own page.
QJsonObject ChatCfg();
QJsonObject SettingsCfg();

// One click on an entry of Recent or Contacts selects it; it dials on its
// call button, Enter or a double click, and once.
TEST_F(Pages, AListEntryDialsOnlyWhenAskedTo) {
    LoadMain(true);
    // An outgoing and then a missed call. The newest comes first, so history-1 is the outgoing
    // call to 111, the one the steps below work with.
    h.Eval("onDial('111', 'Out Going'); onDialPlaced('111', 'Out Going'); onCallDisconnected(); onRingIn('222', ''); onCallDisconnected();");
    h.Click("tabRecent");
    // The harness clicks by id, and the name inside a row has none. Aiming at the name shows that
    // a click on the row's content, away from its button, selects the row.
    h.Eval("document.querySelector('#history-1 .name').id = 'h1name'; true");
    // The order counts: the first click selects the entry, and the Enter after it relies on that
    // selection. A double click holds two single clicks, yet must dial just once.
    const struct {
        const char* what;
        std::function<void()> act;
        int dials;
    } history[] = {
        {"one click", [&] { h.Click("h1name"); }, 0},
        {"Enter on the selected entry", [&] { h.Key(Qt::Key_Return); }, 1},
        {"a double click", [&] { h.DoubleClick("h1name"); }, 1},
        {"its call button", [&] { h.Click("history-call-1"); }, 1},
    };
    for (const auto& r : history) {
        SCOPED_TRACE(r.what);
        h.ClearCalls();
        r.act();
        ASSERT_EQ(h.CallsOf("dial").size(), r.dials);
        if (r.dials) {
            EXPECT_EQ(Args(h.CallsOf("dial")[0]), "[\"111\",\"Out Going\"]");
        }
    }
    // Selecting does three things that must go together: the row gets the class, it gets the
    // keyboard focus so that Enter reaches it, and no other row keeps the class.
    h.Click("h1name");
    EXPECT_EQ(h.Eval("document.getElementById('history-1').className").toString(), "row history out selected");
    EXPECT_EQ(h.Eval("document.activeElement.id").toString(), "history-1");
    EXPECT_EQ(h.Eval("document.querySelectorAll('#historyList .selected').length").toInt(), 1);
    MoveMouseAway(&h.view());
    h.Screenshot("main-8-recent-selected");

    h.Click("tabContacts");
    // Ids for the test's clicks; a list drawn again loses them.
    auto ids = [&] {
        h.Eval("document.querySelector('#contact-0 .name').id = 'c0name';"
               "document.querySelector('#contact-0 .num-btn[data-number=\"+4930123\"]').id = 'c0cell'; true");
    };
    // As in the program, a placed call is drawn at once.
    h.Eval("(function () { var d = softphone.dial; softphone.dial = function (n, m) {"
           " var r = d.apply(softphone, arguments); onDial(n, m); onDialPlaced(n, m); return r; }; })(); true");
    // A null dialled means that the step must not dial. Enter and a double click on the name call
    // Ann by her user name, while a number's button calls that number. The double click on the
    // button must give one call even though the first click already changes the page.
    const struct {
        const char* what;
        std::function<void()> act;
        const char* dialled;
    } contacts[] = {
        {"one click", [&] { h.Click("c0name"); }, nullptr},
        {"Enter on the selected entry", [&] { h.Key(Qt::Key_Return); }, "[\"ann\",\"Ann Example\"]"},
        {"a double click", [&] { h.DoubleClick("c0name"); }, "[\"ann\",\"Ann Example\"]"},
        {"a number's button", [&] { h.Click("c0cell"); }, "[\"+4930123\",\"Ann Example\"]"},
        {"a double click on a number's button", [&] { h.DoubleClick("c0cell"); }, "[\"+4930123\",\"Ann Example\"]"},
    };
    for (const auto& r : contacts) {
        SCOPED_TRACE(r.what);
        // Ends the call the step before may have placed, so each step starts from an idle page.
        h.Eval("onCallDisconnected(); true");
        h.ClearCalls();
        // Drawing the list again builds new elements, so the two ids are given anew right before
        // they are used.
        ids();
        r.act();
        ASSERT_EQ(h.CallsOf("dial").size(), r.dialled ? 1 : 0);
        if (r.dialled) {
            EXPECT_EQ(Args(h.CallsOf("dial")[0]), r.dialled);
        }
    }
    h.Eval("onCallDisconnected(); true");
    ids();
    h.Click("c0name");
    EXPECT_EQ(h.Eval("document.getElementById('contact-0').className").toString(), "row contact selected");
    // A presence notice draws the list again: the entry stays selected, and Enter still calls it.
    h.Eval("onUserPresenceChange('ann@chat.zorvelin.net', 3, 'Lunch'); true");
    // The redrawn row is a new element, so both its class and the keyboard focus have to be
    // restored for Enter to go on working.
    EXPECT_EQ(h.Eval("document.activeElement.id + ' ' + document.activeElement.className").toString(),
              "contact-0 row contact selected");
    h.Eval("onCallDisconnected(); true");
    h.ClearCalls();
    h.Key(Qt::Key_Return);
    EXPECT_EQ(Args(h.CallsOf("dial").value(0)), "[\"ann\",\"Ann Example\"]");
    // With an empty dial field Enter could also mean redial; none may be asked for while an entry
    // is selected.
    EXPECT_TRUE(h.CallsOf("redial").isEmpty());
}

// With storing on but no password kept for the user (no keyring, a locked
// one, a refused prompt), the form says under its button what its ticked
// boxes can't do; the note comes and goes with the boxes without moving the
// button under the pointer.
TEST_F(Pages, LoginFormSaysWhenThePasswordIsNotKeptWithoutMovingItsButton) {
    const QString keep = "This computer's keyring did not keep your password, so it is asked for at every start.";
    const QString keepAuto = "This computer's keyring did not keep your password, so it is asked for at every start "
                             "and Zorvelin cannot log in by itself.";
    // The note needs three things: a user name, storing switched on, and no password kept. The
    // rows take them away one at a time, and auto-login picks the longer of the two sentences.
    const struct {
        const char* what;
        QJsonObject login;
        bool storing, autoLogin;
        QString note;
    } rows[] = {
        {"kept", QJsonObject{{"username", "alice"}, {"hasPassword", true}, {"passwordStored", true}}, true, true, ""},
        {"not kept", QJsonObject{{"username", "alice"}, {"hasPassword", false}, {"passwordStored", false}}, true, false, keep},
        {"not kept, auto-login", QJsonObject{{"username", "alice"}, {"hasPassword", false}, {"passwordStored", false}},
         true, true, keepAuto},
        {"not to be remembered", QJsonObject{{"username", "alice"}, {"hasPassword", false}, {"passwordStored", false}},
         false, false, ""},
        {"first start", QJsonObject{{"username", ""}, {"passwordStored", false}}, true, false, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        QJsonObject cfg = MainCfg(false);
        QJsonObject ret = cfg["returns"].toObject();
        ret["getCurrentLogin"] = r.login;
        ret["isPasswordStoringEnabled"] = r.storing;
        ret["getAutoLoginOnAppStart"] = r.autoLogin;
        cfg["returns"] = ret;
        LoadMain(false, cfg);
        EXPECT_EQ(h.Visible("loginKeepNote"), !r.note.isEmpty());
        EXPECT_EQ(h.Text("loginKeepNote"), r.note);
        // Of the rows, just "not kept, auto-login" gets in here, as it alone has both a note and
        // auto-login. It goes on to click the boxes and watch the button's position.
        if (r.autoLogin && !r.note.isEmpty()) {
            MoveMouseAway(&h.view());
            h.Screenshot("main-1-logged-out-password-not-kept");
            const QString button = Box("loginButton");
            // The note follows the boxes; the button stays where it is.
            h.Click("loginAuto");
            EXPECT_EQ(h.Text("loginKeepNote"), keep);
            EXPECT_EQ(Box("loginButton"), button);
            EXPECT_EQ(h.Text("statusLine"), "Your password is not saved in this computer's keyring: enter it to log in.");
            // Unticking the remember box takes the note and the keyring sentence away, and the
            // button must stay put although the note under it is gone.
            h.Click("loginRemember");
            EXPECT_FALSE(h.Visible("loginKeepNote"));
            EXPECT_EQ(Box("loginButton"), button);
            // Nothing is to be kept now: nothing is said of the keyring.
            EXPECT_EQ(h.Text("statusLine"), "");
            MoveMouseAway(&h.view());
            h.Screenshot("main-1-logged-out-remember-unticked");
            // Ticking auto-login brings back the longer note, although the remember box was
            // unticked just before: an automatic log-in needs the password to be kept.
            h.Click("loginAuto");
            EXPECT_EQ(h.Text("loginKeepNote"), keepAuto);
            EXPECT_EQ(Box("loginButton"), button);
        }
    }
    // A log-in the keyring refused: the form says so when it is shown again.
    LogInTheKeyringRefuses();
    ASSERT_TRUE(h.Visible("phoneView"));
    // hasPassword is true because the core still holds the password for this run, and
    // passwordStored is false because the keyring did not keep it. The note follows the second of
    // the two.
    h.Eval("window.__standin.ret.getCurrentLogin = {username: 'alice', hasPassword: true, passwordStored: false};"
           "window.__standin.ret.isLoggedIn = false; doLogOut(); true");
    EXPECT_TRUE(h.Visible("loginKeepNote"));
    EXPECT_EQ(h.Text("loginKeepNote"), keep);
}

// The window tells its pages the kind of its frame: under a native frame
// (the window manager's title bar and borders) no page draws its own title
// bar or grips; skinned, or where the window does not say, they do.
TEST_F(Pages, UnderANativeFrameNoPageDrawsASecondTitleBar) {
    const struct {
        const char* page;
        QJsonObject cfg;
    } pages[] = {
        {"mainWindow/mainWindow.html", MainCfg(true)},
        {"settings/settings.html", QJsonObject()},
        {"chatMsgWindow/chatMsgWindow.html", QJsonObject()},
    };
    for (const auto& p : pages) {
        // The empty string stands for a window that does not tell its kind; no "frame" entry is
        // sent then, and the page must draw its own title bar as in the skinned case.
        for (const char* frame : {"native", "skinned", ""}) {
            SCOPED_TRACE(std::string(p.page) + " frame " + frame);
            QJsonObject cfg = p.cfg;
            // The settings and chat rows carry an empty config in the table, and the real one is
            // built here, before the frame is added to it.
            if (QString(p.page).startsWith("settings")) cfg = SettingsCfg();
            if (QString(p.page).startsWith("chat")) cfg = ChatCfg();
            if (*frame) cfg["frame"] = frame;
            ASSERT_TRUE(h.Load(p.page, cfg));
            const bool native = std::string(frame) == "native";
            EXPECT_EQ(h.Visible("titlebar"), !native);
            EXPECT_EQ(h.Visible("gripRight"), !native);
            EXPECT_EQ(h.Visible("gripBottomRight"), !native);
            EXPECT_EQ(h.Eval("String(zv.nativeFrame)").toString(), native ? "true" : "false");
            if (native && QString(p.page).startsWith("main")) {
                h.Eval("fetchContactlist();");
                h.Screenshot("main-2-idle-native-frame");
            }
            if (QString(p.page).startsWith("chat")) {
                // Who the chat is with stays in view: in the title bar, or leading the strip below it.
                EXPECT_TRUE(h.Visible("partnerName"));
                EXPECT_EQ(h.Eval("document.getElementById('partnerName').parentNode.id").toString(),
                          native ? "partnerBar" : "titlebar");
                if (native) {
                    h.Eval("onChatMessage('Hi Ann, are you free for a call at 3?', 1, '1765800000000');"
                           "onChatMessage('Sure, call me on my mobile.', 0, '1765800060000');");
                    h.Screenshot("chat-native-frame");
                }
            }
        }
    }
}

// ---------- settings page ----------

QJsonObject SettingsCfg() {
    // The selected devices are given as positions in their lists, counted from 0: input 1 and
    // output 1 are the USB Headset, ring 0 is the Built-in Speakers. The page has to turn them
    // into names, as the first settings test checks.
    QJsonObject ret{
        {"getAudioDevices", QJsonObject{{"inputDevices", QJsonArray{"Built-in Microphone", "USB Headset"}},
                                        {"outputDevices", QJsonArray{"Built-in Speakers", "USB Headset"}},
                                        {"ringDevices", QJsonArray{"Built-in Speakers", "USB Headset"}},
                                        {"selectedInputDev", 1},
                                        {"selectedOutputDev", 1},
                                        {"selectedRingDev", 0}}},
        {"getProxySettings", QJsonObject{{"proxyAutodetect", false}, {"httpsProxyHost", ""}, {"httpsProxyPort", 0}}},
        {"getCurrentLogin", QJsonObject{{"username", "alice"}, {"password", ""}}},
        {"isPasswordStoringEnabled", true},
        {"getAutoLoginOnAppStart", true},
        {"isPortableInstall", false},
        {"getStartAtBoot", false},
        {"getVersionString", "4.0.1119"},
        {"clearUserAccount", true},
    };
    return QJsonObject{{"mask", 0x01}, {"returns", ret}};
}

TEST_F(Pages, SettingsShowsTheStoresAndSavesAudioDevices) {
    ASSERT_TRUE(h.Load("settings/settings.html", SettingsCfg()));
    EXPECT_EQ(h.Eval("document.getElementById('audioInput').value").toString(), "USB Headset");
    EXPECT_EQ(h.Eval("document.getElementById('audioRing').value").toString(), "Built-in Speakers");
    EXPECT_EQ(h.Text("accountUser"), "alice");
    EXPECT_EQ(h.Text("version"), "4.0.1119");
    EXPECT_TRUE(h.Eval("document.getElementById('autoLogin').checked").toBool());
    h.Screenshot("settings-1");
    // Far beyond the page's height; the browser limits it to the lowest position, so the second
    // picture shows the end of the page.
    h.Eval("document.getElementById('content').scrollTop = 100000;");
    h.Screenshot("settings-2");
    h.Eval("document.getElementById('content').scrollTop = 0;");
    h.ClearCalls();
    h.Eval("document.getElementById('audioOutput').value = 'Built-in Speakers';");
    h.Click("audioSave");
    ASSERT_EQ(h.CallsOf("setAudioDevices").size(), 1);
    // One device was changed, but the call carries all three by name and in the order input,
    // output, ring. The two left alone must go out with the values the page was loaded with.
    EXPECT_EQ(Args(h.CallsOf("setAudioDevices")[0]), "[\"USB Headset\",\"Built-in Speakers\",\"Built-in Speakers\"]");
    EXPECT_EQ(h.Text("audioNote"), "Saved");
}

// Lists without devices say which side is missing; with none at all there
// is nothing to save.
TEST_F(Pages, SettingsSaysWhichSoundDevicesAreMissing) {
    struct Row {
        QJsonArray in, out;
        const char* note;
        bool saveDisabled;
    };
    const Row rows[] = {
        {{}, {}, "No sound device found. Connect a headset and reopen Settings.", true},
        {{}, {"Speakers"}, "No microphone found: the other side will not hear you.", false},
        {{"Microphone"}, {}, "No speaker found: you will not hear the other side.", false},
        {{"Microphone"}, {"Speakers"}, "", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.note);
        QJsonObject cfg = SettingsCfg();
        QJsonObject ret = cfg["returns"].toObject();
        // The output list serves as the ring list too, so a computer without speakers has no ring
        // device either. The selected positions stay 0 even where a list is empty, and the page
        // must cope with that.
        ret["getAudioDevices"] = QJsonObject{{"inputDevices", r.in}, {"outputDevices", r.out}, {"ringDevices", r.out},
                                             {"selectedInputDev", 0}, {"selectedOutputDev", 0}, {"selectedRingDev", 0}};
        cfg["returns"] = ret;
        ASSERT_TRUE(h.Load("settings/settings.html", cfg));
        EXPECT_EQ(h.Text("audioNote"), r.note);
        EXPECT_EQ(h.Eval("document.getElementById('audioSave').disabled").toBool(), r.saveDisabled);
    }
}

TEST_F(Pages, SettingsAccountOptionsProxyAndPassword) {
    QJsonObject cfg = SettingsCfg();
    cfg["throws"] = QJsonObject{{"changePassword", "changePassword: AUTHFAIL"}};
    ASSERT_TRUE(h.Load("settings/settings.html", cfg));
    h.ClearCalls();
    // The box is ticked at the start, as storing is on. The call's sense is the reverse of the
    // box's: unticking it sends true, for disable.
    h.Click("rememberPassword");
    EXPECT_EQ(Args(h.CallsOf("disablePasswordStoring").value(0)), "[true]");
    h.Click("startAtBoot");
    EXPECT_EQ(Args(h.CallsOf("setStartAtBoot").value(0)), "[true]");

    h.SetValue("proxyHost", "proxy.example");
    // Above 65535, so the page must explain itself and send nothing. The valid port that follows
    // must arrive as the number 3128, not as text, next to the unchanged autodetect flag.
    h.SetValue("proxyPort", "70000");
    h.Click("proxySave");
    EXPECT_TRUE(h.CallsOf("setProxySettings").isEmpty());
    EXPECT_EQ(h.Text("proxyNote"), "The port is a number from 1 to 65535.");
    h.SetValue("proxyPort", "3128");
    h.Click("proxySave");
    EXPECT_EQ(Args(h.CallsOf("setProxySettings").value(0)), "[false,\"proxy.example\",3128]");

    h.SetValue("pwOld", "wrong");
    h.SetValue("pwNew", "n3w");
    // A typing slip in the repeated password is caught in the page and the core is not asked. Once
    // both agree, the call goes out and the core's AUTHFAIL, set up under "throws", must become a
    // sentence about the current password.
    h.SetValue("pwNew2", "n3w-typo");
    h.Click("pwSave");
    EXPECT_TRUE(h.CallsOf("changePassword").isEmpty());
    EXPECT_EQ(h.Text("pwNote"), "The two new passwords differ.");
    h.SetValue("pwNew2", "n3w");
    h.Click("pwSave");
    EXPECT_EQ(Args(h.CallsOf("changePassword").value(0)), "[\"wrong\",\"n3w\"]");
    EXPECT_EQ(h.Text("pwNote"), "The current password is not right.");

    // The button asks before it acts, without a dialog box: the first click must make no call, the
    // second makes exactly one.
    h.Click("forgetAccount");
    EXPECT_TRUE(h.CallsOf("clearUserAccount").isEmpty()) << "first click only asks";
    h.Click("forgetAccount");
    EXPECT_EQ(h.CallsOf("clearUserAccount").size(), 1);
}

// A changed password that the keyring did not keep is said to last only
// for the run; one kept, or not to be remembered at all, is just changed.
TEST_F(Pages, SettingsSaysWhenAChangedPasswordIsKeptOnlyForTheRun) {
    // The core accepts the new password in all three rows; what differs is whether it will be
    // there at the next start. The longer sentence and the error class are expected just where
    // storing is on and the keyring kept nothing. With storing off the user has chosen that, so
    // the plain sentence is right.
    const struct {
        const char* what;
        bool storing, stored;
        const char* note;
        const char* noteClass;
    } rows[] = {
        {"kept in the keyring", true, true, "Password changed", "note grow ok"},
        {"refused by the keyring", true, false,
         "Password changed, but your password could not be saved in this computer's keyring, so it will be kept "
         "only until Zorvelin closes.",
         "note grow err"},
        {"not to be remembered", false, false, "Password changed", "note grow ok"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        QJsonObject cfg = SettingsCfg();
        QJsonObject ret = cfg["returns"].toObject();
        ret["isPasswordStoringEnabled"] = r.storing;
        ret["getAutoLoginOnAppStart"] = false;
        ret["getCurrentLogin"] = QJsonObject{{"username", "alice"}, {"hasPassword", true}, {"passwordStored", r.stored}};
        cfg["returns"] = ret;
        ASSERT_TRUE(h.Load("settings/settings.html", cfg));
        h.SetValue("pwOld", "old");
        h.SetValue("pwNew", "n3w");
        h.SetValue("pwNew2", "n3w");
        h.Click("pwSave");
        EXPECT_EQ(Args(h.CallsOf("changePassword").value(0)), "[\"old\",\"n3w\"]");
        EXPECT_EQ(h.Text("pwNote"), r.note);
        EXPECT_EQ(h.Eval("document.getElementById('pwNote').className").toString(), r.noteClass);
    }
}

TEST_F(Pages, SettingsHidesStartAtBootOnAPortableInstall) {
    QJsonObject cfg = SettingsCfg();
    QJsonObject ret = cfg["returns"].toObject();
    // The plain settings answer false here, and the account options test clicks the same box, so
    // its being shown on a normal installation is covered there.
    ret["isPortableInstall"] = true;
    cfg["returns"] = ret;
    ASSERT_TRUE(h.Load("settings/settings.html", cfg));
    EXPECT_FALSE(h.Visible("startAtBoot"));
}

// ---------- chat page ----------

QJsonObject ChatCfg() {
    // getUsername is the partner's address, not the user's own. sendMessage answers true, which
    // the page takes as accepted; the test of a failed send turns it to false.
    QJsonObject ret{{"getUsername", "ann@chat.zorvelin.net"},
                    {"sendMessage", true},
                    {"isChatOnline", true},
                    {"getUserPresence", QJsonObject{{"presenceCode", 2}, {"statusMessage", "At my desk"}, {"presenceDesc", "Online"}}}};
    return QJsonObject{{"mask", 0x1c}, {"extras", "chat"}, {"returns", ret}};
}

TEST_F(Pages, ChatSendsWithEnterCountsAndShowsLinesAsText) {
    ASSERT_TRUE(h.Load("chatMsgWindow/chatMsgWindow.html", ChatCfg()));
    EXPECT_EQ(Args(h.CallsOf("setNotificationFlags").value(0)), "[3]") << "presence and chat's state";
    EXPECT_EQ(h.Text("partnerName"), "ann@chat.zorvelin.net");
    EXPECT_EQ(h.Text("partnerPresence"), "Online · At my desk");
    h.Focus("chatInput");
    h.Type("Hello");
    EXPECT_EQ(h.Text("charCount"), "5 / 500");
    h.Key(Qt::Key_Return);
    ASSERT_EQ(h.CallsOf("sendMessage").size(), 1);
    EXPECT_EQ(Args(h.CallsOf("sendMessage")[0]), "[\"Hello\"]");
    EXPECT_EQ(h.Eval("document.getElementById('chatInput').value").toString(), "");
    EXPECT_EQ(h.Eval("document.querySelectorAll('.msg').length").toInt(), 0) << "the core echoes sent lines";

    // The second argument is the kind of line: 1 sent, 0 received, 2 a notice of the program. The
    // third is the time in milliseconds, as text. Special characters in the text come
    // percent-encoded.
    h.Eval("onChatMessage('Hi Ann, are you free for a call at 3?', 1, '1765800000000');"
           "onChatMessage('Sure %3c3 works%3e, call me on my mobile.', 0, '1765800060000');"
           "onChatMessage('Great, talk then!', 1, '1765800120000');"
           "onChatMessage('The message could not be sent because you are not connected. Please check your internet connection and try again.', 2, '1765800180000');");
    // Two notices in one go: the first is about somebody else and must change nothing, the second
    // names the partner with a capital letter and must be matched all the same.
    h.Eval("onUserPresenceChange('someone@else', 1, ''); onUserPresenceChange('Ann@chat.zorvelin.net', 3, 'Lunch');");
    EXPECT_EQ(h.Text("partnerPresence"), "Away · Lunch");
    QStringList kinds = h.Eval("Array.prototype.map.call(document.querySelectorAll('.msg'), function(m){return m.className;}).join(',')")
                            .toString().split(',');
    EXPECT_EQ(kinds, QStringList({"msg sent", "msg received", "msg sent", "msg notice"}));
    EXPECT_EQ(h.Eval("document.querySelectorAll('.msg .meta')[0].textContent").toString().size(), 5) << "hh:mm";
    h.Focus("chatInput");
    h.Type("See you");
    h.Screenshot("chat");
    // Escaped text is decoded and shown as text.
    h.Eval("onChatMessage('a%3cb%3e%25%20%20c %3cimg src=x onerror=hit=1%3e', 0, '1765800240000');");
    // Index 4 is the fifth line, after the four above. Decoding happens once: %25 becomes a
    // percent sign, both blanks after it are kept, and the img tag stays readable text with no
    // element built from it.
    EXPECT_EQ(h.Eval("document.querySelectorAll('.msg .bubble')[4].textContent").toString(), "a<b>%  c <img src=x onerror=hit=1>");
    EXPECT_EQ(h.Eval("document.querySelectorAll('#messages img').length").toInt(), 0);
}

TEST_F(Pages, ChatWindowShowsPresenceUnknownWhileChatIsOffline) {
    ASSERT_TRUE(h.Load("chatMsgWindow/chatMsgWindow.html", ChatCfg()));
    // Joins the dot's class and the presence text, so one comparison shows that both changed
    // together.
    const QString shown = QStringLiteral("$('partnerDot').className + '|' + $('partnerPresence').textContent");
    EXPECT_EQ(h.Eval(shown).toString(), QString::fromUtf8("dot title-dot p2|Online \xC2\xB7 At my desk"));
    for (const char* offline : {"onChatOfflineError(4, 107, 'Stream Error: system-shutdown')", "onChatOnlineStateChange(0)"}) {
        h.Eval(offline);
        EXPECT_EQ(h.Eval(shown).toString(), "dot title-dot p0|Unknown: chat offline") << offline;
        EXPECT_EQ(h.Eval("$('partnerPresence').title").toString(), "Presence unknown: chat is offline");
        h.Eval("onChatOnlineStateChange(1);");
        EXPECT_EQ(h.Eval(shown).toString(), QString::fromUtf8("dot title-dot p2|Online \xC2\xB7 At my desk")) << offline;
    }
    // The voice notices are sent to the chat page too. It has no use for them here, but they must
    // not cause a script error, which TearDown would report.
    h.Eval("onChatOfflineError(1, 11, 'XMPP_NET_RWERR'); onIaxOnlineStateChange(0); onIaxOfflineError(1, 0, '');");
    h.Screenshot("chat-presence-unknown");
    // A cleared status text clears; a contact outside the roster is not known.
    h.Eval("onChatOnlineStateChange(1); onUserPresenceChange('ann@chat.zorvelin.net', 3, '');");
    EXPECT_EQ(h.Eval(shown).toString(), "dot title-dot p3|Away");
    // Code 0 while chat is online means the partner's presence is not known; the text differs from
    // the one for chat being offline, though the dot is the same.
    h.Eval("window.__standin.ret.getUserPresence = {presenceCode: 0, statusMessage: ''}; onChatOnlineStateChange(1);");
    EXPECT_EQ(h.Eval(shown).toString(), "dot title-dot p0|Presence unknown");
}

TEST_F(Pages, ChatKeepsTheTextWhenSendingFailsAndWarnsPast500) {
    QJsonObject cfg = ChatCfg();
    QJsonObject ret = cfg["returns"].toObject();
    // With a false answer the typed text must stay in the field, so that the user can send it
    // again. In the test above, where the answer is true, the field is emptied.
    ret["sendMessage"] = false;
    cfg["returns"] = ret;
    ASSERT_TRUE(h.Load("chatMsgWindow/chatMsgWindow.html", cfg));
    h.Focus("chatInput");
    h.Type("offline text");
    h.Key(Qt::Key_Return);
    EXPECT_EQ(h.CallsOf("sendMessage").size(), 1);
    EXPECT_EQ(h.Eval("document.getElementById('chatInput').value").toString(), "offline text");
    h.Key(Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(h.CallsOf("sendMessage").size(), 1) << "Shift+Enter adds a line";
    h.SetValue("chatInput", QString(501, 'x'));
    // SetValue fires no event, so the counter is told by hand. The limit warns and does not cut:
    // at 501 characters all of them stay, and the count gets the class over.
    h.Eval("document.getElementById('chatInput').dispatchEvent(new Event('input'));");
    EXPECT_EQ(h.Text("charCount"), "501 / 500");
    EXPECT_EQ(h.Eval("document.getElementById('charCount').className").toString(), "muted over");
}

// A run of characters without a break opportunity (CJK, emoji, a long
// address) wraps inside its bubble, and the bubble stays inside the window,
// sent or received, at the chat window's default width and at its minimum.
TEST_F(Pages, ChatBubblesWrapWhateverTheCharacters) {
    ASSERT_TRUE(h.Load("chatMsgWindow/chatMsgWindow.html", ChatCfg()));
    h.view().resize(340, 440);
    // Three characters repeated 67 times are 201, cut to 200. The emoji take two UTF-16 units
    // each, so 200 of them are 400 units; they are repeated whole and not cut, which keeps the
    // pairs together.
    const QString cjk = QString::fromUtf8("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E").repeated(67).left(200);
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80").repeated(200);
    const QString url = "https://example.test/" + QString("averyveryverylongpathsegment").repeated(8) + "?q=1";
    const QString digits = QString(200, QLatin1Char('7'));
    struct Case {
        const char* what;
        QString text;
        int type;
    } cases[] = {{"CJK", cjk, 0},
                 {"emoji", emoji, 1},
                 {"address", url, 0},
                 {"digits", digits, 1},
                 // Letters outside the basic plane: no break opportunity at all.
                 {"old italic", QString::fromUtf8("\xF0\x90\x8C\x80").repeated(200), 0},
                 {"math bold", QString::fromUtf8("\xF0\x9D\x90\x80").repeated(200), 1},
                 {"check marks", QString::fromUtf8("\xE2\x9C\x93").repeated(200), 0},
                 {"playing cards", QString::fromUtf8("\xF0\x9F\x82\xA1").repeated(200), 1}};
    // Each as the core hands it over: a string value of the page call.
    for (const Case& c : cases) {
        // An array with the one text becomes ["..."]; dropping the first and the last character
        // leaves a quoted and escaped string that can stand in the script as an argument.
        const QString text = QString::fromUtf8(QJsonDocument(QJsonArray{c.text}).toJson(QJsonDocument::Compact));
        h.Eval(QString("onChatMessage(%1, %2, '1765800000000');").arg(text.mid(1).chopped(1)).arg(c.type));
    }
    // Joining an array of 120 empty places puts 119 separators in a row, so the notice holds a run
    // of 119 such letters after its opening words.
    h.Eval("onChatMessage('A notice: ' + new Array(120).join('\\uD800\\uDF00'), 2, '1765800000000');");
    QApplication::processEvents();
    // The text itself, every line of it, lies inside its bubble, and the
    // bubble inside the list: nothing runs out sideways or below.
    const char* inside =
        "(function () { var out = [], m = document.getElementById('messages'), list = m.getBoundingClientRect();"
        " if (m.scrollWidth > m.clientWidth) out.push('list ' + m.scrollWidth + '/' + m.clientWidth);"
        " Array.prototype.forEach.call(m.querySelectorAll('.bubble'), function (b, i) {"
        "  var r = b.getBoundingClientRect(), range = document.createRange();"
        "  range.selectNodeContents(b);"
        "  var t = range.getBoundingClientRect();"
        "  if (r.left < list.left || r.right > list.right || b.scrollWidth > b.clientWidth ||"
        "      (t.height > 0 && (t.left < r.left || t.right > r.right || t.top < r.top || t.bottom > r.bottom)))"
        "   out.push(i + ': text ' + [t.left, t.top, t.right, t.bottom].join(',') +"
        "            ' bubble ' + [r.left, r.top, r.right, r.bottom].join(','));"
        " }); return out.join('; '); })()";
    // Eight cases and the notice. The number is checked first, because the layout check below
    // would also pass on an empty list.
    EXPECT_EQ(h.Eval("document.querySelectorAll('#messages .bubble').length").toInt(), 9);
    // The script returns a description of each place where something runs out, with its
    // coordinates, so an empty string means that all is well and a failure shows which bubble
    // broke and by how much.
    EXPECT_EQ(h.Eval(inside).toString(), "") << "at 340 px";
    // Each run wraps onto several lines and keeps every character. (Without
    // a font with CJK glyphs those characters take no room and prove nothing:
    // the set-up installs one.)
    ASSERT_TRUE(h.Eval("document.querySelectorAll('#messages .bubble')[0].scrollWidth > 40").toBool())
        << "no CJK font (fonts-wqy-microhei): the CJK bubble takes no room";
    // Bubble i belongs to case i, as the lines were added in the order of the table and the notice
    // came last.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const QString bubble = QString("document.querySelectorAll('#messages .bubble')[%1]").arg(i);
        EXPECT_EQ(h.Eval(bubble + ".textContent").toString(), cases[i].text) << cases[i].what;
        EXPECT_GT(h.Eval(bubble + ".getBoundingClientRect().height").toInt(), 60) << cases[i].what;
    }
    // The whole conversation in one picture: the window made as tall as it.
    h.view().resize(340, 1760);
    MoveMouseAway(&h.view());
    h.Screenshot("chat-long-runs-wrap");
    EXPECT_EQ(h.Eval(inside).toString(), "") << "at 340 px, all in view";
    // Smaller in both directions than the size above, and the lines are already there: the
    // existing bubbles have to wrap anew.
    h.view().resize(280, 300);
    QApplication::processEvents();
    EXPECT_EQ(h.Eval(inside).toString(), "") << "at the minimum size";
}

// ---------- the folder itself ----------

TEST(PageSet, HoldsTheFilesTheProgramOpensAndNothingRemote) {
    // Works on the source folder's files directly, without a page or a view, so it is a plain TEST
    // and not one of the fixture's.
    auto src = [](const std::string& p) { return QString::fromStdString(zvtest::SourcePath("htmlUI/" + p)); };
    QSettings gui(src("gui.conf"), QSettings::IniFormat);
    EXPECT_EQ(gui.value("MainWindow/GuiLoadUrl").toString(), "htmlUI/mainWindow/mainWindow.html");
    EXPECT_TRUE(QFile::exists(src("plugins/plugins.xml")));
    for (const char* dir : {"mainWindow", "settings", "chatMsgWindow"}) {
        QSettings conf(src(std::string(dir) + "/window.conf"), QSettings::IniFormat);
        // The default of -1 makes an absent entry fail the check. The minimum width may be left
        // out, and then counts as 1.
        EXPECT_GT(conf.value("DefaultWidth", -1).toInt(), 0) << dir;
        EXPECT_GT(conf.value("DefaultHeight", -1).toInt(), 0) << dir;
        EXPECT_LE(conf.value("MinWidth", 1).toInt(), conf.value("DefaultWidth").toInt()) << dir;
        for (const char* corner : {"topLeft", "topRight", "bottomRight", "bottomLeft"}) {
            QImage img(src(std::string(dir) + "/wndShape/" + corner + ".png"));
            ASSERT_FALSE(img.isNull()) << dir << "/" << corner;
            // The outer corner pixel is clear and the inner one set: the mask rounds the frame.
            const bool left = QString(corner).endsWith("Left"), top = QString(corner).startsWith("top");
            // For a picture of 10 by 10 pixels, the topLeft corner has its outer pixel at (0, 0)
            // and its inner one at (9, 9); for topRight they are at (9, 0) and (0, 9).
            const QPoint outer(left ? 0 : img.width() - 1, top ? 0 : img.height() - 1);
            const QPoint inner(left ? img.width() - 1 : 0, top ? img.height() - 1 : 0);
            EXPECT_EQ(qAlpha(img.pixel(outer)), 0) << dir << "/" << corner;
            EXPECT_EQ(qAlpha(img.pixel(inner)), 255) << dir << "/" << corner;
        }
    }
    EXPECT_TRUE(QSettings(src("chatMsgWindow/window.conf"), QSettings::IniFormat).contains("CascadeOffsetX"));
    // No remote resources, no modal boxes, no markup from strings.
    QStringList files;
    // The list is fixed, so a page file added to the folder has to be entered here to be checked.
    for (const char* f : {"mainWindow/mainWindow.html", "mainWindow/mainWindow.js", "mainWindow/mainWindow.css",
                          "settings/settings.html", "settings/settings.js", "settings/settings.css",
                          "chatMsgWindow/chatMsgWindow.html", "chatMsgWindow/chatMsgWindow.js",
                          "chatMsgWindow/chatMsgWindow.css", "common/frame.js", "common/zv.css"}) {
        QString text = QString::fromStdString(zvtest::ReadFile(src(f).toStdString()));
        // The checks that follow look for things that must not be there, and an empty text would
        // pass them all.
        ASSERT_FALSE(text.isEmpty()) << f;
        // Matches addresses that start with a scheme or with two slashes; relative paths to the
        // folder's own files pass.
        EXPECT_FALSE(text.contains(QRegularExpression("(src|href)=\"(https?:)?//"))) << f;
        EXPECT_FALSE(text.contains("@import")) << f;
        // The word boundary lets longer names that merely end in one of the three words pass, as
        // in doconfirm(.
        EXPECT_FALSE(text.contains(QRegularExpression("\\b(alert|confirm|prompt)\\("))) << f;
        EXPECT_FALSE(text.contains("innerHTML")) << f;
        EXPECT_FALSE(text.contains("<iframe")) << f;
        EXPECT_FALSE(text.contains("eval(")) << f;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Has to be set before the QApplication is built, which picks its platform then. A value given
    // from outside is kept, so the tests can also be run on a visible display.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    // Declared before the application object and so destroyed after it: the directory is still
    // there while Qt shuts down. It is put to use just when the environment names none.
    zvtest::TempDir runtime;   // Qt wants a private runtime directory
    if (qgetenv("XDG_RUNTIME_DIR").isEmpty()) {
        // Qt complains about a runtime directory that others can enter, so it is opened to its
        // owner alone before Qt is told of it.
        chmod(runtime.path().c_str(), 0700);
        qputenv("XDG_RUNTIME_DIR", runtime.path().c_str());
    }
    // One application object serves all tests, as QWebView is a widget and cannot be created
    // without one.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
