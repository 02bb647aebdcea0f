/*
 * Shows critical boxes and builds their texts. ShowCriticalBox hands over to the presenter when
 * one is set, else opens a modal Qt box and returns once it is closed.
 */
#include "core/app/MessageBox.h"

#include <QCoreApplication>
#include <QMessageBox>

#include <atomic>

namespace {
std::atomic<CriticalBoxPresenter> gPresenter{nullptr};
QString Tr(const char* text) { return QCoreApplication::translate("MessageBox", text); }
}  // namespace

void SetCriticalBoxPresenter(CriticalBoxPresenter presenter) { gPresenter = presenter; }

void ShowCriticalBox(const QString& title, const QString& text) {
    // Loaded once into p, so a presenter reset meanwhile cannot leave a null call.
    if (CriticalBoxPresenter p = gPresenter.load()) {
        p(title, text);
        return;
    }
    QMessageBox::critical(nullptr, title, text, QMessageBox::Ok);
}

QString ErrorBoxText(const char* what) { return Tr("Error:\n") + QString::fromUtf8(what); }

QString FatalErrorBoxText(const char* what) {
    QString message = QString::fromUtf8(what);
    // Added only when missing, so the advice starts on its own line without a blank one before it.
    if (!message.endsWith(QLatin1Char('\n'))) message += QLatin1Char('\n');
    return Tr("A critical error has occurred. Error message:\n") + message +
           Tr("Please contact the support for solving the problem\nPlease excuse us for the inconvenience");
}
