/*
 * Builds, sizes and moves the top-level window around a page. The constructor settles once whether
 * the frame is native or skinned, reads its sizes from the page folder and, when skinned, loads
 * the shape that Resize later turns into the window mask. Move snaps to the edges of a rectangle
 * that comes from the screen interface. The screen count, the desktop rectangle, the snapping
 * tolerance and the native flag are shared by all frames of the process.
 */
#include "ui/windows/BrowserFrame.h"

#include "ui/jsapi/BrowserWindowBase.h"
#include "ui/windows/WindowShape.h"

#include <QApplication>
#include <QBitmap>
#include <QGuiApplication>
#include <QScreen>
#include <QEvent>
#include <QRegion>
#include <QSettings>

#include <algorithm>
#include <cstdlib>

namespace {

class DesktopScreens : public IFrameScreens {
public:
    int ScreenCount() override { return QGuiApplication::screens().size(); }
    QRect PrimaryAvailableGeometry() override {
        QScreen* s = QGuiApplication::primaryScreen();
        return s ? s->availableGeometry() : QRect();
    }
    int ScreenNumber(QWidget* w) override {
        // Goes by the window's centre, so a window lying across two screens belongs to the one
        // holding its middle; a centre outside every screen gives -1.
        QScreen* s = QGuiApplication::screenAt(w->geometry().center());
        return s ? QGuiApplication::screens().indexOf(s) : -1;
    }
    QRect ScreenGeometry(int screen) override {
        const QList<QScreen*> all = QGuiApplication::screens();
        return screen >= 0 && screen < all.size() ? all[screen]->geometry() : QRect();
    }
};

DesktopScreens gDesktop;
IFrameScreens* gScreens = &gDesktop;
// -10 marks that the desktop has not been asked yet; the first frame built replaces it.
int gScreenCount = -10;
QRect gDesktopRect;
QSize gStickyTolerance(10, 10);
bool gNativeWindowMgr = true;

}  // namespace

void BrowserFrame::SetStickyTolerance(QSize tolerance) { gStickyTolerance = tolerance; }
QSize BrowserFrame::StickyTolerance() { return gStickyTolerance; }
void BrowserFrame::SetNativeWindowMgrEnabled(bool enabled) { gNativeWindowMgr = enabled; }
bool BrowserFrame::IsNativeWindowMgrEnabled() { return gNativeWindowMgr; }

void BrowserFrame::SetScreensForTesting(IFrameScreens* screens) {
    // Only the pointer is kept, so the replacement must live until it is replaced in turn.
    gScreens = screens ? screens : &gDesktop;
    gScreenCount = -10;
    gDesktopRect = QRect();
}

bool BrowserFrame::UseNativeFrame(int frameMode) {
    if (frameMode == 0) return false;
    if (frameMode == 1) return true;
    // Modes other than 0 and 1 follow the process-wide flag as it stands at the moment of the
    // call.
    return gNativeWindowMgr;
}

Qt::WindowFlags BrowserFrame::ComputeWindowFlags(Qt::WindowFlags extra, int frameMode) {
    Qt::WindowFlags f = Qt::Window | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                        Qt::WindowCloseButtonHint | extra;
    if (!UseNativeFrame(frameMode)) f |= Qt::FramelessWindowHint;
    return f;
}

BrowserFrame::BrowserFrame(QWidget* parent, Qt::WindowFlags extraFlags, int frameMode,
                           const QString& folder, const QString& configName)
    : QMainWindow(parent), mNativeFrame(UseNativeFrame(frameMode)) {
    // Asked once and then kept: later frames reuse the count and the rectangle until
    // SetScreensForTesting resets them.
    if (gScreenCount == -10) {
        gScreenCount = gScreens->ScreenCount();
        gDesktopRect = gScreens->PrimaryAvailableGeometry();
    }
    const QString name = configName.isEmpty() ? QStringLiteral("window.conf") : configName;
    QSettings conf(folder + '/' + name, QSettings::IniFormat);
    // A missing entry gives 1, so the minimum is not zero by default.
    mMinimumSize = QSize(conf.value(QStringLiteral("MinWidth"), 1).toInt(),
                         conf.value(QStringLiteral("MinHeight"), 1).toInt());
    // -1 stands for a size that is not given; the corrections further down leave it alone.
    mDefaultSize = QSize(conf.value(QStringLiteral("DefaultWidth"), -1).toInt(),
                         conf.value(QStringLiteral("DefaultHeight"), -1).toInt());
    if (mNativeFrame) {
        if (conf.value(QStringLiteral("MaximizeButton"), true).toBool())
            extraFlags |= Qt::WindowMaximizeButtonHint;
    } else {
        const QString shapeDir = folder + QStringLiteral("/wndShape");
        mShape = new WindowShape(QSize(-1, -1), shapeDir + QStringLiteral("/topLeft.png"),
                                 shapeDir + QStringLiteral("/topRight.png"),
                                 shapeDir + QStringLiteral("/bottomRight.png"),
                                 shapeDir + QStringLiteral("/bottomLeft.png"), -1, -1, -1, -1);
        // Takes the larger value in each direction, so the corners fit: 100x50 from the file and
        // 80x60 from the shape give 100x60.
        mMinimumSize = mMinimumSize.expandedTo(mShape->GetMinimumSize());
    }
    // Only a native frame passes its minimum to Qt, where it also bounds resizing by the window
    // manager. A skinned one relies on Resize to keep it.
    if (mNativeFrame) setMinimumSize(mMinimumSize);
    if (mDefaultSize.width() > 0 && mDefaultSize.width() < mMinimumSize.width())
        mDefaultSize.setWidth(mMinimumSize.width());
    if (mDefaultSize.height() > 0 && mDefaultSize.height() < mMinimumSize.height())
        mDefaultSize.setHeight(mMinimumSize.height());
    // Passes the kind already decided instead of frameMode, so the flags agree with mNativeFrame.
    setWindowFlags(ComputeWindowFlags(extraFlags, mNativeFrame ? 1 : 0));
    // The page asks: under the window manager's title bar it draws no second one.
    setProperty(kFrameKindProperty, mNativeFrame ? QStringLiteral("native") : QStringLiteral("skinned"));
}

BrowserFrame::~BrowserFrame() { delete mShape; }

void BrowserFrame::Resize(int width, int height) {
    // Raises a request that is too small instead of refusing it; there is no upper limit.
    width = std::max(width, mMinimumSize.width());
    height = std::max(height, mMinimumSize.height());
    resize(width, height);
    if (mNativeFrame || !mShape) return;
    // The mask has a fixed size, so it is built anew for every new size; an old one would cut off
    // the part the window has grown by.
    mShape->BuildShape(width, height);
    setMask(QRegion(QBitmap::fromImage(*mShape->GetShapeImage(), Qt::MonoOnly)));
    update();
}

void BrowserFrame::Move(int x, int y) {
    QRect ref;
    if (gScreenCount > 1) {
        // The screen is the one the window is on now, not the one the new position falls on.
        // Without a screen the window moves with no snapping.
        const int screen = gScreens->ScreenNumber(this);
        if (screen < 0) {
            move(x, y);
            return;
        }
        ref = gScreens->ScreenGeometry(screen);
    } else {
        // A single screen uses the available area, without panels, as taken when the first frame
        // was built; several screens use the full geometry.
        ref = gDesktopRect;
    }
    const int w = width(), h = height();
    const QSize t = gStickyTolerance;
    int nx = x, ny = y;
    // QRect::right() is the last pixel inside, hence the + 1. On a screen 1920 wide right() is
    // 1919: a 400 wide window asked to 1515 ends at 1915, 4 away and under the tolerance of 10, so
    // it goes to 1520 and fills 1520 to 1919.
    if (std::abs(ref.right() - (x + w)) < t.width()) nx = ref.right() - w + 1;
    if (std::abs(ref.bottom() - (y + h)) < t.height()) ny = ref.bottom() - h + 1;
    // Tested after the right and bottom edges, so left and top win when a window is close to both,
    // as one about the size of the screen is.
    if (std::abs(x - ref.left()) < t.width()) nx = ref.left();
    if (std::abs(y - ref.top()) < t.height()) ny = ref.top();
    move(nx, ny);
}

bool BrowserFrame::event(QEvent* e) {
    if (e->type() == QEvent::WindowActivate || e->type() == QEvent::WindowDeactivate) {
        // The base frame returns null here, so only frames that name a browser window pass
        // activation on; the event goes on to QMainWindow in either case.
        if (BrowserWindowBase* w = GetBrowserWindow()) {
            if (e->type() == QEvent::WindowActivate)
                w->OnWindowActivate(e);
            else
                w->OnWindowDeactivate(e);
        }
    }
    return QMainWindow::event(e);
}
