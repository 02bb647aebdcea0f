// What a page's view needs of the frame around it to move and resize it.
#pragma once

#include <QPoint>
#include <QSize>

class IMovable {
public:
    virtual QPoint GetPosition() = 0;
    virtual void Move(int x, int y) = 0;
    virtual void OnMoveFinished() = 0;

protected:
    ~IMovable() = default;
};

class IResizable {
public:
    virtual QSize GetSize() = 0;
    virtual void Resize(int width, int height) = 0;
    virtual void OnResizeFinished() = 0;

protected:
    ~IResizable() = default;
};
