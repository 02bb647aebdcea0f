// The Qt application object of the softphone: single instance, and the event
// loop's handler of the program's exceptions.
#pragma once

#include "core/app/SingleApplication.h"

class MyQtApp : public QtSingleApplication {
    Q_OBJECT
public:
    MyQtApp(int& argc, char** argv) : QtSingleApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override;
};
