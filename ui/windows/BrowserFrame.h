// The top-level window around a page view: native or skinned (frameless,
// shaped by four corner images), sized from the page folder's "window.conf",
// moved with snapping to the screen edges and resized with its minimum.
#pragma once

#include "ui/browser/WindowInterfaces.h"

#include <QMainWindow>
#include <QRect>
#include <QSize>
#include <QString>

class BrowserWindowBase;
class WindowShape;

// What the frames ask of the desktop; replaceable so the several-screen rule
// can be tested on one screen.
class IFrameScreens {
public:
    virtual ~IFrameScreens() = default;
    virtual int ScreenCount() = 0;
    virtual QRect PrimaryAvailableGeometry() = 0;
    // The screen holding the widget, negative for none.
    virtual int ScreenNumber(QWidget* widget) = 0;
    virtual QRect ScreenGeometry(int screen) = 0;
};

class BrowserFrame : public QMainWindow, public IMovable, public IResizable {
public:
    // frameMode: 0 skinned, 1 native, 2 as the native window manager flag
    // says. An empty configName means "window.conf". Raises the shape's
    // MyException when a skinned frame's corner images do not load.
    BrowserFrame(QWidget* parent, Qt::WindowFlags extraFlags, int frameMode, const QString& folder,
                 const QString& configName = QString());
    ~BrowserFrame() override;

    virtual BrowserWindowBase* GetBrowserWindow() { return nullptr; }

    QPoint GetPosition() override { return pos(); }
    void Move(int x, int y) override;
    void OnMoveFinished() override {}
    QSize GetSize() override { return size(); }
    void Resize(int width, int height) override;
    void OnResizeFinished() override {}

    QSize MinimumSize() const { return mMinimumSize; }
    QSize DefaultSize() const { return mDefaultSize; }
    bool IsNativeFrame() const { return mNativeFrame; }
    WindowShape* Shape() const { return mShape; }

    static void SetStickyTolerance(QSize tolerance);
    static QSize StickyTolerance();
    static void SetNativeWindowMgrEnabled(bool enabled);
    static bool IsNativeWindowMgrEnabled();
    static bool UseNativeFrame(int frameMode);
    static Qt::WindowFlags ComputeWindowFlags(Qt::WindowFlags extra, int frameMode);
    // Replaces the desktop (null: the real one) and forgets the screen count
    // and desktop rectangle, so the next frame takes them again.
    static void SetScreensForTesting(IFrameScreens* screens);

protected:
    bool event(QEvent* event) override;

    QSize mMinimumSize;
    QSize mDefaultSize;
    WindowShape* mShape = nullptr;
    bool mNativeFrame;
};
