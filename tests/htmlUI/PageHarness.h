// Loads a page of htmlUI in a real QWebView with a recording stand-in for the
// `softphone` object, installed before the page's own scripts run.
#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWebPage>
#include <QWebView>

#include <memory>

namespace zvpages {

// A page that records script errors and any modal dialog the page tries.
class RecordingPage : public QWebPage {
public:
    using QWebPage::QWebPage;
    QStringList errors;
    QStringList dialogs;

protected:
    void javaScriptAlert(QWebFrame*, const QString& msg) override { dialogs << "alert:" + msg; }
    bool javaScriptConfirm(QWebFrame*, const QString& msg) override {
        dialogs << "confirm:" + msg;
        return false;
    }
    bool javaScriptPrompt(QWebFrame*, const QString& msg, const QString&, QString*) override {
        dialogs << "prompt:" + msg;
        return false;
    }
    void javaScriptConsoleMessage(const QString& msg, int line, const QString& source) override {
        errors << QString("%1:%2: %3").arg(source).arg(line).arg(msg);
    }
};

struct Call {
    QString method;
    QJsonArray args;
};

// Real input and grabs on any web view (the harness's own or a program window's).
void ClickElement(QWebView* view, const QString& id);   // a mouse click at the element's centre
void DoubleClickElement(QWebView* view, const QString& id);  // two clicks there as one double click
void TypeInto(QWebView* view, const QString& text);     // key presses into the focused element
void PressKey(QWebView* view, int qtKey, Qt::KeyboardModifiers mods = Qt::NoModifier);
void SaveScreenshot(QWidget* widget, const QString& name);
// The pointer leaves for the view's bottom-right corner: no hover left on the grab.
void MoveMouseAway(QWebView* view);  // <build>/test-screenshots/pages/<name>.png

class PageHarness {
public:
    PageHarness();
    ~PageHarness();

    // Loads htmlUI/<relative> with the stand-in configured by cfg:
    //   "returns": {method: value}  fixed results
    //   "throws":  {method: text}   the method throws Error(text)
    //   "registry": {"key/var": value}  the page registry's starting content
    bool Load(const QString& relative, const QJsonObject& cfg = QJsonObject());

    QVariant Eval(const QString& js);
    QString Text(const QString& id);          // textContent of an element
    bool Visible(const QString& id);          // laid out and not display:none
    void Click(const QString& id);            // a real mouse click at the element's centre
    void DoubleClick(const QString& id);      // a real double click there
    void Type(const QString& text);           // key presses into the focused element
    void Key(int qtKey, Qt::KeyboardModifiers mods = Qt::NoModifier);
    void Focus(const QString& id);
    void SetValue(const QString& id, const QString& value);

    QList<Call> Calls();                      // every softphone call so far, in order
    QList<Call> CallsOf(const QString& method);
    void ClearCalls();
    QJsonObject Registry();                   // the stand-in's registry now

    void Screenshot(const QString& name);     // <build>/test-screenshots/pages/<name>.png
    static QString ScreenshotDir();

    QWebView& view() { return *view_; }
    RecordingPage& page() { return *page_; }

private:
    std::unique_ptr<QWebView> view_;
    RecordingPage* page_;
    QString stub_;
};

}  // namespace zvpages
