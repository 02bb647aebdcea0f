#include "core/app/MessageBox.h"

#include <QMessageBox>

#include <atomic>

namespace {
std::atomic<CriticalBoxPresenter> gPresenter{nullptr};
}

void SetCriticalBoxPresenter(CriticalBoxPresenter presenter) { gPresenter = presenter; }

void ShowCriticalBox(const QString& title, const QString& text) {
    if (CriticalBoxPresenter p = gPresenter.load()) {
        p(title, text);
        return;
    }
    QMessageBox::critical(nullptr, title, text, QMessageBox::Ok);
}
