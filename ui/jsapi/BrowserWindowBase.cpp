/*
 * Ties a page to its window in both directions. When a frame gets a fresh script context,
 * OnFrameJsContextInit publishes the bridge under a temporary name, runs the shim that builds the
 * page object from it, and hands over the frame kind. In the other direction, the by-name calls
 * end in CallInFrame, which evaluates a small wrapper script and translates its status list into a
 * return value and log lines. Loading is tracked by one flag that LoadUrl clears, loadFinished
 * sets and WaitForPageLoad polls while it runs the event loop.
 */
#include "ui/jsapi/BrowserWindowBase.h"

#include "core/app/MyException.h"
#include "core/services/Logger.h"
#include "ui/browser/ResourcePolicy.h"
#include "ui/jsapi/JsApiBridge.h"
#include "ui/jsapi/JsApiShim.h"
#include "ui/jsapi/JsLiteral.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QWebFrame>
#include <QWebPage>

#include <cstdarg>
#include <exception>

// Whatever the page passes is dropped: the handler receives an empty list.
const char kJsNoArgMethodFactory[] = "function (call, W, E) { return function () { return call([]); }; }";
const char kFrameKindProperty[] = "zvFrameKind";

namespace {

const LogCode kAppInfo = MakeLogCode(LogLevelInfo, LogChannelApp);
const LogCode kAppDebug = MakeLogCode(LogLevelDebug, LogChannelApp);
const LogCode kAppWarn = MakeLogCode(LogLevelWarning, LogChannelApp);
const LogCode kAppError = MakeLogCode(LogLevelError, LogChannelApp);

// The bridge's name on the window object lives only while the shim runs.
const char kBridgeName[] = "__zorvelinBridge";

// Counts up for each window built and is not set back, so a closed window's number is not handed
// out again by this counter. It is a plain int without a lock, which suits widgets, as they are
// created on the GUI thread.
int gNextWindowId = 1;

// Looks the function up, refuses what page script did not make, calls it and
// reports [status, value]: 0 called, 1 not found, 2 not a function, 3 the
// function threw (value: its text). Only primitive results come back.
const char kPageCall[] = R"JS(
(function (name, args) {
  var f = window[name];
  if (f === null || (typeof f !== 'object' && typeof f !== 'function')) return [1];
  if (typeof f !== 'function' || /\[native code\]\s*\}\s*$/.test(Function.prototype.toString.call(f))) return [2];
  try {
    var r = f.apply(window, args), t = typeof r;
    return [0, (t === 'string' || t === 'number' || t === 'boolean') ? r : null];
  } catch (e) {
    var m;
    try { m = String(e); } catch (e2) { m = 'exception'; }
    return [3, m];
  }
})
)JS";

}  // namespace

BrowserWindowBase::BrowserWindowBase(JsApiAccessMask accessMask, QWidget* parent,
                                     const QString& windowName)
    : EmbeddedBrowser(parent),
      mAccessMask(accessMask),
      mWindowName(windowName),
      mWindowId(gNextWindowId++) {
    mBridge = new JsApiBridge(this);
    // The filter belongs to the process, so the first window installs it, and a filter set earlier
    // is kept.
    if (!GetResourceFilter()) SetResourceFilter(&OnResourceRequest);
    connect(this, &QWebView::loadFinished, this, &BrowserWindowBase::loadFinished);
    // The window around the view is named by its page (the window manager's
    // title bar and the task bar show it), as the page's own title bar was.
    connect(this, &QWebView::titleChanged, this, [this](const QString& title) {
        // For a view without a parent, window() is the view itself and no title is set. An empty
        // title leaves the old one standing.
        QWidget* top = window();
        if (top != this && !title.isEmpty()) top->setWindowTitle(title);
    });
}

BrowserWindowBase::~BrowserWindowBase() {
    // A page still loading is stopped by QWebView's own destructor, which
    // reports loadFinished(false) after this object's part is gone.
    disconnect(this, nullptr, this, nullptr);
}

void BrowserWindowBase::LoadUrl(const QString& url) {
    // Cleared before setUrl, so that an end of loading reported from within that call would not be
    // overwritten.
    mPageLoaded = false;
    setUrl(QUrl(url));
}

// The result is ignored: a load that failed also counts as finished, so IsPageLoaded tells that
// loading ended and not that the page is there.
void BrowserWindowBase::loadFinished(bool) {
    Logger::Instance().Log(kAppInfo, "========== Page loading finished: '%s' ==========",
                           LogSafeText(url().toString()).c_str());
    mPageLoaded = true;
}

// Waits in steps of at most 100 ms, and a negative timeout waits without limit. The division
// rounds down: 250 gives 2 steps, and 0 to 99 give none, so only the flag is looked at. Events are
// processed meanwhile, so other slots and timers can run before this returns; user input is held
// back.
bool BrowserWindowBase::WaitForPageLoad(int timeoutMs) {
    if (mPageLoaded) return true;
    const int steps = timeoutMs / 100;
    for (int i = 0; timeoutMs < 0 || i < steps; ++i) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        if (mPageLoaded) return true;
        // A step still lasts 100 ms, but the page's own loading goes on
        // during it and its end ends the step: a plain sleep held each of
        // the page's resources back by up to a step.
        QEventLoop step;
        // The loop is the receiver of both the timer and the signal, so its destruction at the end
        // of the pass drops whichever has not fired yet.
        QTimer::singleShot(100, &step, &QEventLoop::quit);
        // Qt calls slots in the order they were connected. The constructor's connection is older,
        // so mPageLoaded is already true when this one ends the step.
        connect(this, &QWebView::loadFinished, &step, &QEventLoop::quit);
        step.exec(QEventLoop::ExcludeUserInputEvents);
    }
    Logger::Instance().Log(kAppWarn,
                           "BrowserWindowBase::WaitForPageLoad: Warning: Timeout waiting for page "
                           "'%s' to load",
                           LogSafeText(url().toString()).c_str());
    return false;
}

QStringList BrowserWindowBase::JsApiMethodNames() const {
    QStringList names = JsApiGroupMethodNames(mAccessMask);
    // The list of extras is filled on first need, here or in OnFrameJsContextInit, and then kept.
    // The constructor could not do it, because a virtual call there would not reach the subclass.
    // The cast lets this const method fill that cache.
    auto* self = const_cast<BrowserWindowBase*>(this);
    if (!self->mExtrasCollected) {
        self->RegisterAdditionalJsFunctions(self->mExtras);
        self->mExtrasCollected = true;
    }
    for (const JsExtraMethod& m : mExtras) names << m.name;
    return names;
}

void BrowserWindowBase::RegisterAdditionalJsFunctions(std::vector<JsExtraMethod>&) {}

// Runs for each frame and again for each new context, since a fresh context has lost what was
// added to the old window object. The order matters: the bridge must be on the window object
// before the shim looks it up by name.
void BrowserWindowBase::OnFrameJsContextInit(QWebFrame* frame) {
    const std::string name = LogSafeText(mWindowName);  // a page may have named the window
    if (!frame) {
        Logger::Instance().Log(kAppWarn, "%s:%s: Passed frame is NULL",
                               "BrowserWindowBase::OnFrameJsContextInit", name.c_str());
        return;
    }
    // Only the program's own pages get the page object: a remote page, a
    // data: or about: frame, or a remote frame inside a local page get none.
    const QUrl pageUrl = frame->requestedUrl().isEmpty() ? frame->url() : frame->requestedUrl();
    if (!IsLocalPageUrl(pageUrl)) {
        Logger::Instance().Log(kAppDebug, "%s:%s: No page object for '%s'",
                               "BrowserWindowBase::OnFrameJsContextInit", name.c_str(),
                               LogSafeText(MaskPasswordsInUrl(pageUrl.toString())).c_str());
        return;
    }
    try {
        if (!mExtrasCollected) {
            RegisterAdditionalJsFunctions(mExtras);
            mExtrasCollected = true;
        }
        // Builds a JavaScript array with one [name,(factory)] pair per extra method, in the order
        // of registration. The name goes in as a string literal, but the factory goes in as code,
        // so it must be valid JavaScript: a syntax error in one would spoil the whole shim script.
        QString extras = QStringLiteral("[");
        for (size_t i = 0; i < mExtras.size(); ++i) {
            if (i) extras += ',';
            extras += '[' + JsStringLiteral(mExtras[i].name) + QStringLiteral(",(") +
                      mExtras[i].factory + QStringLiteral(")]");
        }
        extras += ']';
        frame->addToJavaScriptWindowObject(QString::fromLatin1(kBridgeName), mBridge);
        const QVariant ok = frame->evaluateJavaScript(
            JsApiShimScript(QString::fromLatin1(kBridgeName), JsApiGroupMethodNames(mAccessMask),
                            mWindowId, extras));
        // The shim reports success by evaluating to true. A script that throws or does not parse
        // gives some other value and is treated as a failure.
        if (ok.type() != QVariant::Bool || !ok.toBool()) {
            // The bridge must not stay reachable when the shim failed.
            frame->evaluateJavaScript(QStringLiteral("delete window.") +
                                      QString::fromLatin1(kBridgeName));
            Logger::Instance().Log(kAppError, "%s:%s: Failed to create the softphone js object",
                                   "BrowserWindowBase::OnFrameJsContextInit", name.c_str());
        }
    } catch (const std::exception& e) {
        // The exception ends here, and the frame kind below is still handed to the page.
        Logger::Instance().Log(kAppError,
                               "%s: BrowserWindowBase::OnFrameJsContextInit: Error while "
                               "registering JS API methods: %s",
                               name.c_str(), e.what());
    }
    const QWidget* top = window();
    const QString kind = top != this ? top->property(kFrameKindProperty).toString() : QString();
    // The value is pasted between quotes into script text, so only these two exact words get
    // through; a missing property gives an empty text and no zvFrame. A property defined this way
    // is read-only by default.
    if (kind == QLatin1String("native") || kind == QLatin1String("skinned"))
        frame->evaluateJavaScript(QStringLiteral("Object.defineProperty(window, 'zvFrame', {value: '%1'}); true").arg(kind));
}

void BrowserWindowBase::OnUserChanged() {
    Logger::Instance().Log(kAppInfo, "%s::OnUserChanged", LogSafeText(mWindowName).c_str());
}

void BrowserWindowBase::OnWindowActivate(QEvent*) {
    // The page need not define this function: its absence is only logged, and the returned false
    // is dropped.
    CallJSFunctionNameWithParams(this, page()->mainFrame(), "onWindowActivate", QVariantList(),
                                 nullptr);
}

void BrowserWindowBase::OnWindowDeactivate(QEvent*) {
    CallJSFunctionNameWithParams(this, page()->mainFrame(), "onWindowDeactivate", QVariantList(),
                                 nullptr);
}

// Mode 0 clears the flag, 2 and above flip it, and any other value sets it. So mode 2 called twice
// restores the first state.
bool BrowserWindowBase::SetAlwaysOnTop(int mode) {
    QWidget* frame = parentWidget();
    if (!frame) return false;
    Qt::WindowFlags flags = frame->windowFlags();
    if (mode >= 2)
        flags ^= Qt::WindowStaysOnTopHint;
    else if (mode != 0)
        flags |= Qt::WindowStaysOnTopHint;
    else
        flags &= ~Qt::WindowStaysOnTopHint;
    frame->setWindowFlags(flags);
    // Qt hides a widget when its window flags are set, so without this call the window would
    // vanish.
    frame->show();
    return true;
}

// True means that there was a parent to close. The result of close() is not passed on, so a frame
// that refuses to close gives true as well.
bool BrowserWindowBase::CloseWindow() {
    QWidget* frame = parentWidget();
    if (!frame) return false;
    frame->close();
    return true;
}

bool BrowserWindowBase::MinimizeWindow() {
    QWidget* frame = parentWidget();
    if (!frame) return false;
    frame->showMinimized();
    return true;
}

QVariant BrowserWindowBase::ExecuteJsInMainFrame(const QString& script, bool throwIfNoFrame) {
    // Page script may run only on the thread of the view; the assertion checks this in debug
    // builds only.
    Q_ASSERT(QThread::currentThread() == thread());
    QWebFrame* frame = page() ? page()->mainFrame() : nullptr;
    if (!frame) {
        if (throwIfNoFrame)
            throw MyException(QCoreApplication::translate("BrowserWindowBase",
                                                          "ExecuteJsInMainFrame: Cannot get main frame"));
        return QVariant();
    }
    return frame->evaluateJavaScript(script);
}

bool BrowserWindowBase::CallJsFunction(QWebFrame* frame, const char* name, const QVariantList& args,
                                       QVariant* result) {
    // A null frame is replaced here because the function called refuses one.
    return CallJSFunctionNameWithParams(this, frame ? frame : page()->mainFrame(), name, args,
                                        result);
}

namespace {

bool CallInFrame(const char* op, QWebFrame* frame, const char* name, const QVariantList& args,
                 QVariant* result) {
    // The text is the wrapper function followed by its call. Name and arguments are written as
    // literals, so they reach the wrapper as data and are not run as code.
    const QString text = QString::fromLatin1(kPageCall) + '(' +
                         JsStringLiteral(QString::fromLatin1(name)) + QStringLiteral(", ") +
                         JsValueLiteral(args) + QStringLiteral(");");
    const QVariantList r = frame->evaluateJavaScript(text).toList();
    // An empty list means that the wrapper returned nothing usable, and it is handled like a
    // function that was not found.
    const int status = r.isEmpty() ? 1 : r[0].toInt();
    switch (status) {
    case 0:
        // The value is null when the function returned an object or undefined. For a function that
        // was not called, result is left untouched.
        if (result) *result = r.value(1);
        return true;
    case 2:
        Logger::Instance().Log(kAppWarn, "%s: %s is not a function", op, name);
        return false;
    case 3:
        // The page's own fault: logged, and the next call works as before.
        Logger::Instance().Log(kAppWarn, "%s: The function '%s' raised an exception: %s", op, name,
                               LogSafeText(r.value(1).toString()).c_str());
        // The function did run, so the call counts as made; result is cleared so that the caller
        // does not read an older value as the answer.
        if (result) *result = QVariant();
        return true;
    default:
        Logger::Instance().Log(kAppWarn, "%s: Could not find the function '%s' to call", op, name);
        return false;
    }
}

}  // namespace

// Reads one argument per symbol of types, so the symbols must match the passed arguments in number
// and kind: "is" with 5 and "abc" gives the list (5, "abc"). Null types means no arguments. The
// window serves only to find the main frame when frame is null.
bool CallJSFunctionNameWithParamsV(BrowserWindowBase* window, QWebFrame* frame, const char* name,
                                   QVariant* result, const char* types, ...) {
    const char* op = "CallJSFunctionNameWithParamsV";
    if (!frame && window && window->page()) frame = window->page()->mainFrame();
    if (!frame) {
        Logger::Instance().Log(kAppWarn, "%s: Specified frame is NULL and main frame is also NULL",
                               op);
        return false;
    }
    QVariantList args;
    va_list ap;
    va_start(ap, types);
    for (const char* t = types ? types : ""; *t; ++t) {
        switch (*t) {
        // Variable arguments are promoted by the language, float to double and bool to int, so
        // these are the types to read.
        case 'f': args << va_arg(ap, double); break;
        case 'b': args << (va_arg(ap, int) != 0); break;
        case 'i': args << va_arg(ap, int); break;
        case 's': {
            const char* s = va_arg(ap, const char*);
            args << QString::fromLatin1(s ? s : "");
            break;
        }
        default:
            // The type of an unknown argument is not known, so neither it nor those after it could
            // be read. The list must be closed on this way out too.
            va_end(ap);
            Logger::Instance().Log(kAppError, "%s: Unrecognized type symbol '%c'", op, *t);
            return false;
        }
    }
    va_end(ap);
    return CallInFrame(op, frame, name, args, result);
}

// Unlike the form with type symbols, this one does not fall back to the main frame: a null frame
// is logged and gives false. The window argument is not used.
bool CallJSFunctionNameWithParams(BrowserWindowBase*, QWebFrame* frame, const char* name,
                                  const QVariantList& args, QVariant* result) {
    const char* op = "CallJSFunctionNameWithParams";
    if (!frame) {
        Logger::Instance().Log(kAppWarn, "%s: Target frame is NULL", op);
        return false;
    }
    return CallInFrame(op, frame, name, args, result);
}
