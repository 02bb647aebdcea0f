// A web server on loopback that serves one page, as a shop's click-to-call
// page would be served to the user's browser.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

class PageServer : public QTcpServer {
public:
    QByteArray page;
    // Port 0: any free one. Made after the application object, or its
    // connections are never noticed.
    explicit PageServer(quint16 port = 0) {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    if (!s->readAll().contains("\r\n\r\n")) return;
                    s->write("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                             QByteArray::number(page.size()) + "\r\n\r\n" + page);
                    s->disconnectFromHost();
                });
            }
        });
        listen(QHostAddress::LocalHost, port);
    }
};
