// The outline of a skinned window from four corner images: the smallest
// window they allow, the margins of the window body, and a one-bit mask for
// any window size.
#pragma once

#include <QImage>
#include <QSize>
#include <QString>

class WindowShape {
public:
    // size -1 in a dimension means the minimum; a negative margin is detected
    // from the images. Raises MyException when an image does not load.
    WindowShape(QSize size, const QString& topLeft, const QString& topRight,
                const QString& bottomRight, const QString& bottomLeft, int left = -1,
                int top = -1, int right = -1, int bottom = -1);
    virtual ~WindowShape();
    WindowShape(const WindowShape&) = delete;
    WindowShape& operator=(const WindowShape&) = delete;

    // A new mask for w x h: set bits are the window. Raises MyException for a
    // size below the minimum (other than -1).
    void BuildShape(int width, int height);
    QImage* GetShapeImage() const { return mMask; }
    QSize GetMinimumSize() const { return mMinimumSize; }
    int LeftMargin() const { return mLeft; }
    int TopMargin() const { return mTop; }
    int RightMargin() const { return mRight; }
    int BottomMargin() const { return mBottom; }

    void CalculateMisize();
    void AutodetectMargins();

private:
    int DetectLeft();
    int DetectRight();
    int DetectTop();
    int DetectBottom();

    QImage mTopLeft, mTopRight, mBottomRight, mBottomLeft;
    QImage* mMask = nullptr;
    QSize mMinimumSize;
    int mLeft, mTop, mRight, mBottom;
};
