// What the application object needs of its windows. The browser windows and
// the main window controller implement these; until they exist, the
// application runs with a plain placeholder main window.
#pragma once

#include <QString>
#include <QWidget>

class ICallEventHandler;
class IHWPhoneActions;
class QWidget;
struct voip_event_kind_netstat;

// A page window of the window list.
class IAppPageWindow {
public:
    virtual ~IAppPageWindow() = default;
    // Bit value 1: the page wants the online-state notifications.
    virtual int NotificationFlags() const = 0;
    virtual bool HasMainFrame() const = 0;
    // Runs script in the page's main frame; the result is not used.
    virtual void ExecuteJsInMainFrame(const QString& script) = 0;
    // Calls function(code, backendCode, message) in the page's main frame.
    virtual void CallOfflineErrorFunction(const QString& function, int code, int backendCode,
                                          const QByteArray& message) = 0;
};

// The main window controller as the application object sees it.
class IAppMainWindow : public IAppPageWindow {
public:
    // Null when the main window takes no call events.
    virtual ICallEventHandler* CallEventHandler() = 0;
    virtual bool OnNetstat(const voip_event_kind_netstat* netstat) = 0;
    virtual bool OnUserChanged() = 0;
    virtual void OnAppTimerTick() = 0;
    virtual void InitReinitJabberClient() = 0;
    // The status line; bits as the main page's display bits.
    virtual void ShowStatusMessage(const QString& text, int displayBits) = 0;
    // The sound device of the call could not be opened or stopped working;
    // the text is for the user.
    virtual void OnAudioProblem(const QString& /*text*/) {}
    // A dial placed no call; the sentence says why, for the user.
    virtual void OnDialNotPlaced(const QString& /*sentence*/) {}
    // A dial that waited for the call server's address was stopped (a
    // hang-up, a log-out, the end): no call was placed.
    virtual void OnPendingDialStopped() {}
    // The frame that holds the main window (shown, raised, activated).
    virtual QWidget* Frame() = 0;
    // The application shown (restored from minimised, activated) or hidden
    // as the frame's own rule has it, and whether it is on screen now.
    virtual void ShowApp() {
        if (QWidget* f = Frame()) f->show();
    }
    virtual void HideApp() {
        if (QWidget* f = Frame()) f->hide();
    }
    virtual bool IsAppVisible() {
        QWidget* f = Frame();
        return f && f->isVisible() && !f->isMinimized();
    }
    // Start-up: loads the main page, places and shows the frame and waits
    // for the page (a negative time: no limit); false when it did not load.
    virtual bool LoadMainPage(const QString& /*url*/, int /*timeoutMs*/) { return true; }
    // Start-up has reached the main page: the contact list hand-over.
    virtual void OnMainWindowStarted() {}
    // The account's name or data changed during its log-in (a server took
    // it as the last account, in its own spelling): the page reads them again.
    virtual void ReloadAccount() {}
    // Log-out and shut-down: the chat client goes (a connect in flight is
    // stopped first).
    virtual void DeleteJabberClient() {}
    // Shut-down: saves the window's place and hides it.
    virtual void OnShutdown() {}
    // Call control as the page has it (an empty user: the account's).
    virtual bool Dial(const QString& /*number*/, const QString& /*name*/, const QString& /*user*/,
                      const QString& /*password*/) { return false; }
    virtual bool Hangup() { return false; }
    virtual bool SendDtmf(const QString& /*digits*/) { return false; }
    // Runs script in the main page and gives its result as text (empty when
    // there is none).
    virtual QString EvaluateJsInMainFrame(const QString& /*script*/) { return QString(); }
    // What the hardware phone's keys do; null when nothing can be dialled.
    virtual IHWPhoneActions* HWPhoneActions() { return nullptr; }
};
