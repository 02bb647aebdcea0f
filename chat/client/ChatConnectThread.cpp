#include "chat/client/ChatConnectThread.h"

#include "chat/xmpp/xmpp_io.h"
#include "core/calls/MyEvent.h"

#include <QCoreApplication>

#include <exception>

const int ChatConnectCompleteEventType = QEvent::registerEventType();

namespace {
int gLastSerial = -1;  // changed on the GUI thread only, where threads are made
}

ChatConnectThread::ChatConnectThread(JabberClient* client, QObject* mainWindow, const QString& server, int port,
                                     bool directTls)
    : MyThread(nullptr),
      serial_(++gLastSerial),
      server_(server),
      port_(port),
      directTls_(directTls),
      mainWindow_(mainWindow),
      client_(client) {
    // Nothing reaches the GUI objects while the connect runs.
    client_->SetAppCallback(this);
    client_->SetPresenceListener(nullptr);
}

ChatConnectThread::~ChatConnectThread() {
    if (isRunning()) wait();
}

void ChatConnectThread::OnIMClientEvent(int, IMEventInfo* info) { delete info; }

void ChatConnectThread::run() {
    MyEvent* event = new IMInfoEvent(ChatConnectCompleteEventType);
    event->value = serial_;
    client_->SetConnectCancel([this] { return StopRequested(); });
    // The name's look-up and the TCP connect stop waiting too: a log-out
    // waits for this thread, and a resolver that never answers must not
    // hold it.
    io_set_connect_cancel([this] { return StopRequested(); });
    try {
        if (server_.isEmpty())
            client_->Reconnect();
        else
            client_->Connect(server_, port_, directTls_);
    } catch (const std::exception& e) {
        IMEventInfo* info = new IMEventInfo;
        info->willReconnect = false;
        info->errorCode = IMSTATE_CONNECT_RESULT;
        info->backendCode = 0;
        info->message = QString::fromUtf8(e.what());
        event->payload = info;
    } catch (...) {
    }
    client_->SetConnectCancel(nullptr);
    io_set_connect_cancel(nullptr);
    QCoreApplication::postEvent(mainWindow_, event);
}
