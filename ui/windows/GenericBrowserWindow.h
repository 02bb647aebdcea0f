// The page windows that pages open with createWindow: a frame (native or
// skinned, sized from the caller or the page folder's "window.conf") holding
// a GenericBrowser, listed in the application's window list under the
// caller's name while it lives, loaded once the event loop runs, deleted
// when closed or with the window that opened it.
#pragma once

#include "core/app/AppWindows.h"
#include "ui/jsapi/BrowserWindowBase.h"
#include "ui/windows/BrowserFrame.h"

#include <QPoint>
#include <QSize>
#include <QString>

extern const int GenericBrowserWindowEventType;

// A browser window that adds nothing: its page gets exactly the groups of its mask.
class GenericBrowser : public BrowserWindowBase {
public:
    GenericBrowser(JsApiAccessMask mask, QWidget* parent, const QString& windowName)
        : BrowserWindowBase(mask, parent, windowName) {}
};

class GenericBrowserWindow : public BrowserFrame, public IAppPageWindow {
public:
    enum Options {
        TransparentShow = 0x02,
        TransparentRelease = 0x04,
        ApplicationModal = 0x08,
        NativeFrame = 0x10,
        SkinnedFrame = 0x20,
    };

    // pagePath: the page file's full path. Raises the shape's MyException
    // when a skinned frame's corner images do not load.
    GenericBrowserWindow(JsApiAccessMask mask, QWidget* parent, const QString& pagePath, const QString& windowName,
                         QSize size, QPoint position, int options);
    ~GenericBrowserWindow() override;

    static int FrameModeFromOptions(int options);

    BrowserWindowBase* GetBrowserWindow() override { return mBrowser; }
    GenericBrowser* Browser() const { return mBrowser; }
    const QString& PageFolder() const { return mPageFolder; }
    const QString& PageUrl() const { return mPageUrl; }
    int Options() const { return mOptions; }

    // IAppPageWindow
    int NotificationFlags() const override;
    bool HasMainFrame() const override;
    void ExecuteJsInMainFrame(const QString& script) override;
    void CallOfflineErrorFunction(const QString& function, int code, int backendCode,
                                  const QByteArray& message) override;

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void OnShowEvent();

    QString mPageFolder;
    GenericBrowser* mBrowser = nullptr;
    QString mPageUrl;
    int mOptions;
};
