// Window shapes from corner images, frame configuration, snapping, resizing
// with the minimum, and moving and resizing from the page with the mouse.
#include "tests/ui/jsapi/PageFixture.h"
#include "core/app/MyException.h"
#include "ui/windows/BrowserFrame.h"
#include "ui/windows/WindowShape.h"

#include <QBitmap>
#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QMouseEvent>
#include <QPointer>
#include <QPainter>
#include <QRegion>

#include <gtest/gtest.h>

namespace {

// A w x h corner image: transparent outside a quarter disc of radius r around
// (cx, cy), filled with colour inside.
QImage Corner(int w, int h, QRgb colour, int cx, int cy, int r) {
    QImage img(w, h, QImage::Format_ARGB32);
    // A new QImage holds uninitialised pixels and the loop writes only those inside the disc, so
    // the rest must be cleared to alpha 0 first.
    img.fill(0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) img.setPixel(x, y, colour);
    return img;
}

QImage Solid(int w, int h, QRgb colour) {
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(colour);
    return img;
}

// Holds four corner images in a temporary folder. tmp must stay declared before dir, because dir
// is initialised from tmp.path(). Each Make loads the files as they are at that moment, so a test
// can call Put or delete a file and build another shape from the same object.
struct ShapeDir {
    zvtest::TempDir tmp;
    QString dir = QString::fromStdString(tmp.path());
    void Put(const QImage& tl, const QImage& tr, const QImage& br, const QImage& bl) {
        QDir().mkpath(dir + "/wndShape");
        tl.save(dir + "/wndShape/topLeft.png");
        tr.save(dir + "/wndShape/topRight.png");
        br.save(dir + "/wndShape/bottomRight.png");
        bl.save(dir + "/wndShape/bottomLeft.png");
    }
    // The default of -1 x -1 asks for no particular size, and the shape image then has the minimum
    // size the corners allow.
    std::unique_ptr<WindowShape> Make(QSize size = QSize(-1, -1)) {
        const QString s = dir + "/wndShape/";
        return std::make_unique<WindowShape>(size, s + "topLeft.png", s + "topRight.png",
                                             s + "bottomRight.png", s + "bottomLeft.png");
    }
};

// A region built from a bitmap covers its Qt::color1 pixels, so contains() tells whether a point
// belongs to the window.
QRegion MaskRegion(const QImage& img) { return QRegion(QBitmap::fromImage(img, Qt::MonoOnly)); }

TEST(WindowShape, MinimumSizes) {
    ShapeDir d;
    d.Put(Solid(20, 20, 0xff000000), Solid(20, 20, 0xff000000), Solid(20, 20, 0xff000000), Solid(20, 20, 0xff000000));
    auto s = d.Make();
    EXPECT_EQ(s->GetMinimumSize(), QSize(40, 40));
    EXPECT_EQ(s->GetShapeImage()->size(), QSize(40, 40));
    // Unequal corners show how the minimum is formed. The width is the wider of top 30 + 10 = 40
    // and bottom 20 + 15 = 35, the height the taller of left 10 + 12 = 22 and right 20 + 15 = 35,
    // giving 40 x 35.
    d.Put(Solid(30, 10, 0xffffffff), Solid(10, 20, 0xffffffff), Solid(15, 15, 0xffffffff), Solid(20, 12, 0xffffffff));
    EXPECT_EQ(d.Make()->GetMinimumSize(), QSize(40, 35));
    EXPECT_THROW(d.Make(QSize(39, 35)), MyException);
    try {
        // The width is exactly the minimum and the height one short of 35, so only the height
        // check can fail.
        d.Make(QSize(40, 34));
        ADD_FAILURE() << "a height below the images' minimum was accepted";
    } catch (const MyException& e) {
        EXPECT_STREQ(e.what(), "Requested window height is less than the minimal allowed by the images provided");
    }
    QFile::remove(d.dir + "/wndShape/bottomLeft.png");
    try {
        d.Make();
        ADD_FAILURE();
    } catch (const MyException& e) {
        EXPECT_STREQ(e.what(), "CalculateMisize: Not all bitmaps are laoded successfully");
    }
}

TEST(WindowShape, MarginsDetectedAndDisagreementLogged) {
    ShapeDir d;
    QImage tl = Solid(10, 10, 0xff808080), bl = Solid(10, 10, 0xff808080);
    // Clears four pixels in the two rows where the left images face each other: the bottom row of
    // the top image and the top row of the bottom one. The left margin is the transparent run at
    // the start of those rows.
    for (int x = 0; x < 4; ++x) tl.setPixel(x, 9, 0), bl.setPixel(x, 0, 0);
    d.Put(tl, Solid(10, 10, 0xff808080), Solid(10, 10, 0xff808080), bl);
    EXPECT_EQ(d.Make()->LeftMargin(), 4);
    EXPECT_EQ(d.Make()->RightMargin(), 0);
    // A fifth cleared pixel makes the bottom image measure 5 against 4 in the top one. Neither
    // value is then used: the margin falls back to 0.
    bl.setPixel(4, 0, 0);
    d.Put(tl, Solid(10, 10, 0xff808080), Solid(10, 10, 0xff808080), bl);
    const QString log = OpenTestLog(d.dir);
    EXPECT_EQ(d.Make()->LeftMargin(), 0);
    EXPECT_TRUE(LogText(log).contains("AutodetectLeftMargin: Margins of left images do not match (4 != 5)"));
    // A column with nothing set counts as the image's full height; a wide
    // top-left image is measured on its last column.
    QImage wide(30, 8, QImage::Format_ARGB32);
    wide.fill(0);
    QImage tr(10, 8, QImage::Format_ARGB32);
    tr.fill(0);
    d.Put(wide, tr, Solid(10, 10, 0xff000000), Solid(10, 10, 0xff000000));
    EXPECT_EQ(d.Make()->TopMargin(), 8);
    // Margins given are used as they are.
    const QString s = d.dir + "/wndShape/";
    // The same images measured a top margin of 8 above, so a result of 2 can only come from the
    // argument.
    WindowShape given(QSize(-1, -1), s + "topLeft.png", s + "topRight.png", s + "bottomRight.png",
                      s + "bottomLeft.png", 1, 2, 3, 4);
    EXPECT_EQ(given.TopMargin(), 2);
    EXPECT_EQ(given.BottomMargin(), 4);
}

TEST(WindowShape, MaskFollowsTheCornerPixelsWhateverTheirColour) {
    // Rounded corners of radius 10 in 12 x 12 images, white, black, grey and
    // half-transparent skins: every opaque pixel is window, the outside of
    // each arc is not, and the body is filled.
    ShapeDir d;
    // Each disc is centred on the image corner nearest the middle of the window, so the arc cuts
    // off the outer corner.
    d.Put(Corner(12, 12, 0xffffffff, 11, 11, 11), Corner(12, 12, 0xff000000, 0, 11, 11),
          Corner(12, 12, 0x80ffffff, 0, 0, 11), Corner(12, 12, 0xff808080, 11, 0, 11));
    auto s = d.Make(QSize(100, 60));
    const QRegion r = MaskRegion(*s->GetShapeImage());
    EXPECT_TRUE(r.contains(QPoint(50, 30)));
    // The point (1, 1) is 10 away from the centre (11, 11) on both axes: 100 + 100 = 200 exceeds
    // 11 * 11 = 121, so it lies outside the arc.
    for (QPoint outside : {QPoint(0, 0), QPoint(99, 0), QPoint(99, 59), QPoint(0, 59), QPoint(1, 1)})
        EXPECT_FALSE(r.contains(outside)) << outside.x() << "," << outside.y();
    // The first four points are 3 away from their disc's centre on both axes, 9 + 9 = 18, well
    // inside. The last four lie on the window's edges between the corner images, where the body
    // must reach the border.
    for (QPoint inside : {QPoint(8, 8), QPoint(91, 8), QPoint(91, 51), QPoint(8, 51), QPoint(50, 0),
                          QPoint(0, 30), QPoint(99, 30), QPoint(50, 59)})
        EXPECT_TRUE(r.contains(inside)) << inside.x() << "," << inside.y();
}

class Frames : public ::testing::Test {
protected:
    void SetUp() override {
        // The default width is below the minimum and gets raised to 300, while a default height of
        // 0 is kept as 0.
        dir.Write("f/window.conf", "MinWidth=300\nMinHeight=150\nDefaultWidth=200\nDefaultHeight=0\n");
        dir.Write("f/page.html", "<html><body style='margin:0;background:#2060c0'></body></html>");
        // One top-left corner serves for all four: mirrored sideways, both ways and upside down,
        // it keeps its cut-off part on the outside.
        QImage c = Corner(16, 16, 0xffffffff, 15, 15, 15);
        QDir().mkpath(dir.Root() + "/htmlUI/f/wndShape");
        c.save(dir.Root() + "/htmlUI/f/wndShape/topLeft.png");
        c.mirrored(true, false).save(dir.Root() + "/htmlUI/f/wndShape/topRight.png");
        c.mirrored(true, true).save(dir.Root() + "/htmlUI/f/wndShape/bottomRight.png");
        c.mirrored(false, true).save(dir.Root() + "/htmlUI/f/wndShape/bottomLeft.png");
    }
    PageDir dir;
};

// Stands in for the desktop so that snapping does not depend on the real screens. The frame code
// is given a plain pointer to it, so the object must outlive that use.
class FakeScreens : public IFrameScreens {
public:
    int count = 1, screenOf = 0;
    QRect available{0, 0, 1000, 700};
    QRect second{1000, 0, 800, 600};
    int ScreenCount() override { return count; }
    QRect PrimaryAvailableGeometry() override { return available; }
    int ScreenNumber(QWidget*) override { return screenOf; }
    QRect ScreenGeometry(int s) override { return s == 1 ? second : available; }
};

TEST_F(Frames, ConfigurationAndFlags) {
    TestFrame native(0, dir.Root() + "/htmlUI/f", "n", 1);
    EXPECT_TRUE(native.IsNativeFrame());
    EXPECT_EQ(native.MinimumSize(), QSize(300, 150));
    EXPECT_EQ(native.DefaultSize(), QSize(300, 0));
    EXPECT_TRUE(native.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(native.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(native.minimumSize(), QSize(300, 150));

    // Replaces the whole file, so the minimum sizes go too and the next frame falls back to 1 x 1.
    dir.Write("f/window.conf", "MaximizeButton=false\n");
    TestFrame noMax(0, dir.Root() + "/htmlUI/f", "n", 1);
    EXPECT_FALSE(noMax.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(noMax.MinimumSize(), QSize(1, 1));

    // This switch is shared by all frames, so it is turned back on as soon as the skinned frame
    // has been built.
    BrowserFrame::SetNativeWindowMgrEnabled(false);
    TestFrame skinned(0, dir.Root() + "/htmlUI/f", "s", 2);
    BrowserFrame::SetNativeWindowMgrEnabled(true);
    EXPECT_FALSE(skinned.IsNativeFrame());
    EXPECT_TRUE(skinned.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(skinned.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(skinned.MinimumSize(), QSize(32, 32));  // the corners' minimum
    EXPECT_EQ(BrowserFrame::ComputeWindowFlags(Qt::WindowFlags(), 1),
              Qt::Window | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);

    QFile::remove(dir.Root() + "/htmlUI/f/wndShape/topRight.png");
    EXPECT_THROW(TestFrame(0, dir.Root() + "/htmlUI/f", "s", 0), MyException);
}

TEST_F(Frames, SkinnedResizeKeepsTheMinimumAndItsMask) {
    TestFrame frame(0, dir.Root() + "/htmlUI/f", "s", 0);
    // The configured 300 x 150 applies here, as it is larger than the 32 x 32 the corner images
    // need.
    frame.Resize(10, 10);
    EXPECT_EQ(frame.size(), QSize(300, 150));
    EXPECT_EQ(frame.mask().boundingRect(), QRect(0, 0, 300, 150));
    EXPECT_FALSE(frame.mask().contains(QPoint(0, 0)));
    EXPECT_TRUE(frame.mask().contains(QPoint(150, 75)));
    // The mask has to be rebuilt with each new size; the one for 300 x 150 would clip the larger
    // window.
    frame.Resize(500, 400);
    EXPECT_EQ(frame.mask().boundingRect(), QRect(0, 0, 500, 400));
    EXPECT_FALSE(frame.mask().contains(QPoint(499, 399)));
}

TEST_F(Frames, MoveSnapsToTheScreenEdges) {
    FakeScreens screens;
    BrowserFrame::SetScreensForTesting(&screens);
    dir.Write("f/window.conf", "");
    TestFrame frame(0, dir.Root() + "/htmlUI/f", "n", 1);
    frame.Resize(300, 200);
    // QRect::right() is left + width - 1, here 999, so a 300 wide frame touches the edge at 999 -
    // 299 = 700. The first row starts at 694, ends at 993, and is pulled 6 to the right. The
    // fourth row's bottom is 4 past the edge and is pulled back.
    const int right = screens.available.right(), bottom = screens.available.bottom();
    struct { int x, y, ex, ey; } table[] = {
        {right - 305, 300, right - 299, 300},  // right edges meet
        {9, 300, 0, 300},                      // left snaps
        {10, 300, 10, 300},                    // just outside the tolerance
        {400, bottom - 195, 400, bottom - 199},
        {400, 5, 400, 0},
    };
    for (auto& c : table) {
        frame.Move(c.x, c.y);
        EXPECT_EQ(frame.pos(), QPoint(c.ex, c.ey)) << c.x << "," << c.y;
    }
    // Nearly as wide as the screen: both horizontal tests hold and the left wins.
    frame.Resize(995, 200);
    // The right edge would be at 997, only 2 from 999, and snapping there would give x = 5.
    frame.Move(3, 300);
    EXPECT_EQ(frame.pos().x(), 0);
    frame.Resize(300, 200);
    // The tolerance is shared by all frames too, so it is set back to 10 x 10 below.
    BrowserFrame::SetStickyTolerance(QSize(0, 0));
    frame.Move(3, 4);
    EXPECT_EQ(frame.pos(), QPoint(3, 4));
    BrowserFrame::SetStickyTolerance(QSize(10, 10));

    // Several screens: the frame's own screen, full geometry; off every screen
    // no snapping.
    screens.count = 2;
    BrowserFrame::SetScreensForTesting(&screens);
    TestFrame second(0, dir.Root() + "/htmlUI/f", "n", 1);
    second.Resize(300, 200);
    screens.screenOf = 1;
    second.Move(1005, 50);
    EXPECT_EQ(second.pos(), QPoint(1000, 50));
    screens.screenOf = -1;
    // Both coordinates are within 10 of an edge, so they stay unchanged only because no screen is
    // found.
    second.Move(1005, 3);
    EXPECT_EQ(second.pos(), QPoint(1005, 3));
    BrowserFrame::SetScreensForTesting(nullptr);
}

TEST_F(Frames, PageDragsAndResizesItsWindow) {
    FakeScreens screens;
    BrowserFrame::SetScreensForTesting(&screens);
    dir.Write("f/window.conf", "MinWidth=200\nMinHeight=100\n");
    TestFrame frame(0, dir.Root() + "/htmlUI/f", "d", 0);
    frame.Resize(400, 300);
    frame.move(100, 100);
    frame.show();
    ASSERT_TRUE(LoadAndWait(frame.view, dir.PageUrl("f/page.html")));
    auto moveTo = [&](QPoint global) {
        // The local position is worked out anew for each event, since the window moves under the
        // pointer during the drag.
        QMouseEvent ev(QEvent::MouseMove, frame.view->mapFromGlobal(global), global, Qt::LeftButton,
                       Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(frame.view, &ev);
    };
    auto release = [&](QPoint global) {
        QMouseEvent ev(QEvent::MouseButtonRelease, frame.view->mapFromGlobal(global), global,
                       Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(frame.view, &ev);
    };
    // Dragging is started by script without a mouse event, so the real cursor supplies the
    // starting point. The later events are sent straight to the view and do not move it.
    QCursor::setPos(150, 120);
    if (QCursor::pos() != QPoint(150, 120)) GTEST_SKIP() << "this platform cannot place the cursor";
    EXPECT_EQ(Eval(frame.view, "String(softphone.startDragging())"), "null");
    // The first drag is still running, so a second start is refused and reaches the page as an
    // exception.
    EXPECT_EQ(Eval(frame.view, "try { softphone.startDragging() } catch (e) { e.message }"),
              "JS API: startDragging: Could not start dragging, EmbeddedBrowser::StartDragging returned false");
    // The pointer has gone 100 right and 50 down from (150, 120), and the frame follows from (100,
    // 100) to (200, 150).
    moveTo(QPoint(250, 170));
    EXPECT_EQ(frame.pos(), QPoint(200, 150));
    release(QPoint(250, 170));
    EXPECT_EQ(frame.view->WindowManagementMode(), 0);

    // Left edge dragged 50 to the right: 50 narrower, 50 further right.
    QCursor::setPos(200, 300);
    Eval(frame.view, "softphone.startResizing(1, 0)");
    moveTo(QPoint(250, 300));
    EXPECT_EQ(frame.size(), QSize(350, 300));
    EXPECT_EQ(frame.pos(), QPoint(250, 150));
    // At the minimum width the window still moves.
    moveTo(QPoint(450, 300));
    // The pointer is 250 right of the start, which would leave 400 - 250 = 150, so the width is
    // held at 200. The left edge still follows to 450, which pushes the right edge from 600 to
    // 650.
    EXPECT_EQ(frame.size().width(), 200);
    EXPECT_EQ(frame.pos().x(), 450);
    release(QPoint(450, 300));
    // The frame's top is at 150 and its height is 300, so this places the cursor on the bottom
    // edge.
    QCursor::setPos(450, 450);
    Eval(frame.view, "softphone.startResizing(0, 2)");
    moveTo(QPoint(450, 470));
    EXPECT_EQ(frame.size().height(), 320);
    release(QPoint(450, 470));
    EXPECT_EQ(frame.view->WindowManagementMode(), 0);
    BrowserFrame::SetScreensForTesting(nullptr);
}

TEST_F(Frames, FrameActionsFromThePage) {
    dir.Write("f/window.conf", "");
    // The frame must be on the heap, because WA_DeleteOnClose makes Qt delete it on closing. The
    // QPointer turns null when that happens.
    auto* frame = new TestFrame(0, dir.Root() + "/htmlUI/f", "a", 1);
    QPointer<TestFrame> guard(frame);
    frame->setAttribute(Qt::WA_DeleteOnClose);
    frame->show();
    ASSERT_TRUE(LoadAndWait(frame->view, dir.PageUrl("f/page.html")));
    Eval(frame->view, "softphone.windowMinimize()");
    EXPECT_TRUE(frame->windowState() & Qt::WindowMinimized);
    Eval(frame->view, "softphone.windowClose()");
    // Deferred deletion waits for an event loop, and none is running here, so the pending deletes
    // are delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
    // Frees the frame if closing did not; on a null pointer delete does nothing.
    delete guard.data();
}

}  // namespace
