/*
 * Wraps a QtWebKit view so that network requests can be filtered, script setup hooked per frame,
 * and the host window moved or resized from inside the page. Requests go from the page to its
 * access manager, which consults the filter and either forwards them or answers with a reply that
 * fails on the next event loop turn. Window operations share mMode: 0 is idle, 1 dragging, 2
 * resizing. A Start call records the starting geometry, mouse moves apply it to the targets, and
 * the mouse release returns to idle. Frame lookup by name or path reports a missing frame by
 * throwing.
 */
#include "ui/browser/EmbeddedBrowser.h"

#include "core/app/MyException.h"
#include "core/services/Logger.h"
#include "ui/browser/ResourcePolicy.h"

#include <QCursor>
#include <QMouseEvent>
#include <QTimer>
#include <QWebFrame>
#include <QWebSettings>

namespace {
const LogCode kAppDebug = MakeLogCode(LogLevelDebug, LogChannelApp);
const LogCode kAppWarn = MakeLogCode(LogLevelWarning, LogChannelApp);
}  // namespace

MyNetworkReply::MyNetworkReply(QObject* parent, QNetworkAccessManager::Operation op,
                               const QNetworkRequest& request)
    : QNetworkReply(parent) {
    setOperation(op);
    setRequest(request);
    setUrl(request.url());
}

void MyNetworkReply::SetReplyError(QNetworkReply::NetworkError code, const QString& text) {
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);  // before setError: open clears the text
    setError(code, text);
    // Signals emitted now would reach nobody: the page connects after
    // createRequest returns.
    QTimer::singleShot(0, this, &MyNetworkReply::Finish);
}

// Does nothing once the reply is finished, so the signals go out at most once. The finished flag
// is set first, so slots see a completed reply.
void MyNetworkReply::Finish() {
    if (isFinished()) return;
    setFinished(true);
    emit errorOccurred(error());
    emit finished();
}

// With no filter set, the request passes through untouched. Otherwise the filter gets a modifiable
// copy and answers with a request to send, or null to block it.
QNetworkReply* MyNetAccessMgr::createRequest(Operation op, const QNetworkRequest& request,
                                             QIODevice* outgoingData) {
    ResourceFilter filter = GetResourceFilter();
    if (!filter) return QNetworkAccessManager::createRequest(op, request, outgoingData);
    QNetworkRequest copy(request);
    QNetworkRequest* use = filter(op, &copy, outgoingData);
    if (use) {
        QNetworkReply* reply = QNetworkAccessManager::createRequest(op, *use, outgoingData);
        // The filter may return the copy it was given, which lives on this stack, or another
        // request, which must come from new because it is deleted here. Deleting after the base
        // call is fine, as the reply keeps its own copy of the request.
        if (use != &copy) delete use;
        return reply;
    }
    // The blocked reply carries the caller's original request, not the copy the filter may have
    // changed.
    auto* reply = new MyNetworkReply(this, op, request);
    reply->SetReplyError(QNetworkReply::ContentOperationNotPermittedError, QStringLiteral("blocked"));
    return reply;
}

MyWebPage::MyWebPage(QObject* parent) : QWebPage(parent) {
    // Set in the constructor, so the view already finds this manager when it connects to
    // sslErrors.
    setNetworkAccessManager(new MyNetAccessMgr(this));
    settings()->setAttribute(QWebSettings::LocalContentCanAccessRemoteUrls, true);
}

void MyWebPage::javaScriptConsoleMessage(const QString& message, int lineNumber,
                                         const QString& sourceID) {
    // The page's own text: on one line, whatever it holds.
    Logger::Instance().Log(kAppWarn, "JAVASCRIPT(line %d, source %s): %s\n", lineNumber,
                           LogSafeText(sourceID).c_str(), LogSafeText(message).c_str());
}

EmbeddedBrowser::EmbeddedBrowser(QWidget* parent) : QWebView(parent) {
    setContextMenuPolicy(Qt::PreventContextMenu);
    auto* page = new MyWebPage(this);
    setPage(page);
    connect(page, &QWebPage::frameCreated, this, &EmbeddedBrowser::OnFrameCreated);
    connect(page->networkAccessManager(), &QNetworkAccessManager::sslErrors, this,
            &EmbeddedBrowser::sslErrors);
    setMouseTracking(true);
    // Attaches the main frame directly; frames created later arrive through the frameCreated
    // connection above.
    OnFrameCreated(page->mainFrame());
}

void EmbeddedBrowser::OnFrameJsContextInit(QWebFrame*) {}

void EmbeddedBrowser::OnFrameCreated(QWebFrame* frame) {
    Logger::Instance().Log(kAppDebug, "OnFrameCreated() called with frame = %p\n",
                           static_cast<void*>(frame));
    if (frame)
        connect(frame, &QWebFrame::javaScriptWindowObjectCleared, this,
                &EmbeddedBrowser::SlotOnFrameJsContextInit);
}

// One slot serves all frames, so the frame is recovered from sender(). The signal comes again
// whenever a frame's window object is cleared, as on a new load, so the hook can run many times
// for one frame.
void EmbeddedBrowser::SlotOnFrameJsContextInit() {
    QObject* s = sender();
    Logger::Instance().Log(kAppDebug, "OnFrameJsContextInit() called with sender() = %p\n",
                           static_cast<void*>(s));
    OnFrameJsContextInit(qobject_cast<QWebFrame*>(s));
}

void EmbeddedBrowser::sslErrors(QNetworkReply*, const QList<QSslError>&) {
    // Certificate errors stand: the manager ends such a request with its error.
}

// Returns false if another operation is active or there is no move target. The offset is the
// cursor's position within the window: with the cursor at (130, 110) and the window at (100, 100)
// it is (30, 10), and a move to (150, 115) then puts the window at (120, 105).
bool EmbeddedBrowser::StartDragging() {
    if (mMode != 0) {
        Logger::Instance().Log(kAppWarn,
                               "EmbeddedBrowser::StartDragging: Cannot start dragging, another "
                               "window management operation is in progress");
        return false;
    }
    if (!mMoveTarget) return false;
    mDragOffset = QCursor::pos() - mMoveTarget->GetPosition();
    mMode = 1;
    return true;
}

// An edge value of 0 leaves that axis alone, 1 is the left or top edge, 2 the right or bottom.
// With both 0 there is nothing to resize, so it succeeds without entering mode 2. Otherwise both
// targets are needed, since a left or top edge also moves the window.
bool EmbeddedBrowser::StartResizing(int horizontalEdge, int verticalEdge) {
    if (mMode != 0) {
        Logger::Instance().Log(kAppWarn,
                               "Cannot start resizing, another window management operation is "
                               "active");
        return false;
    }
    if (horizontalEdge == 0 && verticalEdge == 0) {
        mMode = 0;
        return true;
    }
    if (!mMoveTarget || !mResizeTarget) return false;
    mStartSize = mResizeTarget->GetSize();
    mStartMouse = QCursor::pos();
    mDragOffset = mStartMouse - mMoveTarget->GetPosition();
    mHorizontalEdge = horizontalEdge;
    mVerticalEdge = verticalEdge;
    mMode = 2;
    return true;
}

// Works from the starting size and mouse position, not the previous step, so rounding or skipped
// events do not add up. Both targets must be set; the caller checks this.
void EmbeddedBrowser::UpdateResize(const QPoint& m) {
    QPoint pos = mMoveTarget->GetPosition();
    QSize size = mResizeTarget->GetSize();
    bool moved = false;
    // Dragging the left edge changes width and position together so the right edge stays put. A
    // window at x = 100, 320 wide, grabbed at 103 and dragged to 93 becomes 330 wide at x = 90,
    // and its right side stays at 420.
    if (mHorizontalEdge == 1) {
        size.setWidth(mStartSize.width() + (mStartMouse.x() - m.x()));
        pos.setX(m.x() - mDragOffset.x());
        moved = true;
    } else if (mHorizontalEdge == 2) {
        size.setWidth(mStartSize.width() + (m.x() - mStartMouse.x()));
    }
    if (mVerticalEdge == 1) {
        size.setHeight(mStartSize.height() + (mStartMouse.y() - m.y()));
        pos.setY(m.y() - mDragOffset.y());
        moved = true;
    } else if (mVerticalEdge == 2) {
        size.setHeight(mStartSize.height() + (m.y() - mStartMouse.y()));
    }
    if (moved) mMoveTarget->Move(pos.x(), pos.y());
    mResizeTarget->Resize(size.width(), size.height());
}

// While an operation runs, moves are consumed here and the page does not see them.
void EmbeddedBrowser::mouseMoveEvent(QMouseEvent* event) {
    if (mMode == 1 && mMoveTarget) {
        const QPoint m = event->globalPos();
        mMoveTarget->Move(m.x() - mDragOffset.x(), m.y() - mDragOffset.y());
        event->accept();
        return;
    }
    if (mMode == 2 && mMoveTarget && mResizeTarget) {
        UpdateResize(event->globalPos());
        event->accept();
        return;
    }
    QWebView::mouseMoveEvent(event);
}

void EmbeddedBrowser::mouseReleaseEvent(QMouseEvent* event) {
    // The page gets the release first, whatever the mode.
    QWebView::mouseReleaseEvent(event);
    if (mMode == 1) {
        // Back to idle before the callback, so the target may start a new operation from it.
        mMode = 0;
        if (mMoveTarget) mMoveTarget->OnMoveFinished();
    } else if (mMode == 2) {
        mMode = 0;
        if (mResizeTarget) mResizeTarget->OnResizeFinished();
    }
}

// Looks at direct children only and returns the first match. It throws rather than returning null,
// so callers can use the result unchecked.
QWebFrame* EmbeddedBrowser::GetChildFrameByName(const QString& name, QWebFrame* parent) {
    if (!parent)
        throw MyException(QString::asprintf("%s: specified frame is NULL", "GetChildFrameByName"));
    for (QWebFrame* child : parent->childFrames())
        if (child->frameName() == name) return child;
    // QString::asprintf reads %ls as UTF-16, so the cast only changes the pointer's type.
    throw MyException(QString::asprintf("%s: Frame '%ls' not found", "GetChildFrameByName",
                                        reinterpret_cast<const wchar_t*>(name.utf16())));
}

// Walks down from start, or from the main frame if start is null. "a/b" finds child a, then b
// within it; an empty path or "/" gives the starting frame. A missing page or frame name throws,
// but a missing main frame returns null, so callers must allow for both.
QWebFrame* EmbeddedBrowser::GetFrameByNamePath(const QString& path, QWebFrame* start) {
    if (!start) {
        QWebPage* p = page();
        if (!p)
            throw MyException(
                QString::asprintf("%s: Could not get the page object", "GetFrameByNamePath"));
        start = p->mainFrame();
        if (!start) {
            Logger::Instance().Log(kAppWarn, "%s: Main frame is NULL, returning NULL",
                                   "GetFrameByNamePath");
            return nullptr;
        }
    }
    if (path.isEmpty() || path == QLatin1String("/")) return start;
    const QStringList parts = path.split('/', Qt::SkipEmptyParts);
    if (parts.size() <= 1) return GetChildFrameByName(path, start);
    QWebFrame* frame = start;
    for (const QString& part : parts) frame = GetChildFrameByName(part, frame);
    return frame;
}
