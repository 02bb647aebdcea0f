// The web view of every window: its own page and network manager (every
// request passes the resource filter), no context menu, each fresh script
// context of any frame announced to OnFrameJsContextInit, and moving and
// resizing of the window with the mouse on behalf of the page.
#pragma once

#include "ui/browser/WindowInterfaces.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPoint>
#include <QSize>
#include <QSslError>
#include <QWebPage>
#include <QWebView>

class QWebFrame;

// The answer to a refused request: error 202 "blocked", no data; it finishes
// from the event loop so the page never waits for it.
class MyNetworkReply : public QNetworkReply {
    Q_OBJECT
public:
    MyNetworkReply(QObject* parent, QNetworkAccessManager::Operation op,
                   const QNetworkRequest& request);
    void SetReplyError(QNetworkReply::NetworkError code, const QString& text);
    void abort() override {}
    qint64 bytesAvailable() const override { return 0; }

protected:
    qint64 readData(char*, qint64) override { return -1; }

private:
    void Finish();
};

class MyNetAccessMgr : public QNetworkAccessManager {
    Q_OBJECT
public:
    explicit MyNetAccessMgr(QObject* parent) : QNetworkAccessManager(parent) {}

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request,
                                 QIODevice* outgoingData) override;
};

class MyWebPage : public QWebPage {
public:
    explicit MyWebPage(QObject* parent);

protected:
    void javaScriptConsoleMessage(const QString& message, int lineNumber,
                                  const QString& sourceID) override;
};

class EmbeddedBrowser : public QWebView {
    Q_OBJECT
public:
    explicit EmbeddedBrowser(QWidget* parent);

    void SetMovable(IMovable* target) { mMoveTarget = target; }
    void SetResizable(IResizable* target) { mResizeTarget = target; }
    IMovable* GetMovable() const { return mMoveTarget; }
    IResizable* GetResizable() const { return mResizeTarget; }

    bool StartDragging();
    bool StartResizing(int horizontalEdge, int verticalEdge);
    int WindowManagementMode() const { return mMode; }

    // Throw MyException when a frame is missing (see the .cpp).
    static QWebFrame* GetChildFrameByName(const QString& name, QWebFrame* parent);
    QWebFrame* GetFrameByNamePath(const QString& path, QWebFrame* start = nullptr);

protected:
    virtual void OnFrameJsContextInit(QWebFrame* frame);
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

protected slots:
    void OnFrameCreated(QWebFrame* frame);
    void SlotOnFrameJsContextInit();
    void sslErrors(QNetworkReply* reply, const QList<QSslError>& errors);

private:
    void UpdateResize(const QPoint& mouse);

    int mMode = 0;  // 0 none, 1 dragging, 2 resizing
    QPoint mDragOffset;
    QPoint mStartMouse;
    QSize mStartSize;
    int mHorizontalEdge = 0;
    int mVerticalEdge = 0;
    IMovable* mMoveTarget = nullptr;
    IResizable* mResizeTarget = nullptr;
};
