// One connect or reconnect of a JabberClient on a thread of its own; the
// outcome reaches the main window as a posted MyEvent (value = serial, payload
// = an IMEventInfo when the connect failed).
#pragma once

#include "chat/client/JabberClient.h"
#include "core/calls/MyEvent.h"
#include "core/services/MyThread.h"

#include <QObject>
#include <QString>

extern const int ChatConnectCompleteEventType;

// A posted event whose payload is an IMEventInfo record of its own: freed
// with the event unless the receiver took it (payload set to null), so an
// event dropped undelivered (its receiver gone) takes its record along.
struct IMInfoEvent : MyEvent {
    explicit IMInfoEvent(int type) : MyEvent(type) {}
    ~IMInfoEvent() override { delete static_cast<IMEventInfo*>(payload); }
};

class ChatConnectThread : public MyThread, public IIMClientToAppCallback {
public:
    // An empty server asks for a reconnect with what the client stored.
    ChatConnectThread(JabberClient* client, QObject* mainWindow, const QString& server, int port, bool directTls);
    ~ChatConnectThread() override;

    int Serial() const { return serial_; }
    JabberClient* Client() const { return client_; }
    // The main window takes the client over.
    void ClearClient() { client_ = nullptr; }

    void OnIMClientEvent(int state, IMEventInfo* info) override;

protected:
    void run() override;

private:
    int serial_;
    QString server_;
    int port_;
    bool directTls_;
    QObject* mainWindow_;
    JabberClient* client_;
};
