// A chat window: one conversation with one partner, the page
// "htmlUI/chatMsgWindow" in a frame of its own. The first window reads the
// chat page's window.conf and the saved place; later ones open cascaded.
#pragma once

#include "chat/client/JabberClient.h"
#include "core/app/AppWindows.h"
#include "ui/jsapi/BrowserWindowBase.h"
#include "ui/windows/BrowserFrame.h"

#include <QPoint>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVector>

class QSettings;

class IMMsgWindowBrowser : public BrowserWindowBase {
    Q_OBJECT
public:
    static const int kMaxMessageLength = 500;

    IMMsgWindowBrowser(QWidget* parent, IMContact* partner, const QString& userName);

    // Shows one line; lines that come before the page has loaded wait for it.
    void ShowChatMessage(const QString& text, int lineType);
    bool SendMessage(const QString& text);
    // The partner's bare JID (empty once the partner has gone).
    QString PartnerJid() const { return mPartnerJid; }
    IMContact* Partner() const { return mPartner; }
    // The partner is going away: nothing reaches it any more.
    void DetachPartner() { mPartner = nullptr; }

    // "a<b>%  c" as the page receives it: "a%3cb%3e%25%20%20c".
    static QString EscapeChatText(const QString& text);

protected:
    void RegisterAdditionalJsFunctions(std::vector<JsExtraMethod>& methods) override;

private:
    void Deliver(const QString& escaped, int lineType, const QString& time);
    void FlushPending();

    IMContact* mPartner;  // not owned
    QString mUserName;
    QString mPartnerJid;
    struct Line {
        QString text;
        int type;
        QString time;
    };
    QVector<Line> mPending;
};

class IMMsgWindow : public BrowserFrame, public IAppPageWindow, public IChatWindow {
public:
    IMMsgWindow(IMContact* partner, const QString& userName);
    ~IMMsgWindow() override;

    // Loads the page and shows the window. The page loads while the event
    // loop runs on: no nested loop inside the chat client's callbacks.
    void Init();
    void ShowMessage(const QString& text, int lineType) { mBrowser->ShowChatMessage(text, lineType); }
    IMMsgWindowBrowser* Browser() const { return mBrowser; }
    BrowserWindowBase* GetBrowserWindow() override { return mBrowser; }

    void OnMoveFinished() override;
    void OnResizeFinished() override;

    // IChatWindow
    void ShowWindow(int mode) override;
    void AddLine(const QString& text, int lineType) override { ShowMessage(text, lineType); }
    void DetachContact() override;

    // IAppPageWindow
    int NotificationFlags() const override { return mBrowser->GetNotificationFlags(); }
    bool HasMainFrame() const override;
    void ExecuteJsInMainFrame(const QString& script) override { mBrowser->ExecuteJsInMainFrame(script); }
    void CallOfflineErrorFunction(const QString& function, int code, int backendCode,
                                  const QByteArray& message) override;

    // The chat client's window factory.
    static IChatWindow* Create(IMContact* contact, JabberClient* client, const QString& userName);
    // Writes the last place and size of the chat windows; at shut-down.
    static void SaveGeometry(QSettings& store);

    // The chat windows' shared state, for tests.
    struct SharedState {
        bool configRead = false;
        int openCount = 0;
        int cascadeX = -1, cascadeY = -1;
        QSize defaultSize;
        QPoint lastPosition{-1, -1};
        QSize lastSize;
        QPoint cascadePosition{-1, -1};
    };
    static SharedState& State();

protected:
    void closeEvent(QCloseEvent* event) override;
    // Under a native frame the window manager's border resizes the window,
    // and no resize of the page's grips tells of it.
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void PlaceCascaded();
    QRect ScreenArea() const;

    IMMsgWindowBrowser* mBrowser;
    // The last size before the latest resize: a window manager may resize a
    // window it maximises before it says so.
    QSize mSizeBeforeResize;
};
