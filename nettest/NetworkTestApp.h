// The application object of the network test mode ("--testnetwork").
#pragma once

#include <QApplication>

namespace NetTest {

class NetworkTestWindow;

class NetworkTestApp : public QApplication {
public:
    // Moves to the program's folder, then makes and shows the window. A start
    // error is shown in a critical box; the application then has no window.
    NetworkTestApp(int& argc, char** argv);
    ~NetworkTestApp() override;

    NetworkTestWindow* Window() const { return mWindow; }

    // Qt's event delivery with the program's exceptions shown in boxes.
    bool notify(QObject* receiver, QEvent* event) override;

private:
    NetworkTestWindow* mWindow = nullptr;
};

}  // namespace NetTest
