// The local HTTP server (click to call): 127.0.0.1 only, one GET per
// connection, handled on the GUI thread. A listening thread accepts and one
// thread per connection reads the request, hands it to the GUI thread as a
// posted event and writes the reply.
#pragma once

#include "core/services/MyThread.h"

#include <QEvent>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class QSettings;

namespace HTTPServerNs {

class IHttpServerApp;
class HTTPServer;

extern const int HttpConnectionFinishedEventType;
extern const int HttpRequestEventType;

// The fixed replies.
extern const char kReply200Header[];
extern const char kReply200Body[];
extern const char kReply400[];
extern const char kReply403[];
extern const char kReply500[];

// The settings key of the pages allowed to use the server: a list of origins
// ("https://host[:port]"), and its default, the service's own pages.
extern const char kAllowedOriginsKey[];
QStringList DefaultAllowedOrigins();
QStringList ReadAllowedOrigins(QSettings& store);

// "scheme://host:port" of an absolute http(s) URL, lower case, with the
// default port written out; empty for anything else (user info, other
// schemes, relative or malformed URLs).
QString OriginOf(const QString& url);

// One parsed request.
struct HTTPRequest {
    QMap<QString, QString> params;  // case-sensitive keys, percent-escapes decoded
    QString referer;
    QString origin;     // the Origin header, empty when absent
    QString host;       // the Host header, empty when absent
    bool hasOrigin = false;
    QString reply;      // empty unless the action made a reply of its own
    bool recognised = true;
    // 0 waiting for the GUI thread, 1 taken by it, 2 done, 3 abandoned by the
    // connection thread (the GUI thread then leaves it alone).
    std::atomic<int> state{0};
};

// A thread with a stop flag that its loop checks.
class HTTPServerConnection : public MyThread {
public:
    HTTPServerConnection(HTTPServer* server, int socket, uint64_t id);
    ~HTTPServerConnection() override;
    uint64_t Id() const { return mId; }

    // Null for a request that is not a usable GET with a query; for a query
    // whose escapes cannot be decoded, reason (when given) says why.
    static HTTPRequest* ParseRequest(const QString& header, QString* reason = nullptr);
    // The text with the value of every "password" parameter masked.
    static QString MaskPassword(const QString& text);

protected:
    void run() override;

private:
    bool PostRequestAndWait(const std::shared_ptr<HTTPRequest>& request, QString& reply, bool& answered);
    HTTPServer* mServer;
    int mSocket;
    uint64_t mId;
};

class HTTPServerListenThread : public MyThread {
public:
    // Opens, binds and listens; raises MyException on failure.
    HTTPServerListenThread(HTTPServer* server, const QString& address, uint16_t port);
    ~HTTPServerListenThread() override;
    uint16_t BoundPort() const { return mBoundPort; }

protected:
    void run() override;

private:
    HTTPServer* mServer;
    int mSocket = -1;
    uint16_t mBoundPort = 0;
};

struct ServerLimits {
    int maxRequestBytes = 8192;   // a header must end within this
    int requestTimeoutMs = 10000; // the whole request must arrive within this
    int maxConnections = 16;      // more at once are closed at once
    int sendTimeoutMs = 10000;    // a reply must be taken within this
    int answerTimeoutMs = 15000;  // the GUI thread must answer within this
};

class HTTPServer : public QObject {
public:
    HTTPServer(IHttpServerApp* app, const QString& address = QStringLiteral("127.0.0.1"),
               uint16_t port = 53419, QObject* parent = nullptr);
    ~HTTPServer() override;

    bool Start();
    void Stop();
    bool IsListening() const { return mListenThread != nullptr; }
    // The port listened on (the configured one, or the system's choice for 0).
    uint16_t Port() const { return mBoundPort; }

    void SetAllowedOrigins(const QStringList& origins);
    void SetLimits(const ServerLimits& limits) { mLimits = limits; }
    const ServerLimits& Limits() const { return mLimits; }
    void SetCreditTemplatePath(const QString& path) { mTemplatePath = path; }
    int ConnectionCount();

    // The cross-domain policy for the allowed origins.
    QByteArray CrossDomainPolicy() const;
    // Whether the request's Host header may reach this server (DNS rebinding).
    bool HostAllowed(const QString& host) const;
    // Whether the request comes from an allowed page.
    bool OriginAllowed(const HTTPRequest& request) const;

    bool event(QEvent* e) override;

private:
    friend class HTTPServerListenThread;
    friend class HTTPServerConnection;
    void HandleRequest(HTTPRequest& request);
    void OnConnectionFinished(uint64_t id);
    void StopConnections();
    // Listening thread: a new connection, or false when there are too many.
    bool AddConnection(int socket);

    IHttpServerApp* mApp;
    QString mAddress;
    uint16_t mPort;
    uint16_t mBoundPort = 0;
    QMutex mMutex;  // guards mConnections
    std::vector<HTTPServerConnection*> mConnections;
    uint64_t mNextId = 1;
    HTTPServerListenThread* mListenThread = nullptr;
    QStringList mAllowedOrigins;  // normalised
    ServerLimits mLimits;
    QString mTemplatePath = QStringLiteral("webif/credit.tpl");
};

}  // namespace HTTPServerNs
