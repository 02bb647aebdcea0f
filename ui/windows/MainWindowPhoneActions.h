// The hardware phone's keys as the main window carries them out.
#pragma once

#include "core/calls/HWPhoneInterface.h"
#include "ui/windows/MainWindow.h"

// Forwards each request straight to the MainWindow given at construction and hands its bool
// answer, where there is one, back unchanged. Status texts go out under StatusGeneral. The window
// is not owned here: the pointer must be non-null and outlive the calls.
class MainWindowPhoneActions : public IHWPhoneActions {
public:
    explicit MainWindowPhoneActions(MainWindow* window) : mWindow(window) {}
    ~MainWindowPhoneActions() override = default;

    void ShowStatusMessage(const QString& text) override {
        mWindow->ShowStatusMessage(text, MainWindow::StatusGeneral);
    }
    bool DialPhonebookEntry(const QString& entry) override { return mWindow->DialPhonebookEntry(entry); }
    bool Dial(const QString& number, const QString& name) override { return mWindow->Dial(number, name); }
    bool Hangup() override { return mWindow->Hangup(); }
    bool SendDtmf(const QString& digits) override { return mWindow->SendDtmf(digits); }

private:
    MainWindow* mWindow;
};
