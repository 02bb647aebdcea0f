#include "core/app/MyQtApp.h"

#include "core/app/MessageBox.h"
#include "core/app/MyException.h"
#include "core/services/Logger.h"

namespace {
QString Tr(const char* text) { return QCoreApplication::translate("QtSingleApplication", text); }
const char kErrorTitle[] = "Zorvelin Zurareviv Error";
}  // namespace

bool MyQtApp::notify(QObject* receiver, QEvent* event) {
    Logger& log = Logger::Instance();
    try {
        return QApplication::notify(receiver, event);
    } catch (const DerivedException<MyException>& e) {
        log.Log(MakeLogCode(LogLevelFatal, LogChannelApp),
                "MyAbortException in application eventloop: Message: %s\nTerminating application", e.what());
        // The message ends its own line before the advice.
        QString message = QString::fromUtf8(e.what());
        if (!message.endsWith(QLatin1Char('\n'))) message += QLatin1Char('\n');
        ShowCriticalBox(QLatin1String(kErrorTitle),
                        Tr("A critical error has occurred. Error message:\n") + message +
                            QStringLiteral("Please contact the support for solving the problem\nPlease "
                                           "excuse us for the inconvenience"));
        throw;
    } catch (const MyException& e) {
        log.Log(MakeLogCode(LogLevelError, LogChannelApp),
                "MyException in application eventloop: Message: %s\nResuming execution", e.what());
        ShowCriticalBox(QLatin1String(kErrorTitle), Tr("Error:\n") + QString::fromUtf8(e.what()));
    } catch (const std::exception& e) {
        log.Log(MakeLogCode(LogLevelError, LogChannelApp),
                "std::exception in application eventloop: Message: %s\nResuming execution", e.what());
        ShowCriticalBox(QLatin1String(kErrorTitle), Tr("Error:\n") + QString::fromUtf8(e.what()));
    } catch (...) {
        log.Log(MakeLogCode(LogLevelError, LogChannelApp),
                "Unrecognized exception in application eventloop: Message: %s\nResuming execution", "");
        ShowCriticalBox(QLatin1String(kErrorTitle), Tr("An unrecognized exception has occurred"));
    }
    return true;
}
