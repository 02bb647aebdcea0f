// Real web views on a page folder of the test's own: a temporary application
// directory with "htmlUI" that the resource policy and the page object use.
#pragma once

#include "tests/support/TestSupport.h"
#include "ui/jsapi/BrowserWindowBase.h"
#include "ui/windows/BrowserFrame.h"

#include <QString>
#include <QVariant>

#include <memory>

// A native frame holding one page window, as the program's frames do.
class TestWindow : public BrowserWindowBase {
public:
    TestWindow(JsApiAccessMask mask, QWidget* parent, const QString& name)
        : BrowserWindowBase(mask, parent, name) {}
    std::vector<JsExtraMethod> extras;

protected:
    void RegisterAdditionalJsFunctions(std::vector<JsExtraMethod>& methods) override {
        methods = extras;
    }
};

class TestFrame : public BrowserFrame {
public:
    TestFrame(JsApiAccessMask mask, const QString& folder, const QString& name, int mode = 1,
              std::vector<JsExtraMethod> extras = {});
    BrowserWindowBase* GetBrowserWindow() override { return view; }
    TestWindow* view;
};

class PageDir {
public:
    PageDir();
    // Writes htmlUI/<relative> with the text.
    QString Write(const QString& relative, const QString& text);
    QString Root() const { return appDir; }
    QString PageUrl(const QString& relative) const {
        return "file://" + appDir + "/htmlUI/" + relative;
    }
    zvtest::TempDir tmp;
    QString appDir;
};

// Loads url into the window and runs the event loop until it has loaded
// (at most timeoutMs); false on a time-out.
bool LoadAndWait(BrowserWindowBase* w, const QString& url, int timeoutMs = 10000);
// Runs the event loop for ms milliseconds.
void Spin(int ms);
// Evaluates script in the main frame and gives its string value.
QString Eval(BrowserWindowBase* w, const QString& script);
// Opens the log file in dir and returns its path; LogText reads it back.
QString OpenTestLog(const QString& dir);
QString LogText(const QString& path);
