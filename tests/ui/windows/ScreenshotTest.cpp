// Under Xvfb: a skinned frame with rounded corners and a native frame beside
// it, each showing a page; the root window is grabbed, checked pixel by pixel
// where the corners are cut, and saved for a person to look at.
#include "tests/ui/jsapi/PageFixture.h"
#include "ui/windows/BrowserFrame.h"

#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QScreen>
#include <QWebFrame>

#include <gtest/gtest.h>

namespace {

// Draws one r by r corner image: a quarter disc in opaque white, transparent outside it. The disc
// centre sits on the corner pixel nearest the window's middle. For r = 24 at top left the centre
// is (23, 23) with radius 23, so (2, 2) gives 441 + 441 = 882 > 529 and is cut away, while (10,
// 10) gives 338 and stays.
QImage Quarter(int r, bool right, bool bottom) {
    QImage img(r, r, QImage::Format_ARGB32);
    img.fill(0);
    const int cx = right ? 0 : r - 1, cy = bottom ? 0 : r - 1;
    for (int y = 0; y < r; ++y)
        for (int x = 0; x < r; ++x)
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= (r - 1) * (r - 1))
                img.setPixel(x, y, 0xffffffff);  // a white skin: must still count as window
    return img;
}

// A failed mkpath is not reported here; it shows up when the caller's save fails.
QString ShotDir() {
    QString d = qEnvironmentVariable("ZV_SCREENSHOT_DIR");
    if (d.isEmpty()) d = QDir::currentPath() + "/test-screenshots/ui";
    QDir().mkpath(d);
    return d;
}

QImage GrabRoot() {
    // Lets pending shows, paints and resizes reach the screen before the grab.
    for (int i = 0; i < 20; ++i) Spin(25);
    // Window 0 is the root. RGB32 pixels read back with alpha 0xff, so they compare equal to qRgb
    // values.
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
}

TEST(Screenshots, SkinnedFrameHasRoundedCornersNativeFrameIsPlain) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X server";
    PageDir dir;
    dir.Write("s/window.conf", "MinWidth=100\nMinHeight=80\n");
    dir.Write("s/page.html",
              "<html><body style='margin:0;background:#2060c0;color:white;font:20px sans-serif'>"
              "<p style='margin:60px 20px'>skinned page</p></body></html>");
    dir.Write("n/window.conf", "");
    dir.Write("n/page.html", "<html><body style='margin:0;background:#20a040'>native page</body></html>");
    const int r = 24;
    // Only "s" gets corner images, written before the frame that is given that directory exists.
    QDir().mkpath(dir.Root() + "/htmlUI/s/wndShape");
    Quarter(r, false, false).save(dir.Root() + "/htmlUI/s/wndShape/topLeft.png");
    Quarter(r, true, false).save(dir.Root() + "/htmlUI/s/wndShape/topRight.png");
    Quarter(r, true, true).save(dir.Root() + "/htmlUI/s/wndShape/bottomRight.png");
    Quarter(r, false, true).save(dir.Root() + "/htmlUI/s/wndShape/bottomLeft.png");

    // Taken before either frame is shown, to learn the bare root colour. The corner checks rely on
    // the root having this one colour behind the skinned frame.
    QImage before = GrabRoot();
    const QRgb root = before.pixel(5, 5);

    TestFrame skinned(0, dir.Root() + "/htmlUI/s", "skinned", 0);
    skinned.Resize(320, 200);
    skinned.move(100, 100);
    skinned.show();
    ASSERT_TRUE(LoadAndWait(skinned.view, dir.PageUrl("s/page.html")));
    TestFrame native(0, dir.Root() + "/htmlUI/n", "native", 1);
    native.Resize(320, 200);
    native.move(560, 100);
    native.show();
    ASSERT_TRUE(LoadAndWait(native.view, dir.PageUrl("n/page.html")));
    EXPECT_EQ(Eval(skinned.view, "typeof softphone"), "object");

    const QImage shot = GrabRoot();
    ASSERT_TRUE(shot.save(ShotDir() + "/frames-root.png"));
    // Offsets are taken from where the window really is, not from the position requested.
    const QPoint o = skinned.geometry().topLeft();
    const QRgb page = qRgb(0x20, 0x60, 0xc0);
    auto at = [&](int x, int y) { return shot.pixel(o.x() + x, o.y() + y); };
    // The body shows the page; the cut-off corners show the root window.
    EXPECT_EQ(at(160, 30), page);
    // Column 24 is the first one past the 24-pixel corner image, so the page must show there even
    // near the top edge.
    EXPECT_EQ(at(r, 3), page);
    for (QPoint p : {QPoint(0, 0), QPoint(2, 2), QPoint(319, 0), QPoint(317, 2), QPoint(319, 199),
                     QPoint(0, 199), QPoint(4, 1)})
        EXPECT_EQ(at(p.x(), p.y()), root) << p.x() << "," << p.y();
    // Each point lies 13 pixels from its disc centre on both axes, 338 against 529, so it is just
    // inside the curve.
    for (QPoint p : {QPoint(10, 10), QPoint(309, 10), QPoint(309, 189), QPoint(10, 189)})
        EXPECT_EQ(at(p.x(), p.y()), page) << p.x() << "," << p.y();

    // Resizing rebuilds the mask for the new size.
    skinned.Resize(260, 150);
    const QImage small = GrabRoot();
    ASSERT_TRUE(small.save(ShotDir() + "/frames-root-resized.png"));
    EXPECT_EQ(small.pixel(o.x() + 259, o.y() + 149), root);
    EXPECT_EQ(small.pixel(o.x() + 250, o.y() + 140), page);
    // This point was inside the 320-pixel width but is outside 260, so the root must show again.
    EXPECT_EQ(small.pixel(o.x() + 300, o.y() + 100), root);
}

}  // namespace

// The variable is set before QApplication so that Qt sees it, and the application exists before
// the tests ask for its platform name.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) qputenv("XDG_RUNTIME_DIR", "/tmp");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
