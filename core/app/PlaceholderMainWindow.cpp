/*
 * Shows each status text in a plain frame's title, replacing the one before.
 */
#include "core/app/PlaceholderMainWindow.h"

PlaceholderMainWindow::PlaceholderMainWindow() { mFrame.setWindowTitle(QStringLiteral("Zorvelin Zurareviv")); }

void PlaceholderMainWindow::ShowStatusMessage(const QString& text, int) {
    mFrame.setWindowTitle(QStringLiteral("Zorvelin Zurareviv - ") + text);
}
