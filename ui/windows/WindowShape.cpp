/*
 * Turns four corner images into the one-bit mask of a window of a given size. The constructor
 * loads the images, derives the minimum size, fills in margins passed as negative and builds the
 * first mask, in that order, because each step relies on the one before. Later sizes need only
 * BuildShape, which reuses the stored images, minimum and margins. The object owns the mask, so a
 * pointer from GetShapeImage is good only until the next BuildShape or the destructor.
 */
#include "ui/windows/WindowShape.h"

#include "core/app/MyException.h"
#include "core/services/Logger.h"

#include <algorithm>

namespace {

const LogCode kAppDebug = MakeLogCode(LogLevelDebug, LogChannelApp);
const LogCode kAppWarn = MakeLogCode(LogLevelWarning, LogChannelApp);

// Fully transparent black is the only unset value.
bool IsSet(const QImage& img, int x, int y) { return img.pixel(x, y) != 0; }

// Unset pixels from the start of a row (or from its end when fromEnd).
int CountRow(const QImage& img, int y, bool fromEnd) {
    const int w = img.width();
    for (int i = 0; i < w; ++i) {
        const int x = fromEnd ? w - 1 - i : i;
        if (IsSet(img, x, y)) return i;
    }
    // A row with nothing set counts as unset over its full width. Otherwise the result is the
    // distance to the first set pixel: with 6 pixels of which the first 2 are unset, 2 from the
    // start.
    return w;
}

int CountColumn(const QImage& img, int x, bool fromEnd) {
    const int h = img.height();
    for (int i = 0; i < h; ++i) {
        const int y = fromEnd ? h - 1 - i : i;
        if (IsSet(img, x, y)) return i;
    }
    return h;
}

// The format must take two ints, a then b. The -1 for a mismatch cannot be confused with a count,
// which is never negative.
int Agree(int a, int b, const char* fmt) {
    if (a != b) {
        Logger::Instance().Log(kAppWarn, fmt, a, b);
        return -1;
    }
    return a;
}

}  // namespace

WindowShape::WindowShape(QSize size, const QString& topLeft, const QString& topRight,
                         const QString& bottomRight, const QString& bottomLeft, int left, int top,
                         int right, int bottom)
    : mLeft(left), mTop(top), mRight(right), mBottom(bottom) {
    mTopLeft.load(topLeft);
    mTopRight.load(topRight);
    mBottomRight.load(bottomRight);
    mBottomLeft.load(bottomLeft);
    CalculateMisize();
    AutodetectMargins();
    BuildShape(size.width(), size.height());
}

WindowShape::~WindowShape() { delete mMask; }

// A failed load shows up only here, as a null image. The two corners sharing an edge must fit side
// by side: top widths 10 and 12 with bottom widths 8 and 16 give max(22, 24) = 24.
void WindowShape::CalculateMisize() {
    if (mTopLeft.isNull() || mTopRight.isNull() || mBottomRight.isNull() || mBottomLeft.isNull())
        throw MyException("CalculateMisize: Not all bitmaps are laoded successfully");
    mMinimumSize = QSize(std::max(mTopLeft.width() + mTopRight.width(),
                                  mBottomRight.width() + mBottomLeft.width()),
                         std::max(mTopLeft.height() + mBottomLeft.height(),
                                  mTopRight.height() + mBottomRight.height()));
}

// Compares the rows where the two left images face each other, the last of the upper and the first
// of the lower, since the straight left edge runs between them. The other three sides work alike.
int WindowShape::DetectLeft() {
    return Agree(CountRow(mTopLeft, mTopLeft.height() - 1, false), CountRow(mBottomLeft, 0, false),
                 "AutodetectLeftMargin: Margins of left images do not match (%d != %d)");
}
int WindowShape::DetectRight() {
    return Agree(CountRow(mTopRight, mTopRight.height() - 1, true),
                 CountRow(mBottomRight, 0, true),
                 "AutodetectRightMargin: Margins of right images do not match (%d != %d)");
}
int WindowShape::DetectTop() {
    return Agree(CountColumn(mTopLeft, mTopLeft.width() - 1, false),
                 CountColumn(mTopRight, 0, false),
                 "AutodetectTopMargin: Margins of top images do not match (%d != %d)");
}
int WindowShape::DetectBottom() {
    return Agree(CountColumn(mBottomLeft, mBottomLeft.width() - 1, true),
                 CountColumn(mBottomRight, 0, true),
                 "AutodetectBottomMargin: Margins of bottom images do not match (%d != %d)");
}

void WindowShape::AutodetectMargins() {
    struct Side {
        int* margin;
        int (WindowShape::*detect)();
        const char* text;
    } sides[] = {
        {&mLeft, &WindowShape::DetectLeft, "WindowShape: Autodetected left margin: %d"},
        {&mRight, &WindowShape::DetectRight, "WindowShape: Autodetected right margin: %d"},
        {&mTop, &WindowShape::DetectTop, "WindowShape: Autodetected top margin: %d"},
        {&mBottom, &WindowShape::DetectBottom, "WindowShape: Autodetected bottom margin: %d"},
    };
    for (Side& s : sides) {
        // A margin given by the caller, zero included, is kept. Detected ones end up at zero or
        // more, so a second call changes nothing.
        if (*s.margin >= 0) continue;
        const int m = (this->*s.detect)();
        Logger::Instance().Log(kAppDebug, s.text, m);
        *s.margin = m < 0 ? 0 : m;
    }
}

// The mask is set bit by bit rather than painted: on a mono image Qt's
// painter maps colours, not coverage, and light skin pixels would become
// holes. Inside each corner's square the corner image decides (so rounded
// corners are cut even with zero margins); elsewhere the inner rectangle.
void WindowShape::BuildShape(int w, int h) {
    delete mMask;
    // Cleared before the size checks, so that a throw leaves a null mask and not a dangling
    // pointer for the destructor to delete again.
    mMask = nullptr;
    if (w < mMinimumSize.width()) {
        // With a minimum of 24, -1 becomes 24, 23 throws and 30 is used as it is.
        if (w != -1)
            throw MyException(
                "Requested window width is less than the minimal allowed by the images provided");
        w = mMinimumSize.width();
    }
    if (h < mMinimumSize.height()) {
        if (h != -1)
            throw MyException(
                "Requested window height is less than the minimal allowed by the images provided");
        h = mMinimumSize.height();
    }
    auto* img = new QImage(w, h, QImage::Format_MonoLSB);
    img->setColorTable({0xffffffffu, 0xff000000u});  // index 1 (black) is set for QBitmap
    img->fill(0);
    // Exclusive ends: a width of 100 with margins 3 left and 5 right sets columns 3 to 94.
    const int x1 = std::min(w, w - mRight), y1 = std::min(h, h - mBottom);
    for (int y = std::max(0, mTop); y < y1; ++y)
        for (int x = std::max(0, mLeft); x < x1; ++x) img->setPixel(x, y, 1);
    auto corner = [&](const QImage& c, int ox, int oy) {
        for (int y = 0; y < c.height(); ++y)
            for (int x = 0; x < c.width(); ++x) {
                const int px = ox + x, py = oy + y;
                if (px < 0 || py < 0 || px >= w || py >= h) continue;
                // Zeros are written too, which clears bits the inner rectangle has set. Where
                // corners overlap, the one drawn later wins.
                img->setPixel(px, py, IsSet(c, x, y) ? 1 : 0);
            }
    };
    corner(mTopLeft, 0, 0);
    corner(mTopRight, w - mTopRight.width(), 0);
    corner(mBottomRight, w - mBottomRight.width(), h - mBottomRight.height());
    corner(mBottomLeft, 0, h - mBottomLeft.height());
    mMask = img;
}
