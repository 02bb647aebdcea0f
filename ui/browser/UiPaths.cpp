/*
 * Keeps one application directory for the whole process, without trailing slashes, and derives the
 * page folder from it.
 */
#include "ui/browser/UiPaths.h"

#include <QCoreApplication>

namespace {
QString gAppDir;
// A separate flag, so that a directory set to empty text stays in force.
bool gAppDirSet = false;
}  // namespace

void SetUiApplicationDir(const QString& dir) {
    gAppDir = dir;
    while (gAppDir.size() > 1 && gAppDir.endsWith('/')) gAppDir.chop(1);
    gAppDirSet = true;
}

QString UiApplicationDir() {
    if (gAppDirSet) return gAppDir;
    if (!QCoreApplication::instance()) return QString();
    return QCoreApplication::applicationDirPath();
}

QString UiPageRoot() {
    return UiApplicationDir() + QStringLiteral("/htmlUI");
}
