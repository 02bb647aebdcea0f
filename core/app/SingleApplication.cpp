/*
 * Picks one instance by a lock file and carries messages to it over a local socket. The
 * constructor derives both paths from one hashed identity; whoever gets the lock becomes the
 * primary and listens, the rest only send. A message travels as a length-prefixed UTF-8 frame, is
 * acknowledged with one byte and then comes out of the primary as the messageReceived signal.
 */
#include "core/app/SingleApplication.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// One instance per user and per settings location: a test or a second
// profile (another XDG_CONFIG_HOME) runs beside the usual one.
QString InstanceId() {
    QString configHome = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    if (configHome.isEmpty()) configHome = QDir::homePath() + QStringLiteral("/.config");
    // The newlines keep neighbouring parts from running together, so different path pairs do not
    // yield the same key.
    QByteArray key = QCoreApplication::applicationFilePath().toUtf8();
    key += '\n';
    key += QDir(configHome).absolutePath().toUtf8();
    key += '\n';
    key += QByteArray::number(static_cast<qulonglong>(getuid()));
    return QStringLiteral("zorvelin-") +
           QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha1).toHex().left(16));
}

QString RuntimeDir() {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty()) dir = QDir::tempPath();
    QDir().mkpath(dir);
    return dir;
}

}  // namespace

QtSingleApplication::QtSingleApplication(int& argc, char** argv) : QApplication(argc, argv) {
    mId = InstanceId();
    const QString dir = RuntimeDir();
    mSocketPath = dir + QLatin1Char('/') + mId + QStringLiteral(".sock");
    mLock = new QLockFile(dir + QLatin1Char('/') + mId + QStringLiteral(".lock"));
    // A lock is stale only when its process is gone, never because of its age.
    mLock->setStaleLockTime(0);
    mPrimary = mLock->tryLock(0);
    // mServer stays null here, so the destructor of a later instance leaves the primary's socket
    // alone.
    if (!mPrimary) return;
    mServer = new QLocalServer(this);
    mServer->setSocketOptions(QLocalServer::UserAccessOption);
    // Only the lock holder gets this far, so the socket removed is not one a running primary
    // listens on.
    QLocalServer::removeServer(mSocketPath);  // left by a killed instance
    if (!mServer->listen(mSocketPath)) {
        qWarning("QtSingleApplication: cannot listen on %s: %s", qPrintable(mSocketPath),
                 qPrintable(mServer->errorString()));
    }
    connect(mServer, &QLocalServer::newConnection, this, &QtSingleApplication::OnNewConnection);
}

QtSingleApplication::~QtSingleApplication() {
    // The socket goes before the lock is released; the other way round, a successor could already
    // be listening and lose its new socket.
    if (mServer) {
        mServer->close();
        QLocalServer::removeServer(mSocketPath);
    }
    delete mLock;  // unlocks
}

bool QtSingleApplication::sendMessage(const QString& message, int timeoutMs) {
    if (mPrimary) return false;
    QElapsedTimer clock;
    clock.start();
    QLocalSocket socket;
    // The first instance may still be setting up its socket: keep trying.
    for (;;) {
        socket.connectToServer(mSocketPath);
        // One clock covers all the steps. The minimum of 1 matters because Qt takes -1 as waiting
        // without limit.
        if (socket.waitForConnected(qMax<qint64>(1, timeoutMs - clock.elapsed()))) break;
        if (clock.elapsed() >= timeoutMs) return false;
        QThread::msleep(50);
    }
    const QByteArray payload = message.toUtf8();
    QByteArray frame;
    QDataStream out(&frame, QIODevice::WriteOnly);
    // QDataStream writes the length big-endian: "activate" gives 00 00 00 08 and then 8 bytes, 12
    // in all.
    out << static_cast<quint32>(payload.size());
    frame += payload;
    socket.write(frame);
    if (!socket.waitForBytesWritten(qMax<qint64>(1, timeoutMs - clock.elapsed()))) return false;
    // The receiver answers one byte once it has taken the message.
    while (socket.bytesAvailable() < 1) {
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0 || !socket.waitForReadyRead(left)) return false;
    }
    return socket.read(1) == "\x01";
}

void QtSingleApplication::OnNewConnection() {
    while (QLocalSocket* socket = mServer->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A peer that never finishes its message is dropped after a while.
        QTimer* limit = new QTimer(socket);
        limit->setSingleShot(true);
        connect(limit, &QTimer::timeout, socket, &QLocalSocket::abort);
        limit->start(5000);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // Peeking leaves the header in the buffer, so a frame that arrives in pieces is
            // examined afresh at each readyRead.
            const QByteArray head = socket->peek(4);
            if (head.size() < 4) return;
            QDataStream in(head);
            quint32 size = 0;
            in >> size;
            // Checked before waiting for the body, so an oversized length is not buffered; exactly
            // 65536 still passes.
            if (size > 64 * 1024) {
                socket->abort();
                return;
            }
            if (socket->bytesAvailable() < 4 + static_cast<qint64>(size)) return;
            socket->read(4);
            const QString message = QString::fromUtf8(socket->read(size));
            // The answer goes out before the signal, so a slow slot does not run the sender into
            // its timeout.
            socket->write("\x01", 1);
            socket->flush();
            socket->disconnectFromServer();
            emit messageReceived(message);
        });
    }
}
