/*
 * Lets web pages steer the softphone over plain HTTP GET requests: dial, hang up, send tones or
 * show the credit. A listening thread accepts sockets and passes them to AddConnection, which
 * starts a thread per connection. That thread reads the header, parses it, checks the Host header
 * and posts the request as an event to the server object, whose event() runs HandleRequest in the
 * server object's own thread. Meanwhile the connection thread polls the request's atomic state,
 * then sends the reply and posts a notice by which the server joins and deletes it. The connection
 * list is shared under mMutex, and Stop has to end the listener before the connections.
 */
#include "core/webif/HTTPServer.h"

#include "core/app/MyException.h"
#include "core/app/SettingsKeys.h"
#include "core/services/Logger.h"
#include "core/webif/IHttpServerApp.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QTextCodec>
#include <QUrl>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace HTTPServerNs {

// The numbers are handed out at run time, so event() compares them with if; they cannot be case
// labels.
const int HttpConnectionFinishedEventType = QEvent::registerEventType();
const int HttpRequestEventType = QEvent::registerEventType();

// Ends with the blank line that closes an HTTP header, so a body can follow directly. No length is
// sent: the client knows the body is complete when the connection closes. The charset has to match
// the toLatin1() with which run() turns replies into bytes.
#define ZV_HTTP_HEADERS "Connection: close\r\nContent-Type: text/html; charset=iso-8859-1\r\n\r\n"
const char kReply200Header[] = "HTTP/1.0 200 OK\r\n" ZV_HTTP_HEADERS;
const char kReply200Body[] = "<html>\r\n200 OK</html>\r\n";
const char kReply400[] = "HTTP/1.0 400 Bad Request\r\n" ZV_HTTP_HEADERS "<html>\r\n400 Bad Request</html>\r\n";
const char kReply403[] = "HTTP/1.0 403 Forbidden\r\n" ZV_HTTP_HEADERS "<html>\r\nNot logged in</html>\r\n";
const char kReply500[] =
    "HTTP/1.0 500 Internal Server Error\r\n" ZV_HTTP_HEADERS "<html>\r\n500 Internal Server Error</html>\r\n";
// The headers without a status line, for ReasonReply, which puts its own status in front.
const char kReplyHeaders[] = ZV_HTTP_HEADERS;
#undef ZV_HTTP_HEADERS

const char kAllowedOriginsKey[] = "/Prefs/WebInterface/AllowedOrigins";

namespace {

const LogCode kError = MakeLogCode(0x40, 0);
const LogCode kWarning = MakeLogCode(0x60, 0);
const LogCode kInfo = MakeLogCode(0x80, 0);
const LogCode kDebug = MakeLogCode(0xC0, 0);

// The request's bytes (one character per byte) through the log's filter: a
// request may carry controls and line breaks.
std::string ForLog(const QString& text) {
    // Loses nothing here, because the request was turned into text by fromLatin1, one character
    // per byte.
    const QByteArray bytes = text.toLatin1();
    return LogSafeText(bytes.constData(), bytes.size());
}

// Shares ownership of the request: the connection thread may give up and end while the event is
// still queued, and the request must outlive both.
class RequestEvent : public QEvent {
public:
    explicit RequestEvent(std::shared_ptr<HTTPRequest> r)
        : QEvent(static_cast<QEvent::Type>(HttpRequestEventType)), request(std::move(r)) {}
    std::shared_ptr<HTTPRequest> request;
};

// Carries the id and not the pointer, so a notice for a connection that is already gone finds no
// match instead of a deleted object.
class FinishedEvent : public QEvent {
public:
    explicit FinishedEvent(uint64_t i) : QEvent(static_cast<QEvent::Type>(HttpConnectionFinishedEventType)), id(i) {}
    uint64_t id;
};

// Takes the error number as an argument, because errno may be changed by calls made between the
// failure and this one.
QString SystemErrorText(int err) {
    char buf[1023];
    buf[0] = 0;
    // The GNU form returns a pointer that may not be the buffer.
    const char* s = strerror_r(err, buf, sizeof buf - 2);
    return QString::fromLocal8Bit(s ? s : buf);
}

// Waits for the socket: 0 or 1 readable, 2 writable, 3 exceptional.
bool WaitForSocket(int socket, int operation, int ms) {
    short events;
    switch (operation) {
        case 0:
        case 1: events = POLLIN; break;
        case 2: events = POLLOUT; break;
        case 3: events = POLLPRI; break;
        default: throw MyException("Unknown wait operation specified");
    }
    pollfd p{socket, events, 0};
    const int r = poll(&p, 1, ms);
    if (r < 0) {
        if (errno == EINTR) return false;  // a signal: not ready, the caller waits again
        throw MyException("Wait: Error calling select()");
    }
    // poll() also reports errors and hang-ups that were not asked for, so true means only that the
    // next call on the socket will not block. That recv() or send() then brings the actual failure
    // to light.
    return r > 0;
}

// Changes the one flag and writes the others back as read. A failed read leaves flags negative,
// skips the change and ends in the same exception as a failed write.
void SetSocketBlocking(int socket, bool blocking) {
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags >= 0) flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (flags < 0 || fcntl(socket, F_SETFL, flags) < 0) {
        throw MyException(QStringLiteral("Failed to set %1 mode for socket")
                              .arg(blocking ? QStringLiteral("blocking") : QStringLiteral("nonblocking")));
    }
}

// Sends every byte within timeoutMs, or raises.
void SendAll(int socket, const char* data, size_t length, int timeoutMs, const MyThread* thread) {
    QElapsedTimer t;
    t.start();
    while (length > 0) {
        // Without MSG_NOSIGNAL, a client that has already closed its end would raise SIGPIPE,
        // which by default ends the whole process; this way it is an ordinary error.
        const ssize_t n = send(socket, data, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                throw MyException("Socket error while sending HTTP response to client");
            }
            // The clock covers the whole reply, not each piece, and is looked at only when the
            // socket took no bytes. Waiting in slices of 100 ms lets a stop request be noticed
            // long before the limit.
            if (t.elapsed() >= timeoutMs || thread->StopRequested()) {
                throw MyException("Socket error while sending HTTP response to client");
            }
            WaitForSocket(socket, 2, 100);
            continue;
        }
        if (n == 0) throw MyException("Socket disconnected while sending data");
        // send() may take only a part: of 1000 bytes with 600 taken, the next round starts at byte
        // 600 with 400 left.
        data += n;
        length -= static_cast<size_t>(n);
    }
}

void SendText(int socket, const QByteArray& bytes, int timeoutMs, const MyThread* thread) {
    SendAll(socket, bytes.constData(), static_cast<size_t>(bytes.size()), timeoutMs, thread);
}

// A dotted IPv4 address is used as it stands; other text is looked up by name, which may block the
// caller. Of several addresses found, the first is taken, and a failed lookup raises.
in_addr HostToAddr(const QString& text) {
    in_addr a{};
    const QByteArray t = text.toLatin1();
    if (inet_pton(AF_INET, t.constData(), &a) == 1) return a;
    Logger::Instance().Log(kWarning, "HTTP server: can't interpret '%s' as an IP address, trying to resolve...",
                           t.constData());
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(t.constData(), nullptr, &hints, &res) != 0 || !res) {
        throw MyException("HostToAddr: Could not resolve address");
    }
    // The cast holds because the hints ask for IPv4 only. The address is copied out before the
    // list it lives in is freed.
    a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return a;
}

// Latin-1 bytes to text and back: one character per byte.
QString Latin1(const QByteArray& b) { return QString::fromLatin1(b); }

// toHtmlEscaped() leaves the apostrophe alone, so it is added here for text that ends up inside a
// single-quoted attribute.
QString HtmlEscape(const QString& s) {
    QString out = s.toHtmlEscaped();
    out.replace(QLatin1Char('\''), QLatin1String("&#39;"));
    return out;
}

// A 400 or 409 reply whose body is the reason, as text, in the reply's
// 8-bit charset.
QString ReasonReply(bool badRequest, const QString& reason) {
    QString body;
    // The escaping comes first; done afterwards, it would break the "&" of the references added
    // here. A character beyond Latin-1 would turn into "?" in toLatin1(), so it is written as a
    // number: the euro sign, U+20AC, becomes "&#8364;".
    for (QChar c : HtmlEscape(reason)) {
        if (c.unicode() > 0xff) body += QStringLiteral("&#%1;").arg(c.unicode());
        else body += c;
    }
    return QLatin1String(badRequest ? "HTTP/1.0 400 Bad Request\r\n" : "HTTP/1.0 409 Conflict\r\n") +
           QLatin1String(kReplyHeaders) + QStringLiteral("<html>\r\n") + body + QStringLiteral("</html>\r\n");
}

// The reply to a dial: the 200 reply (empty) when it was taken; else 400
// for what the request asked to dial, 409 for a dial the softphone's state
// refuses (a call on the main window, a setting), with the reason.
QString DialReply(const DialAnswer& answer) {
    // An empty text is the sign for run() to send the standard 200 page.
    if (answer.taken) return QString();
    return ReasonReply(answer.numberAtFault, answer.reason);
}

QString Tr(const char* text) { return QCoreApplication::translate("HTTPServer", text); }

QString NoNumberReply() {
    Logger::Instance().Log(kError, "HTTPServer: Call request without callnumber param");
    return ReasonReply(true, Tr("The call was not placed: the request gives no number to call (its callnumber is "
                                "empty)."));
}

// The value 0 to 15 of a hexadecimal digit in either case, or -1 for another character: 'b' gives
// 98 - 97 + 10 = 11.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

enum class Decoded { Ok, BadEscape, NotUtf8 };

// A key or value of the query with its percent-escapes decoded, the bytes
// read as UTF-8. A "+" stays a "+" (a form would make it a blank): pages
// send numbers with it.
Decoded PercentDecode(const QString& raw, QString* out) {
    const QByteArray in = raw.toLatin1();  // one byte per character, as received
    QByteArray bytes;
    bytes.reserve(in.size());
    for (int i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            bytes += in[i];
            continue;
        }
        // A digit missing at the end of the input counts as a bad one, so "%4" as the last two
        // characters gives hi = 4 and lo = -1 and is refused, without reading past the end.
        const int hi = i + 1 < in.size() ? HexDigit(in[i + 1]) : -1;
        const int lo = i + 2 < in.size() ? HexDigit(in[i + 2]) : -1;
        if (hi < 0 || lo < 0) return Decoded::BadEscape;
        // Escapes yield bytes, not characters, so the UTF-8 reading has to wait for the whole
        // text: "%C3%A9" gives 12 * 16 + 3 = 195 and 10 * 16 + 9 = 169, which together are one
        // "é".
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);  // a leading BOM is a character too
    *out = QTextCodec::codecForMib(106)->toUnicode(bytes.constData(), bytes.size(), &state);
    // remainingChars catches a sequence cut off at the end, such as "%C3" alone, which is not
    // counted as invalid. The output has been written even when the answer is NotUtf8, so callers
    // must look at the result before using it.
    return state.invalidChars == 0 && state.remainingChars == 0 ? Decoded::Ok : Decoded::NotUtf8;
}

// Why a parameter could not be decoded; key is empty when the name itself is at fault.
QString UndecodableSentence(const QString& key, Decoded what) {
    if (what == Decoded::BadEscape) {
        return key.isEmpty() ? Tr("The request was not understood: the name of one of its parameters holds a "
                                  "\"%\" that is not followed by two hexadecimal digits.")
                             : Tr("The request was not understood: its parameter \"%1\" holds a \"%\" that is not "
                                  "followed by two hexadecimal digits.")
                                   .arg(key);
    }
    return key.isEmpty() ? Tr("The request was not understood: the name of one of its parameters is not UTF-8 text "
                              "once its percent escapes are decoded.")
                         : Tr("The request was not understood: its parameter \"%1\" is not UTF-8 text once its "
                              "percent escapes are decoded.")
                               .arg(key);
}

}  // namespace

// ---------------------------------------------------------------- origins

QStringList DefaultAllowedOrigins() { return {QStringLiteral("https://") + QLatin1String(SettingsKeys::kServiceWebHost)}; }

// A missing key means the default, while a key that is present but empty gives an empty list,
// which admits no page. A single string may hold several origins parted by blanks or commas; a
// stored list of two or more is taken entry by entry. Nothing is checked here, since
// SetAllowedOrigins drops what it cannot read.
QStringList ReadAllowedOrigins(QSettings& store) {
    const QVariant v = store.value(QLatin1String(kAllowedOriginsKey));
    if (!v.isValid()) return DefaultAllowedOrigins();
    QStringList list = v.toStringList();
    if (list.size() == 1) list = list.first().split(QRegularExpression(QStringLiteral("[\\s,]+")), Qt::SkipEmptyParts);
    return list;
}

QString OriginOf(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return QString();
    QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative()) return QString();
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return QString();
    // What stands before an "@" is not the host, however much it looks like one, so addresses with
    // user information are turned down altogether.
    if (!url.userInfo().isEmpty() || url.host().isEmpty()) return QString();
    const int port = url.port(scheme == QLatin1String("https") ? 443 : 80);
    return QStringLiteral("%1://%2:%3").arg(scheme, url.host().toLower()).arg(port);
}

// ---------------------------------------------------------------- server

HTTPServer::HTTPServer(IHttpServerApp* app, const QString& address, uint16_t port, QObject* parent)
    : QObject(parent), mApp(app), mAddress(address), mPort(port), mBoundPort(port) {
    // Until SetAllowedOrigins is called, only the default origin is admitted.
    SetAllowedOrigins(DefaultAllowedOrigins());
}

// The threads hold a plain pointer to this object, so they have to be joined before it goes.
HTTPServer::~HTTPServer() { Stop(); }

// Stores the normal form that OriginAllowed compares with, and silently drops entries without one;
// if none is left, no page is admitted. The list has no lock: HandleRequest reads it in the server
// object's thread, so it must be changed in that thread too.
void HTTPServer::SetAllowedOrigins(const QStringList& origins) {
    mAllowedOrigins.clear();
    for (const QString& o : origins) {
        const QString n = OriginOf(o);
        if (!n.isEmpty()) mAllowedOrigins << n;
    }
}

bool HTTPServer::Start() {
    if (mListenThread) return true;
    Stop();
    try {
        // The constructor does the binding and raises on failure. mListenThread is then still
        // null, so Start can be called again later.
        auto* t = new HTTPServerListenThread(this, mAddress, mPort);
        // Has to be set before the thread starts, because connection threads compare the Host
        // header with it. It differs from mPort when port 0 was asked for and the system chose
        // one.
        mBoundPort = t->BoundPort();
        mListenThread = t;
        t->start(QThread::InheritPriority);
    } catch (const MyException& e) {
        Logger::Instance().Log(kError, "%s", e.what());
        return false;
    }
    return true;
}

void HTTPServer::Stop() {
    if (mListenThread) {
        // The listener looks at the request to stop between waits of 250 ms, so the join normally
        // takes no longer than about that.
        mListenThread->RequestStop();
        mListenThread->wait();
        delete mListenThread;
        mListenThread = nullptr;
    }
    // Comes after the listener is gone: before that, AddConnection could still put a new
    // connection into the list just emptied.
    StopConnections();
    // Requests and notices still queued belong to connections that are gone.
    QCoreApplication::removePostedEvents(this, HttpRequestEventType);
    QCoreApplication::removePostedEvents(this, HttpConnectionFinishedEventType);
}

void HTTPServer::StopConnections() {
    std::vector<HTTPServerConnection*> all;
    {
        QMutexLocker lock(&mMutex);
        // Taking the whole list over in one step keeps the lock short; the joins below run without
        // it.
        all.swap(mConnections);
    }
    // Each thread gives up its wait for the GUI thread when asked to stop.
    for (HTTPServerConnection* c : all) c->RequestStop();
    // All threads were asked to stop before the first join, so they wind down side by side and the
    // waits do not add up.
    while (!all.empty()) {
        HTTPServerConnection* c = all.back();
        all.pop_back();
        c->wait();
        delete c;
    }
}

// Includes connections that have ended but whose finished notice has not been handled yet; they
// count towards maxConnections as well.
int HTTPServer::ConnectionCount() {
    QMutexLocker lock(&mMutex);
    return static_cast<int>(mConnections.size());
}

// Runs on the listening thread. On true the new connection owns the socket and closes it; on false
// it still belongs to the caller.
bool HTTPServer::AddConnection(int socket) {
    QMutexLocker lock(&mMutex);
    if (static_cast<int>(mConnections.size()) >= mLimits.maxConnections) return false;
    auto* c = new HTTPServerConnection(this, socket, mNextId++);
    // The entry is in the list before the thread starts, and the lock is held across both, so even
    // a connection that ends at once is found by OnConnectionFinished.
    mConnections.push_back(c);
    c->start(QThread::InheritPriority);
    return true;
}

// Takes the entry out under the lock but joins outside it, so the listener is not held up in
// AddConnection meanwhile. An id that is no longer listed is ignored.
void HTTPServer::OnConnectionFinished(uint64_t id) {
    HTTPServerConnection* found = nullptr;
    {
        QMutexLocker lock(&mMutex);
        for (auto it = mConnections.begin(); it != mConnections.end(); ++it) {
            if ((*it)->Id() == id) {
                found = *it;
                mConnections.erase(it);
                break;
            }
        }
    }
    if (!found) return;
    found->RequestStop();
    found->wait();  // it has posted its last event and is ending
    delete found;
}

bool HTTPServer::event(QEvent* e) {
    if (e->type() == HttpRequestEventType) {
        std::shared_ptr<HTTPRequest> r = static_cast<RequestEvent*>(e)->request;
        int expected = 0;
        // The state goes from 0 (queued) to 1 (being handled) to 2 (answered), or from 0 to 3 when
        // the connection gave up. The exchange lets just one side win: a request that timed out is
        // at 3, so a call is not placed late for a page that has already lost its connection.
        if (r->state.compare_exchange_strong(expected, 1)) {
            // Has to come back: while the state is 1 the connection thread waits on past its time
            // limit, and so would a StopConnections joining it.
            HandleRequest(*r);
            // The release pairs with the acquire in PostRequestAndWait, so the reply and the
            // recognised mark are complete when the other thread sees 2. Nothing in the request
            // may be written after this.
            r->state.store(2, std::memory_order_release);
        }
        return true;
    }
    if (e->type() == HttpConnectionFinishedEventType) {
        OnConnectionFinished(static_cast<FinishedEvent*>(e)->id);
        return true;
    }
    return QObject::event(e);
}

// A page that reached this port under another name resolving to this machine sends that name here
// and is refused. The port is part of the comparison: with 8080 bound, "localhost:8080" passes and
// a bare "localhost" does not. The "<several>" that ParseRequest stores for repeated headers
// matches neither form.
bool HTTPServer::HostAllowed(const QString& host) const {
    if (host.isEmpty()) return true;  // HTTP/1.0 clients need not send one; browsers always do
    const QString h = host.trimmed().toLower();
    const QString port = QString::number(mBoundPort);
    return h == QLatin1String("127.0.0.1:") + port || h == QLatin1String("localhost:") + port;
}

bool HTTPServer::OriginAllowed(const HTTPRequest& r) const {
    // A browser's Origin header must be allowed and agree with the referring page.
    if (r.hasOrigin) {
        const QString o = OriginOf(r.origin);
        if (o.isEmpty() || !mAllowedOrigins.contains(o)) return false;
        if (!r.referer.isEmpty() && OriginOf(r.referer) != o) return false;
        return true;
    }
    // Browsers leave Origin off ordinary GET navigations, so the referring page decides alone.
    // With neither header there is no origin and the request is refused.
    const QString o = OriginOf(r.referer);
    return !o.isEmpty() && mAllowedOrigins.contains(o);
}

QByteArray HTTPServer::CrossDomainPolicy() const {
    QByteArray out =
        "<?xml version=\"1.0\"?><!DOCTYPE cross-domain-policy SYSTEM "
        "\"http://www.adobe.com/xml/dtds/cross-domain-policy.dtd\"><cross-domain-policy>";
    // The policy names hosts only, so a host allowed under both http and https, or on two ports,
    // must be listed once.
    QStringList hosts;
    for (const QString& o : mAllowedOrigins) {
        const QUrl u(o);
        const QString h = u.host();
        if (!hosts.contains(h)) hosts << h;
    }
    for (const QString& h : hosts) {
        out += "<allow-access-from domain=\"" + h.toHtmlEscaped().toLatin1() + "\" to-ports=\"" +
               QByteArray::number(mBoundPort) + "\" />";
    }
    out += "</cross-domain-policy>";
    return out;
}

// Runs in the server object's thread and fills in the reply. An empty reply of a recognised action
// becomes the standard 200 page. The order of the checks matters: the policy is open to all,
// everything below it needs an allowed origin, and the later actions need the voice line online
// too.
void HTTPServer::HandleRequest(HTTPRequest& r) {
    r.recognised = true;
    const QString action = r.params.value(QStringLiteral("action"));
    auto is = [&](const char* name) { return action.compare(QLatin1String(name), Qt::CaseInsensitive) == 0; };
    // Answered ahead of the origin check, because a client fetches the policy to learn whether it
    // may send requests at all.
    if (is("checkaccess")) {
        r.reply = Latin1(CrossDomainPolicy());
        return;
    }
    if (!OriginAllowed(r)) {
        r.reply = QLatin1String(kReply403);
        return;
    }
    const QString number = r.params.value(QStringLiteral("callnumber"));
    const QString name = r.params.value(QStringLiteral("callname"));
    const QString user = r.params.value(QStringLiteral("user"));
    // A call that names a user is taken before the online check, so it reaches DialAsUser even
    // while IsVoiceOnline() is false. Without a user it falls through to the plain call further
    // down.
    if (is("call") && !user.isEmpty()) {
        // The dial checks that the user name and password cannot change where the call goes.
        if (number.isEmpty()) {
            r.reply = NoNumberReply();
        } else {
            mApp->RaiseMainWindow();
            r.reply = DialReply(mApp->DialAsUser(number, name, user, r.params.value(QStringLiteral("password"))));
        }
        return;
    }
    if (is("hangup")) {
        mApp->RaiseMainWindow();
        mApp->Hangup();
        return;
    }
    if (is("DTMF")) {
        mApp->RaiseMainWindow();
        // The tones travel in the same parameter as a number to call, and an empty one is passed
        // on unchecked.
        mApp->SendDtmf(number);
        return;
    }
    // Also catches unknown actions: while offline they get the 403 here, and the 400 for an
    // unrecognised action only when online.
    if (!mApp->IsVoiceOnline()) {
        r.reply = QLatin1String(kReply403);
        return;
    }
    if (is("call")) {
        if (number.isEmpty()) {
            r.reply = NoNumberReply();
        } else {
            mApp->RaiseMainWindow();
            r.reply = DialReply(mApp->Dial(number, name));
        }
        return;
    }
    if (is("getcredit")) {
        const QString credit = mApp->GetUserCredit();
        // Empty is taken as a failed query, not as a credit of nothing, and answered with 500.
        if (credit.isEmpty()) {
            Logger::Instance().Log(kError, "HTTPServer: error calling getUserCredit() in GUI");
            r.reply = QLatin1String(kReply500);
            return;
        }
        QFile f(mTemplatePath);
        if (!f.open(QIODevice::ReadOnly)) {
            Logger::Instance().Log(kError, "HTTPServer: getcredit: cannot load html template");
            r.reply = QLatin1String(kReply500);
            return;
        }
        QString page = Latin1(f.readAll());
        // The credit is escaped before it goes into the page, and each occurrence of the mark is
        // replaced.
        page.replace(QStringLiteral("softphone::GETCREDIT##:"), HtmlEscape(credit));
        r.reply = page;
        return;
    }
    Logger::Instance().Log(kInfo, "HTTPServer: unrecognized action: %s", LogSafeText(action).c_str());
    // Makes run() send a 400 whatever the reply holds.
    r.recognised = false;
}

// ---------------------------------------------------------------- listening thread

HTTPServerListenThread::HTTPServerListenThread(HTTPServer* server, const QString& address, uint16_t port)
    : mServer(server) {
    // SOCK_CLOEXEC keeps a program started by the softphone from inheriting the socket and holding
    // the port after the softphone has quit.
    mSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mSocket < 0) throw MyException("HTTPServer: Could not create listen socket");
    // The destructor does not run for an object whose constructor raises, so the socket is closed
    // in the catch below and the exception passed on to Start.
    try {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr = HostToAddr(address);
        sa.sin_port = htons(port);
        SetSocketBlocking(mSocket, true);
        // A restart right after serving finds the old connections in TIME_WAIT.
        const int one = 1;
        setsockopt(mSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(mSocket, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
            // Saved first, because building the message may change errno.
            const int err = errno;
            throw MyException(QStringLiteral("HTTPServer: Failed to bind to listen address, error code %1, message '%2'")
                                  .arg(err)
                                  .arg(SystemErrorText(err)));
        }
        if (listen(mSocket, 3) < 0) {
            const int err = errno;
            throw MyException(QStringLiteral("Failed to listen() on port %1: error code %2, error message '%3'")
                                  .arg(port)
                                  .arg(err)
                                  .arg(SystemErrorText(err)));
        }
        // Asks for the address actually bound, the only way to learn the port when 0 was given.
        socklen_t len = sizeof sa;
        getsockname(mSocket, reinterpret_cast<sockaddr*>(&sa), &len);
        mBoundPort = ntohs(sa.sin_port);
    } catch (...) {
        close(mSocket);
        mSocket = -1;
        throw;
    }
}

HTTPServerListenThread::~HTTPServerListenThread() {
    if (mSocket >= 0) close(mSocket);
}

void HTTPServerListenThread::run() {
    while (!StopRequested()) {
        bool ready = false;
        try {
            // The short wait is what lets the loop see a stop request; a bare accept would sleep
            // until the next client came.
            ready = WaitForSocket(mSocket, 0, 250);
        } catch (const MyException& e) {
            Logger::Instance().Log(kError, "%s", e.what());
            break;
        }
        if (!ready) continue;
        const int c = accept4(mSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            // These concern one attempt only, for instance a client that left again before it was
            // accepted, and must not end the listener.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors: wait for connections to end rather than give up.
            if (errno == EMFILE || errno == ENFILE) {
                msleep(50);
                continue;
            }
            Logger::Instance().Log(kError, "Error while accept()-ing a connection");
            break;
        }
        if (!mServer->AddConnection(c)) close(c);  // too many at once
    }
    Logger::Instance().Log(kInfo, "HTTPServerListenThread: Shutdown: Closing listen socket...");
    close(mSocket);
    // Marks the socket as closed, so the destructor does not close a number that may by then
    // belong to another file.
    mSocket = -1;
}

// ---------------------------------------------------------------- connection thread

HTTPServerConnection::HTTPServerConnection(HTTPServer* server, int socket, uint64_t id)
    : mServer(server), mSocket(socket), mId(id) {}

// Closes the socket only if run() did not get to it; run() leaves -1 behind.
HTTPServerConnection::~HTTPServerConnection() {
    if (mSocket >= 0) close(mSocket);
    Logger::Instance().Log(kDebug, "HTTPServer: Connection destroyed");
}

// Returns the text with each password value replaced, for the log only. It works on a whole target
// as well as on a single pair: "/?password=abc&user=x" becomes "/?password=*****&user=x". The
// value runs on over further "=" signs, so "password=a=b", which the parser refuses and logs, is
// masked in full.
QString HTTPServerConnection::MaskPassword(const QString& text) {
    // A pair's value up to the next "&" or blank; its key as the parser reads
    // it once decoded, so an escaped "password" is masked too.
    static const QRegularExpression re(QStringLiteral("(^|[?&])([^&=? ]*)=([^& ]*)"));
    QString out;
    // The end of what has been copied so far; pairs with other keys are not copied at once but go
    // along with the next piece or with the rest at the end.
    int done = 0;
    for (auto it = re.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const QString key = QString::fromLatin1(QByteArray::fromPercentEncoding(m.captured(2).toLatin1()));
        if (key.compare(QLatin1String("password"), Qt::CaseInsensitive) != 0) continue;
        out += text.mid(done, m.capturedStart(3) - done) + QStringLiteral("*****");
        done = m.capturedEnd(3);
    }
    return out + text.mid(done);
}

// Returns a new request that the caller owns, or null, which run() answers with a 400. The reason
// is set only when a parameter could not be decoded; otherwise it stays empty and the standard 400
// page is sent.
HTTPRequest* HTTPServerConnection::ParseRequest(const QString& header, QString* reason) {
    const QStringList lines = header.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    if (lines.isEmpty()) return nullptr;
    const QStringList first = lines.first().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Method and target are enough: the HTTP version is neither required nor looked at.
    if (first.size() < 2) return nullptr;
    if (first[0].compare(QLatin1String("GET"), Qt::CaseInsensitive) != 0) {
        Logger::Instance().Log(kWarning, "HTTPServerConnection::ParseRequest: HTP command is not GET");
        return nullptr;
    }
    const QString& target = first[1];
    Logger::Instance().Log(kInfo, "HTTPServer: url request: %s", ForLog(MaskPassword(target)).c_str());
    const int q = target.indexOf(QLatin1Char('?'));
    const QString query = q < 0 ? QString() : target.mid(q + 1);
    if (query.isEmpty()) {
        Logger::Instance().Log(kWarning, "\tNo URL params recognized, exiting");
        return nullptr;
    }
    auto* r = new HTTPRequest();
    for (const QString& part : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        // Split before decoding: an escaped "=" or "&" belongs to its key or value.
        const QStringList kv = part.split(QLatin1Char('='));
        // "callname=" gives two parts and is accepted with an empty value, while "a=b=c" gives
        // three and "a" one, and both fail the whole request.
        if (kv.size() != 2) {
            Logger::Instance().Log(kWarning, "Param tuple '%s' not in format param=value",
                                   ForLog(MaskPassword(part)).c_str());
            delete r;
            return nullptr;
        }
        QString key, value;
        Decoded fault = PercentDecode(kv[0], &key);
        // The value is decoded only if the name was. A bad name is cleared, which selects the
        // sentence without a name; for a bad value the name stays, so the reason can quote it.
        if (fault == Decoded::Ok) fault = PercentDecode(kv[1], &value);
        else key.clear();
        if (fault != Decoded::Ok) {
            Logger::Instance().Log(kWarning, "Param tuple '%s' cannot be decoded (%s)", ForLog(MaskPassword(part)).c_str(),
                                   fault == Decoded::BadEscape ? "a malformed percent escape" : "not UTF-8");
            if (reason) *reason = UndecodableSentence(key, fault);
            delete r;
            return nullptr;
        }
        // A name given twice keeps its last value. Names are case-sensitive here, though the
        // values of "action" are compared without regard to case.
        r->params[key] = value;
    }
    bool haveReferer = false, haveHost = false;
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(QLatin1Char(':'));
        if (colon < 0) continue;
        const QString name = lines[i].left(colon).trimmed();
        // Cut at the first colon only, so "Host: localhost:8080" keeps its port.
        const QString value = lines[i].mid(colon + 1).trimmed();
        if (!haveReferer && (name.compare(QLatin1String("Referer"), Qt::CaseInsensitive) == 0 ||
                             name.compare(QLatin1String("Referrer"), Qt::CaseInsensitive) == 0)) {
            r->referer = value;
            haveReferer = true;
        } else if (!r->hasOrigin && name.compare(QLatin1String("Origin"), Qt::CaseInsensitive) == 0) {
            r->origin = value;
            // Set for an empty Origin too: OriginAllowed then refuses the request instead of
            // falling back to the Referer.
            r->hasOrigin = true;
        } else if (name.compare(QLatin1String("Host"), Qt::CaseInsensitive) == 0) {
            // Two Host headers make the target ambiguous: refuse it.
            r->host = haveHost ? QStringLiteral("<several>") : value;
            haveHost = true;
        }
    }
    return r;
}

// Hands the request to the server's thread and waits for the outcome. The result is whether the
// action was recognised and counts only when answered is true; answered stays false when the
// request was withdrawn before anyone took it up.
bool HTTPServerConnection::PostRequestAndWait(const std::shared_ptr<HTTPRequest>& request, QString& reply,
                                              bool& answered) {
    QCoreApplication::postEvent(mServer, new RequestEvent(request));
    QElapsedTimer t;
    t.start();
    const int limit = mServer->Limits().answerTimeoutMs;
    answered = false;
    for (;;) {
        if (request->state.load(std::memory_order_acquire) == 2) break;
        if (StopRequested() || t.elapsed() >= limit) {
            int expected = 0;
            // Withdraws the request by moving 0 to 3. If that fails, event() got there first and
            // may be placing the call already, so the loop goes on until state 2 and the client
            // gets the true outcome.
            if (request->state.compare_exchange_strong(expected, 3)) return false;  // never handled
            // The GUI thread is carrying it out right now: it finishes soon.
        }
        msleep(10);
    }
    answered = true;
    reply = request->recognised ? request->reply : QString();
    return request->recognised;
}

void HTTPServerConnection::run() {
    printf("ENTERING CONNECTION THREAD\n");
    if (mSocket < 0) {
        Logger::Instance().Log(kError, "HTTPServerConnectionThread::Entry: No socket provided");
        return;
    }
    const ServerLimits limits = mServer->Limits();
    try {
        // Lets recv() and send() return at once, so that the waiting is done in short slices where
        // limits and stop requests are seen.
        SetSocketBlocking(mSocket, false);
        QByteArray text;
        int headerEnd = -1;
        QElapsedTimer t;
        t.start();
        while (!StopRequested() && headerEnd < 0) {
            // The limit covers the whole header, so a client sending a byte now and then cannot
            // keep the thread beyond it.
            if (t.elapsed() >= limits.requestTimeoutMs) throw MyException("HTTPServerConnection: Request timed out");
            if (!WaitForSocket(mSocket, 1, 100)) continue;
            char buf[1023];
            const ssize_t n = recv(mSocket, buf, sizeof buf, 0);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                throw MyException(QStringLiteral("HTTPServerConnection: Socket error [%1] while reading").arg(errno));
            }
            // The client closed before its header was complete; the empty message marks this as no
            // more than that.
            if (n == 0) throw MyException("");
            // The end mark is four bytes long and may be split, so the search goes back three:
            // with 100 bytes ending in "\r\n\r" and a next piece starting with "\n", it starts at
            // 97 and finds the mark there.
            const int scanFrom = text.size() >= 3 ? text.size() - 3 : 0;
            text.append(buf, static_cast<int>(n));
            // The byte count only: a secret may straddle two pieces.
            printf("recv: %d bytes\n", static_cast<int>(n));
            const int e = text.indexOf("\r\n\r\n", scanFrom);
            if (e >= 0) headerEnd = e;
            else if (text.size() > limits.maxRequestBytes) {
                SendText(mSocket, kReply400, limits.sendTimeoutMs, this);
                throw MyException("HTTPServerConnection: Request too large");
            }
        }
        if (headerEnd < 0 && StopRequested()) throw MyException("HTTPServerConnection: Stopped");
        // The check in the loop is skipped when the piece that exceeds the limit also brings the
        // end mark, so the size is tested again here.
        if (headerEnd > limits.maxRequestBytes) {
            SendText(mSocket, kReply400, limits.sendTimeoutMs, this);
            throw MyException("HTTPServerConnection: Request too large");
        }
        QString reason;
        // Cuts off the blank line and whatever came after it. The shared pointer takes over the
        // object, since the event needs a share in it.
        std::shared_ptr<HTTPRequest> request(ParseRequest(Latin1(text.left(headerEnd)), &reason));
        if (!request) {
            SendText(mSocket, reason.isEmpty() ? QByteArray(kReply400) : ReasonReply(true, reason).toLatin1(),
                     limits.sendTimeoutMs, this);
            throw MyException("Error parsing request");
        }
        // Checked before anything is posted, so a request meant for another host does not reach
        // the application.
        if (!mServer->HostAllowed(request->host)) {
            SendText(mSocket, kReply403, limits.sendTimeoutMs, this);
            throw MyException("HTTPServerConnection: Host header names another server");
        }
        QString reply;
        bool answered = false;
        const bool recognised = PostRequestAndWait(request, reply, answered);
        // The client gets no reply at all here, just the closed connection.
        if (!answered) throw MyException("HTTPServerConnection: No answer from the application");
        if (!recognised) {
            SendText(mSocket, kReply400, limits.sendTimeoutMs, this);
        } else if (reply.isEmpty()) {
            SendText(mSocket, QByteArray(kReply200Header) + kReply200Body, limits.sendTimeoutMs, this);
        } else {
            SendText(mSocket, reply.toLatin1(), limits.sendTimeoutMs, this);
        }
    } catch (const MyException& e) {
        if (*e.what()) {
            Logger::Instance().Log(kWarning, "HTTPServerConenction: EXCEPTION occurred in conenction thread, message: %s",
                                   e.what());
        } else {
            Logger::Instance().Log(kWarning, "HTTPServerConenction: EXCEPTION occurred in conenction thread, message: %s",
                                   "");
        }
    } catch (...) {
        Logger::Instance().Log(kWarning, "HTTPServerConenction: Unknown EXCEPTION occurred in conenction thread");
    }
    // End the reply cleanly here, on this thread: a lingering close could block.
    shutdown(mSocket, SHUT_WR);
    // Done for errors as well, since the exceptions above are caught before this point.
    close(mSocket);
    mSocket = -1;
    // Has to be the last step: on this notice the server joins the thread and deletes the object,
    // so any lengthy work after it would hold up the server's thread.
    QCoreApplication::postEvent(mServer, new FinishedEvent(mId));
}

}  // namespace HTTPServerNs
