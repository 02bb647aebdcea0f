// The frame of the main window: hosts the main page's controller, restores
// and saves its place, shows and hides the application; closing it only
// hides it. It is also the main window as the application object sees it.
#pragma once

#include "core/app/AppWindows.h"
#include "ui/windows/BrowserFrame.h"

#include <functional>
#include <memory>

class CallHandler;
class MainWindow;
class MainWindowPhoneActions;
class SoftphoneApp;

class MyFrame : public BrowserFrame, public IAppMainWindow {
public:
    explicit MyFrame(QWidget* parent, CallHandler* callHandler);
    ~MyFrame() override;

    BrowserWindowBase* GetBrowserWindow() override;
    MainWindow* Main() const { return mMainWindow; }

    void GuiLoading();
    void SaveGuiState();
    // With a tray, hiding leaves only the tray icon; without one the window
    // is minimised into the task bar. Showing restores and activates it.
    void ShowApp() override;
    void HideApp() override;
    void ToggleAppVisible();
    // Shown and not minimised, however it got there (the title bar, the task
    // bar or these operations).
    bool IsAppVisible() override;
    // The close of the title bar and of the page: with a tray it hides the
    // application, without one it quits in order.
    void CloseApp();

    // IAppMainWindow
    int NotificationFlags() const override;
    bool HasMainFrame() const override;
    void ExecuteJsInMainFrame(const QString& script) override;
    void CallOfflineErrorFunction(const QString& function, int code, int backendCode,
                                  const QByteArray& message) override;
    ICallEventHandler* CallEventHandler() override;
    bool OnNetstat(const voip_event_kind_netstat* netstat) override;
    bool OnUserChanged() override;
    void OnAppTimerTick() override;
    void InitReinitJabberClient() override;
    void DeleteJabberClient() override;
    void ShowStatusMessage(const QString& text, int displayBits) override;
    void OnAudioProblem(const QString& text) override;
    void OnDialNotPlaced(const QString& sentence) override;
    void OnPendingDialStopped() override;
    QWidget* Frame() override { return this; }
    bool LoadMainPage(const QString& url, int timeoutMs) override;
    void OnMainWindowStarted() override;
    void ReloadAccount() override;
    void OnShutdown() override;
    IHWPhoneActions* HWPhoneActions() override;
    bool Dial(const QString& number, const QString& name, const QString& user, const QString& password) override;
    bool Hangup() override;
    bool SendDtmf(const QString& digits) override;
    QString EvaluateJsInMainFrame(const QString& script) override;

    // The factory SoftphoneApp uses: the real main frame and its page.
    static IAppMainWindow* Create(SoftphoneApp* app);

    // Whether the desktop shows tray icons (-1: ask the system), and what a
    // quit does: for tests.
    static void SetSystemTrayForTesting(int available);
    void SetQuitForTesting(std::function<void()> quit) { mQuit = std::move(quit); }

protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    // Brings the window manager's frame inside the area once it is known.
    void KeepFrameInside();

    MainWindow* mMainWindow = nullptr;
    // From the start-up placement until the frame's borders are known.
    bool mPlacing = false;
    QRect mPlacingArea;
    std::unique_ptr<MainWindowPhoneActions> mPhoneActions;
    std::function<void()> mQuit;
};
