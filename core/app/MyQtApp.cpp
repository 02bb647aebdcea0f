/*
 * Catches what event handlers throw, at the point where Qt delivers each event. Every exception is
 * logged and shown in a critical box; the fatal kind is then thrown on, while after the others the
 * event loop continues.
 */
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
        // Logged before the box, which may wait for a click, so the record exists even if the
        // program is ended meanwhile.
        ShowCriticalBox(QLatin1String(kErrorTitle), FatalErrorBoxText(e.what()));
        // Rethrows the same object, so callers can still catch it by its own type.
        throw;
    } catch (const MyException& e) {
        log.Log(MakeLogCode(LogLevelError, LogChannelApp),
                "MyException in application eventloop: Message: %s\nResuming execution", e.what());
        ShowCriticalBox(QLatin1String(kErrorTitle), ErrorBoxText(e.what()));
    } catch (const std::exception& e) {
        log.Log(MakeLogCode(LogLevelError, LogChannelApp),
                "std::exception in application eventloop: Message: %s\nResuming execution", e.what());
        ShowCriticalBox(QLatin1String(kErrorTitle), ErrorBoxText(e.what()));
    } catch (...) {
        log.Log(MakeLogCode(LogLevelError, LogChannelApp),
                "Unrecognized exception in application eventloop: Message: %s\nResuming execution", "");
        ShowCriticalBox(QLatin1String(kErrorTitle), Tr("An unrecognized exception has occurred"));
    }
    // Reached only after a swallowed exception: the event is reported as handled.
    return true;
}
