// The local web interface in the running program: its life (built with the
// application object, started at the end of start-up, stopped first at
// shut-down) and the call control it reaches through the application.
#include "core/app/SoftphoneApp.h"

#include "core/app/VoipEvent.h"
#include "core/services/Logger.h"
#include "core/webif/HTTPServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>

namespace {
uint16_t gWebInterfacePort = 53419;

// Only what a keypad can send; a text with anything else sends nothing
// rather than other digits.
QString DtmfDigits(const QString& text) {
    QString digits;
    for (QChar c : text) {
        const QChar u = c.toUpper();
        if (!((u >= QLatin1Char('0') && u <= QLatin1Char('9')) || u == QLatin1Char('*') || u == QLatin1Char('#') ||
              (u >= QLatin1Char('A') && u <= QLatin1Char('D'))))
            return QString();
        digits += u;
    }
    return digits;
}

// A number from a web page is a number: never a console command of the
// dial field.
bool IsConsoleText(const QString& number) { return number.startsWith(QLatin1String(" %")); }
}  // namespace

void SoftphoneApp::SetWebInterfacePort(uint16_t port) { gWebInterfacePort = port; }

void SoftphoneApp::CreateWebInterface() {
    mHttpServer = new HTTPServerNs::HTTPServer(this, QStringLiteral("127.0.0.1"), gWebInterfacePort);
}

void SoftphoneApp::StartWebInterface() {
    LogApp(LogLevelInfo, "Starting web interface...");
    if (!mHttpServer) CreateWebInterface();
    QSettings* store = OpenSettings();
    mHttpServer->SetAllowedOrigins(HTTPServerNs::ReadAllowedOrigins(*store));
    CloseSettings(store);
    mHttpServer->SetCreditTemplatePath(QDir(mStores.ProgramDir()).filePath(QStringLiteral("webif/credit.tpl")));
    if (mHttpServer->Start()) {
        LogApp(LogLevelInfo, "\tSuccess");
        return;
    }
    LogApp(LogLevelWarning, "\tFailed, web interface will not be available");
    delete mHttpServer;
    mHttpServer = nullptr;
}

void SoftphoneApp::StopWebInterface() {
    if (!mHttpServer) return;
    if (gAppState == 3) LogApp(LogLevelInfo, "Shutdown: Shutting down web interface");
    mHttpServer->Stop();
    delete mHttpServer;
    mHttpServer = nullptr;
}

HTTPServerNs::DialAnswer SoftphoneApp::AnswerDial(const QString& number, const std::function<bool()>& dial) {
    HTTPServerNs::DialAnswer answer;
    if (IsConsoleText(number)) {
        answer.numberAtFault = true;
        answer.reason = QCoreApplication::translate("SoftphoneApp", "The call was not placed: the number begins with "
                                                                    "a blank and a percent sign.");
        return answer;
    }
    // The engine's news first (a call come in, the state of a dial just
    // placed by a request before this one): the dial is judged against the
    // calls as they are.
    QCoreApplication::sendPostedEvents(this, VoipEventType);
    mDialRefusal = HTTPServerNs::DialAnswer();
    answer.taken = mMainWindow && dial();
    if (answer.taken) return answer;
    answer = mDialRefusal;
    if (answer.reason.isEmpty()) answer.reason = QCoreApplication::translate("SoftphoneApp", "The call was not placed.");
    return answer;
}

HTTPServerNs::DialAnswer SoftphoneApp::Dial(const QString& number, const QString& name) {
    return AnswerDial(number, [&] { return mMainWindow->Dial(number, name, QString(), QString()); });
}

HTTPServerNs::DialAnswer SoftphoneApp::DialAsUser(const QString& number, const QString& name, const QString& user,
                                                  const QString& password) {
    return AnswerDial(number, [&] { return mMainWindow->Dial(number, name, user, password); });
}

void SoftphoneApp::Hangup() {
    if (mMainWindow) mMainWindow->Hangup();
}

void SoftphoneApp::SendDtmf(const QString& digits) {
    const QString keys = DtmfDigits(digits);
    if (keys.isEmpty()) {
        LogApp(LogLevelWarning, "HTTPServer: DTMF request without usable digits");
        return;
    }
    if (mMainWindow) mMainWindow->SendDtmf(keys);
}

QString SoftphoneApp::GetUserCredit() {
    return mMainWindow ? mMainWindow->EvaluateJsInMainFrame(QStringLiteral("getUserCredit()")) : QString();
}
