// Where the page set lives: the folder "htmlUI" inside the application
// directory. The application object sets the directory at start-up; until then
// it is the program's own folder.
#pragma once

#include <QString>

void SetUiApplicationDir(const QString& dir);
// The application directory as set (or the program's folder); may be empty
// before a QCoreApplication exists.
QString UiApplicationDir();
// The application directory + "/htmlUI".
QString UiPageRoot();
