// The real application object in this process: a temporary program folder
// and profile (XDG_CONFIG_HOME), the engine on a silent audio driver, message
// boxes and page calls recorded, the scripted IAX2 peer on loopback.
#pragma once

#include "core/app/MessageBox.h"
#include "core/app/SoftphoneApp.h"
#include "core/calls/CallHandler.h"
#include "engine/audio/voip_audio_driver.h"
#include "engine/client/voip_audio_seam.h"
#include "tests/engine/iax2/peer_harness.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QSettings>
#include <QThread>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace apptest {

struct Box {
    QString title, text;
};
inline std::vector<Box>& Boxes() {
    static std::vector<Box> boxes;
    return boxes;
}
inline void RecordBox(const QString& title, const QString& text) { Boxes().push_back({title, text}); }

// The main window as a recorder of everything the application tells it.
class RecordingMainWindow : public IAppMainWindow, public ICallEventHandler {
public:
    std::vector<std::string> scripts;    // page script run in the main frame
    std::vector<std::string> errors;     // "function(code,backend,message)"
    std::vector<std::string> status;     // status line texts
    std::vector<std::string> audio;      // sound device problems told
    std::vector<std::string> notPlaced;  // why a dial placed no call
    std::vector<std::string> callEvents; // "What:remote:remoteName"
    std::vector<CallDescriptor> lastCall;
    int netstats = 0;
    int ticks = 0;
    int dialsStopped = 0;  // dials stopped while they waited for the server's address
    QWidget frame;

    int NotificationFlags() const override { return 1; }
    bool HasMainFrame() const override { return true; }
    void ExecuteJsInMainFrame(const QString& script) override { scripts.push_back(script.toStdString()); }
    void CallOfflineErrorFunction(const QString& function, int code, int backendCode,
                                  const QByteArray& message) override {
        errors.push_back(function.toStdString() + "(" + std::to_string(code) + "," + std::to_string(backendCode) +
                         "," + message.toStdString() + ")");
    }
    ICallEventHandler* CallEventHandler() override { return this; }
    bool OnNetstat(const voip_event_kind_netstat*) override { return ++netstats > 0; }
    bool OnUserChanged() override { return true; }
    void OnAppTimerTick() override { ++ticks; }
    void InitReinitJabberClient() override {}
    void ShowStatusMessage(const QString& text, int) override { status.push_back(text.toStdString()); }
    void OnAudioProblem(const QString& text) override { audio.push_back(text.toStdString()); }
    void OnDialNotPlaced(const QString& text) override { notPlaced.push_back(text.toStdString()); }
    void OnPendingDialStopped() override { ++dialsStopped; }
    QWidget* Frame() override { return &frame; }

    void Note(const char* what, CallDescriptor* c) {
        callEvents.push_back(std::string(what) + ":" + c->remote.toStdString() + ":" + c->remoteName.toStdString());
        lastCall = {*c};
    }
    void OnRingOut(CallDescriptor* c) override { Note("RingOut", c); }
    void OnRingIn(CallDescriptor* c) override { Note("RingIn", c); }
    void OnCallAnswered(CallDescriptor* c) override { Note("Answered", c); }
    void OnCallDisconnected(CallDescriptor* c) override { Note("Disconnected", c); }
    void OnNewCall(CallDescriptor* c) override { Note("New", c); }
    void OnBusy(CallDescriptor* c) override { Note("Busy", c); }
};

inline RecordingMainWindow*& Window() {
    static RecordingMainWindow* w = nullptr;
    return w;
}
inline IAppMainWindow* MakeWindow(SoftphoneApp*) { return Window() = new RecordingMainWindow; }

// The file driver without a file: a silent sink at any rate.
inline int SilentDriver(voip_audio_driver_ops* d, int, int) { return voip_audio_file_init(d, 8000); }

class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        prog_ = dir_.path() + "/prog";
        config_ = dir_.path() + "/config";
        mkdir(prog_.c_str(), 0700);
        setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
        setenv("HOME", dir_.path().c_str(), 1);
        setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
        zvtest::WriteFile(prog_ + "/appBoot.conf", "[General]\nIsPortableInstall=false\n");
        voip_audio_driver_maker_set(&SilentDriver);
        SetCriticalBoxPresenter(&RecordBox);
        SoftphoneApp::SetProgramDir(QString::fromStdString(prog_));
        SoftphoneApp::SetWebInterfacePort(0);  // tests run side by side
        SoftphoneApp::SetMainWindowFactory(&MakeWindow);
        Boxes().clear();
        Window() = nullptr;
    }
    void TearDown() override {
        if (app_) {
            app_->Shutdown();
            gApp = nullptr;
            app_.reset();
        }
        Window() = nullptr;
    }

    std::string StorePath() const { return config_ + "/Zorvelin/Zorvelin.conf"; }
    std::string ProfileDir() const { return config_ + "/Zorvelin/Zorvelin"; }
    std::string LogText() const { return zvtest::ReadFile(ProfileDir() + "/Zorvelin.log"); }
    // How often the log holds this text.
    size_t LogCount(const std::string& part) const {
        const std::string log = LogText();
        size_t n = 0;
        for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
        return n;
    }
    // Values of the main store before the application starts.
    void Set(const char* key, const QVariant& value) {
        QSettings s(QString::fromStdString(StorePath()), QSettings::IniFormat);
        s.setValue(QLatin1String(key), value);
    }

    // Builds and initialises the application; runs its start-up event.
    bool StartApp() {
        MakeApp();
        const bool ok = app_->Init();
        if (ok) Pump(50);
        return ok;
    }
    // Initialises the application and runs its real event loop until it ends:
    // the loop's exit code, or -1 when initialisation failed.
    int StartAppAndRunEventLoop() {
        MakeApp();
        return app_->Init() ? app_->RunEventLoop() : -1;
    }
    void MakeApp() {
        static int argc = 1;
        static char name[] = "zorvelin";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<SoftphoneApp>(argc, argv);
        gApp = app_.get();
    }
    void Pump(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(2);
        }
    }
    bool PumpUntil(const std::function<bool()>& done, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (done()) return true;
            QThread::msleep(2);
        }
        return done();
    }

    // Registered with the IAX2 server; a loaded machine can take a while.
    bool WaitForIaxOnline() { return PumpUntil([&] { return app_->IsIaxOnline(); }, 15000); }

    // lifeS: the peer's whole run, after which it ends whatever its scenario waits for.
    std::unique_ptr<iaxpeer::Peer> StartPeer(const std::string& scenario, const std::vector<std::string>& opts,
                                             int clientPort = 0, int lifeS = 40) {
        auto p = std::make_unique<iaxpeer::Peer>(dir_.file("peer" + std::to_string(++peers_) + ".log"));
        std::string err;
        if (!p->Launch(scenario, opts, clientPort, false, lifeS, &err)) {
            ADD_FAILURE() << "peer did not start: " << err;
            return nullptr;
        }
        return p;
    }
    std::unique_ptr<iaxpeer::Peer> StartScript(const std::string& json) {
        const std::string path = dir_.file("script" + std::to_string(++peers_) + ".json");
        zvtest::WriteFile(path, json);
        return StartPeer("@" + path, {});
    }
    // Waits for the peer to end (pumping the application); its end record is ok.
    void ExpectPeerOk(iaxpeer::Peer& peer, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (peer.Running() && std::chrono::steady_clock::now() < end) Pump(20);
        EXPECT_TRUE(peer.End()["ok"].truthy()) << peer.Dump();
    }
    // The account logs in to the peer with the password held in memory only.
    void UsePeer(const iaxpeer::Peer& peer) {
        Set("/Servers/CallServer", QString::fromStdString(peer.hostport()));
        Set("/Prefs/PasswordStoringEnabled", 0);
    }

    zvtest::TempDir dir_;
    std::string prog_, config_;
    std::unique_ptr<SoftphoneApp> app_;
    int peers_ = 0;
};

}  // namespace apptest
