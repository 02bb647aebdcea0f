// The page set run by the real program: the main page in the main frame and
// the other pages in the windows it opens, with the real `softphone` object,
// driven by mouse clicks and key presses.
#pragma once

#include "tests/htmlUI/PageHarness.h"
#include "tests/ui/windows/MainPageFixture.h"

#include "ui/jsapi/BrowserWindowBase.h"

#include <QSettings>
#include <QWebView>

#include <string>

namespace zvpages {

using apptest::MainPageTest;

class ProgramPages : public MainPageTest {
protected:
    MyFrame* Frame() { return static_cast<MyFrame*>(app_->MainWindowSeam()); }
    void Click(const QString& id) { ClickElement(Main(), id); }
    void Type(const QString& text) { TypeInto(Main(), text); }
    void Key(int key) { PressKey(Main(), key); }
    void Shot(const char* name) {
        MoveMouseAway(Main());
        SaveScreenshot(Frame(), QString::fromLatin1(name));
    }
    std::string Text(const char* id) { return Js(QStringLiteral("$('%1').textContent").arg(id)); }
    bool Shown(const char* id) {
        return Eval(QStringLiteral("(function(){var e=$('%1');return e.offsetWidth>0&&e.offsetHeight>0;})()").arg(id))
            .toBool();
    }
    // Every status line the page shows from now on, in order (Statuses joins them with "|").
    void RecordStatuses() {
        Eval("window.__statuses = []; var __set = setStatus;"
             "setStatus = function (m, e) { window.__statuses.push(m); __set(m, e); }; true");
    }
    std::string Statuses() { return Js("window.__statuses.join('|')"); }
    // Types the password into the form as it stands, clicks "Log in" and
    // waits for voice online.
    void PasswordAndLogIn(const QString& password) {
        Click("loginPass");
        Type(password);
        Click("loginButton");
        ASSERT_TRUE(app_->IsLoggedIn()) << Text("loginError");
        ASSERT_TRUE(WaitForIaxOnline()) << (reg_ ? reg_->Dump() : std::string());
        ASSERT_TRUE(PumpUntil([&] { return Text("labelVoice") == "Voice online"; }, 2000)) << Text("labelVoice");
    }
    // Takes the focus away from every field: typed keys reach the document.
    void Unfocus() {
        Main()->setFocus();
        Eval("if (document.activeElement) { document.activeElement.blur(); } true");
    }
    // Fills the log-in form afresh (it keeps the name typed last) and sends
    // it with the "Log in" button, or with Enter in the password field.
    enum class Send { Button, Enter };
    void TypeCredentials(const char* user, const QString& password, Send send = Send::Button) {
        Eval("$('loginUser').value = ''; $('loginPass').value = ''; true");
        Click("loginUser");
        Type(QString::fromUtf8(user));
        Click("loginPass");
        Type(password);
        if (send == Send::Enter)
            Key(Qt::Key_Return);
        else
            Click("loginButton");
    }
    QVariant Stored(const char* key) {
        QSettings s(QString::fromStdString(StorePath()), QSettings::IniFormat);
        return s.value(QLatin1String(key));
    }
    // Logs in by typing into the form and clicking "Log in"; calls go to
    // callPeer (none: the registrar).
    void TypeLogIn(iaxpeer::Peer* callPeer) {
        reg_ = StartPeer("register", {"user=alice", "secret=secret", "linger_ms=100"});
        ASSERT_TRUE(reg_);
        UsePeer(callPeer ? *callPeer : *reg_);
        Set("/Servers/RegistrationServer", QString::fromStdString(reg_->hostport()));
        ASSERT_TRUE(StartApp());
        ASSERT_TRUE(Main()->IsPageLoaded());
        Record();
        Frame()->resize(340, 600);
        Shot("program-main-1-logged-out");
        Click("loginUser");
        Type("alice");
        // The form starts from the stores: password storing off, so no
        // auto-login either (it would store the password).
        EXPECT_EQ(Js("String($('loginRemember').checked) + String($('loginAuto').checked)"), "falsefalse");
        PasswordAndLogIn("secret");
    }
};

// The settings page in the window the main page opens for it.
class ProgramSettingsWindow : public ProgramPages {
protected:
    // Clicks Settings on the main page and waits for the window's page.
    void OpenSettings() {
        Click("btnSettings");
        ASSERT_TRUE(PumpUntil([&] {
            win_ = GetJsApiApplication()->FindWindow(QStringLiteral("settings"));
            return win_ && win_->IsPageLoaded();
        }, 10000)) << Text("statusLine");
        frame_ = dynamic_cast<QWidget*>(app_->FindWindow(QStringLiteral("settings")));
        ASSERT_TRUE(frame_);
        Pump(50);
    }
    int SettingsWindows() {
        int n = 0;
        for (const auto& w : app_->Windows()) n += w.first == QLatin1String("settings");
        return n;
    }
    QVariant SEval(const QString& js) { return win_->ExecuteJsInMainFrame(js); }
    std::string SJs(const QString& js) { return SEval(js).toString().toStdString(); }
    std::string SText(const char* id) { return SJs(QStringLiteral("$('%1').textContent").arg(id)); }
    void SClick(const char* id) { ClickElement(win_, QString::fromLatin1(id)); }
    void SType(const char* text) { TypeInto(win_, QString::fromUtf8(text)); }
    void SClear(const char* id) { SEval(QStringLiteral("$('%1').value = ''; true").arg(id)); }
    BrowserWindowBase* win_ = nullptr;  // owned by the program
    QWidget* frame_ = nullptr;
};

}  // namespace zvpages
