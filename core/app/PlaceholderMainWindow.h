// The main window until the page-based one is built: a plain frame that
// takes no call events and shows the status line in its title.
#pragma once

#include "core/app/AppWindows.h"

#include <QWidget>

class PlaceholderMainWindow : public IAppMainWindow {
public:
    PlaceholderMainWindow();
    int NotificationFlags() const override { return 0; }
    bool HasMainFrame() const override { return false; }
    void ExecuteJsInMainFrame(const QString&) override {}
    void CallOfflineErrorFunction(const QString&, int, int, const QByteArray&) override {}
    ICallEventHandler* CallEventHandler() override { return nullptr; }
    bool OnNetstat(const voip_event_kind_netstat*) override { return true; }
    bool OnUserChanged() override { return true; }
    void OnAppTimerTick() override {}
    void InitReinitJabberClient() override {}
    void ShowStatusMessage(const QString& text, int) override;
    QWidget* Frame() override { return &mFrame; }

private:
    QWidget mFrame;
};
