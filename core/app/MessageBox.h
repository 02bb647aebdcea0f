// Critical message boxes of the application core: no parent, one "OK" button.
// Tests replace the presenter so that nothing waits for a click.
#pragma once

#include <QString>

using CriticalBoxPresenter = void (*)(const QString& title, const QString& text);

void ShowCriticalBox(const QString& title, const QString& text);
// Null restores the real message box.
void SetCriticalBoxPresenter(CriticalBoxPresenter presenter);

// The texts of the boxes that report an exception; what() is UTF-8.
QString ErrorBoxText(const char* what);
// The fatal kind's: the message on lines of its own, then the advice.
QString FatalErrorBoxText(const char* what);
