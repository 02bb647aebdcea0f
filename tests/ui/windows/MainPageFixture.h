// The real main page in the real web view, run by the real application
// object in this process (AppFixture) with the page set copied beside the
// program; page callbacks are recorded with the arguments the page got.
#pragma once

#include "tests/core/app/AppFixture.h"

#include "core/webif/ConsoleCommands.h"
#include "ui/browser/UiPaths.h"
#include "ui/jsapi/IJsApiApplication.h"
#include "ui/windows/MainWindow.h"
#include "ui/windows/MyFrame.h"

#include <QStringList>
#include <QVariant>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace apptest {

// Script that wraps the page functions of these names so each call is
// recorded in window.__rec with the arguments the page got.
inline QString RecorderScript(const QStringList& functions) {
    return QStringLiteral(R"JS(
(function () {
  window.__rec = [];
  %1.forEach(function (n) {
    var f = window[n];
    if (typeof f !== 'function') return;
    window[n] = function () {
      window.__rec.push(n + '(' + Array.prototype.map.call(arguments, function (a) {
        return JSON.stringify(a); }).join(',') + ')');
      return f.apply(window, arguments);
    };
  });
  return true;
})()
)JS").arg(QStringLiteral("['") + functions.join(QStringLiteral("', '")) + QStringLiteral("']"));
}

inline QString MainPageRecorder() {
    return RecorderScript({"onDial", "onRingOut", "onRingIn", "onCallAnswered", "onBusy", "onCallDisconnected",
                           "onCallTimerTick", "displayStatusMsg", "fetchContactlist", "onAudioProblem", "onDialPlaced",
                           "onCallResumed", "onOtherCallEnded"});
}

class MainPageTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        const std::string src = zvtest::SourcePath("htmlUI");
        ASSERT_EQ(std::system(("cp -r '" + src + "' '" + prog_ + "/htmlUI'").c_str()), 0);
        SetUiApplicationDir(QString::fromStdString(prog_));
        SoftphoneApp::SetMainWindowFactory(&MyFrame::Create);
        // Console replies are boxes that would wait for a click.
        SetConsoleReplyPresenter([](const QString&, bool) {});
    }
    void TearDown() override {
        AppTest::TearDown();
        SetJsApiApplication(nullptr);
        SetConsoleReplyPresenter(nullptr);
    }

    MainWindow* Main() { return static_cast<MyFrame*>(app_->MainWindowSeam())->Main(); }
    QVariant Eval(const QString& js) { return Main()->ExecuteJsInMainFrame(js); }
    std::string Js(const QString& js) { return Eval(js).toString().toStdString(); }
    void Record() { ASSERT_TRUE(Eval(MainPageRecorder()).toBool()); }
    std::vector<std::string> Rec() {
        std::vector<std::string> out;
        for (const QVariant& v : Eval(QStringLiteral("window.__rec")).toList()) out.push_back(v.toString().toStdString());
        return out;
    }
    bool Has(const std::string& call) {
        for (const auto& r : Rec())
            if (r == call) return true;
        return false;
    }
    bool HasPrefix(const std::string& prefix) {
        for (const auto& r : Rec())
            if (r.rfind(prefix, 0) == 0) return true;
        return false;
    }
    bool WaitFor(const std::string& call, int ms = 6000) { return PumpUntil([&] { return Has(call); }, ms); }
    std::string Dump() {
        std::string s;
        for (const auto& r : Rec()) s += r + "\n";
        return s;
    }

    // Starts the program and logs in from the page's form against a
    // registration peer; calls go to callPeer.
    void StartAndLogIn(iaxpeer::Peer& callPeer) {
        reg_ = StartPeer("register", {"user=alice", "secret=secret", "linger_ms=100"});
        ASSERT_TRUE(reg_);
        UsePeer(callPeer);
        Set("/Servers/RegistrationServer", QString::fromStdString(reg_->hostport()));
        ASSERT_TRUE(StartApp());
        ASSERT_TRUE(Main()->IsPageLoaded());
        Record();
        Eval("$('loginUser').value = 'alice'; $('loginPass').value = 'secret';"
             "$('loginRemember').checked = false; $('loginAuto').checked = false; submitLogin(); true");
        ASSERT_TRUE(app_->IsLoggedIn()) << Js("$('loginError').textContent");
        ASSERT_TRUE(WaitForIaxOnline()) << reg_->Dump();
        EXPECT_EQ(Js("String(S.loggedIn)"), "true");
    }
    void DialFromPage(const char* number) {
        Eval(QStringLiteral("$('dialField').value = %1; primaryAction(); true").arg(JsQuote(number)));
    }
    static QString JsQuote(const char* s) {
        QString q = QString::fromUtf8(s);
        q.replace('\\', "\\\\").replace('\'', "\\'");
        return '\'' + q + '\'';
    }

    std::unique_ptr<iaxpeer::Peer> reg_;
};

}  // namespace apptest
