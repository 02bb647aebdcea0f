// Critical message boxes of the application core: no parent, one "OK" button.
// Tests replace the presenter so that nothing waits for a click.
#pragma once

#include <QString>

using CriticalBoxPresenter = void (*)(const QString& title, const QString& text);

void ShowCriticalBox(const QString& title, const QString& text);
// Null restores the real message box.
void SetCriticalBoxPresenter(CriticalBoxPresenter presenter);
