// A QApplication of which one instance runs per user and profile: the first
// holds a lock file and listens on a local socket; later ones find the lock
// taken and can hand the first a message.
#pragma once

#include <QApplication>
#include <QString>

class QLocalServer;
class QLockFile;

class QtSingleApplication : public QApplication {
    Q_OBJECT
public:
    QtSingleApplication(int& argc, char** argv);
    ~QtSingleApplication() override;

    // Another instance held the lock when this one started.
    bool isRunning() const { return !mPrimary; }
    // Hands message to the running instance; false when it could not be
    // delivered within timeoutMs.
    bool sendMessage(const QString& message, int timeoutMs = 5000);
    // The identity: lock file and socket share it.
    const QString& id() const { return mId; }

signals:
    void messageReceived(const QString& message);

private:
    void OnNewConnection();

    QString mId;
    QString mSocketPath;
    QLockFile* mLock = nullptr;
    QLocalServer* mServer = nullptr;
    bool mPrimary = false;
};
