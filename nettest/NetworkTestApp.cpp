/*
 * Starts the network test mode and turns exceptions into error boxes. The constructor sets the
 * working directory, then builds the window; later exceptions from event handlers pass through
 * notify.
 */
#include "nettest/NetworkTestApp.h"

#include "core/app/MessageBox.h"
#include "core/app/MyException.h"
#include "nettest/NetworkTestWindow.h"
#include "resources/Resources.h"

#include <QDir>
#include <QMessageBox>

#include <cerrno>
#include <cstring>
#include <exception>

namespace NetTest {

namespace {

// The class has no Q_OBJECT, so its inherited tr() would look texts up under another context.
QString Tr(const char* text) { return QCoreApplication::translate("NetTest::NetworkTestApp", text); }

void ShowErrorBox(const QString& text) {
    QMessageBox box(QMessageBox::Critical, Tr("Zorvelin Zurareviv Error"), text, QMessageBox::Ok);
    box.exec();
}

}  // namespace

NetworkTestApp::NetworkTestApp(int& argc, char** argv) : QApplication(argc, argv) {
    InitResources();
    try {
        // Must come before the window is made, which looks for its configuration files in the
        // current directory.
        if (!QDir::setCurrent(QCoreApplication::applicationDirPath())) {
            throw MyException(Tr("Init: Error setting working directory: %1")
                                  .arg(QString::fromLocal8Bit(strerror(errno))));
        }
        mWindow = new NetworkTestWindow();
        mWindow->show();
    } catch (const MyException& e) {
        delete mWindow;
        mWindow = nullptr;
        ShowErrorBox(ErrorBoxText(e.what()));
    }
}

// Widgets must go while the QApplication base still exists.
NetworkTestApp::~NetworkTestApp() { delete mWindow; }

bool NetworkTestApp::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const DerivedException<MyException>& e) {
        // The one kind that is passed on after its box; the others end here.
        ShowErrorBox(FatalErrorBoxText(e.what()));
        throw;
    } catch (const MyException& e) {
        ShowErrorBox(ErrorBoxText(e.what()));
    } catch (const std::exception& e) {
        ShowErrorBox(ErrorBoxText(e.what()));
    } catch (...) {
        ShowErrorBox(Tr("An unrecognized exception has occurred"));
    }
    // An event whose handler threw counts as handled.
    return true;
}

}  // namespace NetTest
