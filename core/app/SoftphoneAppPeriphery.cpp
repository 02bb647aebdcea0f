// The application's periphery: the logged-in user's databases and the
// hardware phone adapter, wired into log-in, log-out, start-up and shut-down.
#include "core/app/SoftphoneApp.h"

#include "core/app/MessageBox.h"
#include "core/calls/CallHandler.h"
#include "core/services/Logger.h"

#include <QCoreApplication>
#include <QTimer>

void SoftphoneApp::StartupPeriphery() {
    // A connection that cannot be closed is shown and ends the program; the
    // shut-down runs from the event loop, never inside the closing code.
    DbUserNotifier notifier;
    notifier.showError = [](const QString& title, const QString& text) {
        QTimer::singleShot(0, [title, text] { ShowCriticalBox(title, text); });
    };
    notifier.runShutDown = [] {
        QTimer::singleShot(0, [] {
            if (gApp) gApp->Shutdown();
            QCoreApplication::quit();
        });
    };
    mDatabases.SetNotifier(notifier);
    LogApp(LogLevelInfo, "Startup: Probing for hardware phone...");
    if (mCallHandler) mCallHandler->SetHardwarePhone(&mHWPhone);
    mHWPhone.SetActions(mMainWindow ? mMainWindow->HWPhoneActions() : nullptr);
    mHWPhone.ProbeAtStartup();
}

void SoftphoneApp::OpenUserDatabases() {
    mDatabases.SetProfileDir(mAppDataDir.canonicalPath());
    mDatabases.SetLoggedIn(true);
}

// Log-out and shut-down go on whatever happens here.
QString SoftphoneApp::CloseUserDatabases() {
    mDatabases.SetLoggedIn(false);
    try {
        mDatabases.CloseDatabases();
    } catch (const std::exception& e) {
        Logger::Instance().Log(MakeLogCode(LogLevelError, LogChannelApp), "Error closing databases: %s", e.what());
        return QString::fromUtf8(e.what());
    }
    return QString();
}

void SoftphoneApp::ShutdownHWPhone() {
    LogApp(LogLevelInfo, "Shutdown: Shutting down hardware phone interface...");
    if (mCallHandler) mCallHandler->SetHardwarePhone(nullptr);
    mHWPhone.Close();
    mHWPhone.SetActions(nullptr);
}

void SoftphoneApp::UploadPhonebookToHWPhone() { mContactlist.UpdatePhonebook(&mHWPhone); }

void SoftphoneApp::UploadOutgoingCallsToHWPhone() { mHWPhone.UploadOutgoingCalls(mOutgoingHistory, mContactlist); }

void SoftphoneApp::UploadIncomingCallsToHWPhone() { mHWPhone.UploadIncomingCalls(mIncomingHistory, mContactlist); }

IAppPageWindow* SoftphoneApp::FindWindow(const QString& name) const {
    for (const auto& entry : mWindows)
        if (entry.first == name) return entry.second;
    return nullptr;
}
