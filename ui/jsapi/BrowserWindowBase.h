// The web view of every page window: publishes `softphone` into every frame
// of a local page (only the method groups its access mask allows), knows when
// its page has loaded, acts on its frame, and calls page script.
#pragma once

#include "ui/browser/EmbeddedBrowser.h"

#include <QString>
#include <QVariant>
#include <QVariantList>

#include <functional>
#include <vector>

class JsApiBridge;
class QEvent;
class QWebFrame;

typedef unsigned int JsApiAccessMask;
typedef int NotificationFlags;

enum : JsApiAccessMask {
    JsApiAccount = 0x01,
    JsApiWindowCreation = 0x02,
    JsApiScriptInOtherWindows = 0x04,
    JsApiRegistry = 0x08,
    JsApiCache = 0x10,
    JsApiReserved = 0x20,
};

// A subclass's own methods of `softphone`, registered after the groups.
// factory is the text of a JavaScript function (call, W, E) that returns the
// page-visible method: call(argsArray) runs handler and returns its value (or
// throws the Error the handler raised), W(thisObject) tells whether it is a
// `softphone` object of this window, E(text) throws an Error with the text.
// The handler raises MyException or std::exception to throw into the page.
struct JsExtraMethod {
    QString name;
    QString factory;
    std::function<QVariant(const QVariantList& args)> handler;
};

// The factory of a method that takes no arguments.
extern const char kJsNoArgMethodFactory[];

// The property a window around a page view sets on itself to "native" or
// "skinned": the view hands it to its pages as the read-only global
// `zvFrame`, before their scripts run, so a page under a native frame can
// leave out its own title bar. A view with no such window gives none.
extern const char kFrameKindProperty[];

class BrowserWindowBase : public EmbeddedBrowser {
    Q_OBJECT
public:
    BrowserWindowBase(JsApiAccessMask accessMask, QWidget* parent, const QString& windowName);
    ~BrowserWindowBase() override;

    void LoadUrl(const QString& url);
    bool WaitForPageLoad(int timeoutMs);
    bool IsPageLoaded() const { return mPageLoaded; }
    NotificationFlags GetNotificationFlags() const { return mNotificationFlags; }
    void SetNotificationFlags(NotificationFlags flags) { mNotificationFlags = flags; }
    JsApiAccessMask GetAccessMask() const { return mAccessMask; }
    const QString& GetWindowName() const { return mWindowName; }
    // The names of the methods `softphone` gets in this window, in order.
    QStringList JsApiMethodNames() const;

    virtual void OnUserChanged();
    virtual void OnWindowActivate(QEvent* event);
    virtual void OnWindowDeactivate(QEvent* event);
    virtual bool SetAlwaysOnTop(int mode);
    virtual bool CloseWindow();
    virtual bool MinimizeWindow();

    // Page calls. Text is evaluated in the main frame as it is; build it with
    // JsCallText (JsLiteral.h) when it carries outside text.
    QVariant ExecuteJsInMainFrame(const QString& script, bool throwIfNoFrame = false);
    // Calls the page function name in frame (null: the main frame) with the
    // arguments as typed JavaScript values; true when it was called.
    bool CallJsFunction(QWebFrame* frame, const char* name, const QVariantList& args,
                        QVariant* result = nullptr);

protected:
    void OnFrameJsContextInit(QWebFrame* frame) override;
    virtual void RegisterAdditionalJsFunctions(std::vector<JsExtraMethod>& methods);

protected slots:
    void loadFinished(bool ok);

private:
    friend class JsApiBridge;
    JsApiAccessMask mAccessMask;
    NotificationFlags mNotificationFlags = 0;
    bool mPageLoaded = false;
    QString mWindowName;
    JsApiBridge* mBridge = nullptr;
    int mWindowId;
    std::vector<JsExtraMethod> mExtras;
    bool mExtrasCollected = false;
};

// The by-name calls with type symbols: f double, b int as boolean, i int,
// s a C string taken as Latin-1. A symbol outside these logs an error and
// nothing is called.
bool CallJSFunctionNameWithParamsV(BrowserWindowBase* window, QWebFrame* frame, const char* name,
                                   QVariant* result, const char* types, ...);
bool CallJSFunctionNameWithParams(BrowserWindowBase* window, QWebFrame* frame, const char* name,
                                  const QVariantList& args, QVariant* result);
