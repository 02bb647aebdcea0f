// The program's thread base: a QThread with a stop flag that a looping run()
// tests on every pass.
#pragma once

#include <QThread>

#include <atomic>

class MyThread : public QThread {
public:
    explicit MyThread(QObject* parent = nullptr) : QThread(parent) {}
    void RequestStop() { stop_.store(true); }
    bool StopRequested() const { return stop_.load(); }

private:
    std::atomic<bool> stop_{false};
};
