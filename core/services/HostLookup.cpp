#include "core/services/HostLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QTimer>

#include <mutex>
#include <system_error>
#include <thread>

namespace {

bool SystemResolver(const std::string& host, std::string* address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;  // the engine speaks IPv4 only
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    bool ok = false;
    for (addrinfo* p = res; p && !ok; p = p->ai_next) {
        if (p->ai_family != AF_INET || !p->ai_addr) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, text, sizeof text)) {
            *address = text;
            ok = true;
        }
    }
    freeaddrinfo(res);
    return ok;
}

std::mutex gResolverMutex;
HostLookup::Resolver& CurrentResolver() {
    static HostLookup::Resolver resolver = &SystemResolver;
    return resolver;
}

const QEvent::Type kLookupDone = static_cast<QEvent::Type>(QEvent::registerEventType());

struct LookupDoneEvent : QEvent {
    LookupDoneEvent(std::string host, bool ok, std::string address)
        : QEvent(kLookupDone), host(std::move(host)), ok(ok), address(std::move(address)) {}
    std::string host;
    bool ok;
    std::string address;
};

}  // namespace

// What a worker may still reach after its look-up: the owner, until it goes.
struct HostLookup::Shared {
    std::mutex mutex;
    HostLookup* owner = nullptr;
};

HostLookup::HostLookup(QObject* parent) : QObject(parent), mShared(std::make_shared<Shared>()) {
    mShared->owner = this;
}

HostLookup::~HostLookup() {
    std::lock_guard<std::mutex> lock(mShared->mutex);
    mShared->owner = nullptr;  // a worker still looking up posts nothing now
}

bool HostLookup::IsNumeric(const QString& host) {
    in_addr a{};
    return inet_pton(AF_INET, host.toLatin1().constData(), &a) == 1;
}

bool HostLookup::IsHostWithPort(const QString& hostPort) {
    const int colon = hostPort.indexOf(QLatin1Char(':'));
    if (colon == 0 || hostPort.isEmpty()) return false;
    if (colon < 0) return true;
    const QString port = hostPort.mid(colon + 1);
    bool digits = !port.isEmpty();
    for (const QChar c : port) digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    return digits && port.toInt() >= 1 && port.toInt() <= 65535;
}

QString HostLookup::NameIn(const QString& hostPort) {
    if (!IsHostWithPort(hostPort)) return QString();
    const QString host = hostPort.section(QLatin1Char(':'), 0, 0);
    return IsNumeric(host) ? QString() : host;
}

QString HostLookup::WithAddress(const QString& hostPort, const QString& address) {
    const int colon = hostPort.indexOf(QLatin1Char(':'));
    return colon < 0 ? address : address + hostPort.mid(colon);
}

void HostLookup::SetResolver(Resolver resolver) {
    std::lock_guard<std::mutex> lock(gResolverMutex);
    CurrentResolver() = resolver ? std::move(resolver) : Resolver(&SystemResolver);
}

int HostLookup::Start(const QString& host, int timeoutMs, Done done) {
    const int ticket = ++mNextTicket;
    const std::string name = host.toStdString();
    mRequests[ticket] = Request{name, std::move(done)};
    auto flight = mWaiting.find(name);
    if (flight != mWaiting.end()) {
        flight->second.push_back(ticket);
    } else {
        mWaiting[name].push_back(ticket);
        Resolver resolver;
        {
            std::lock_guard<std::mutex> lock(gResolverMutex);
            resolver = CurrentResolver();
        }
        std::shared_ptr<Shared> shared = mShared;
        try {
            // Detached: a look-up that hangs past the program's end holds
            // nothing but the shared record.
            std::thread([shared, name, resolver] {
                std::string address;
                const bool ok = resolver(name, &address);
                std::lock_guard<std::mutex> lock(shared->mutex);
                if (shared->owner)
                    QCoreApplication::postEvent(shared->owner, new LookupDoneEvent(name, ok, address));
            }).detach();
        } catch (const std::system_error&) {
            QCoreApplication::postEvent(this, new LookupDoneEvent(name, false, std::string()));
        }
    }
    QTimer::singleShot(timeoutMs < 0 ? 0 : timeoutMs, Qt::PreciseTimer, this,
                       [this, ticket] { Finish(ticket, Result::TimedOut, QString()); });
    return ticket;
}

void HostLookup::Cancel(int ticket) {
    auto r = mRequests.find(ticket);
    if (r == mRequests.end()) return;
    auto flight = mWaiting.find(r->second.host);
    if (flight != mWaiting.end()) {
        auto& tickets = flight->second;
        for (auto t = tickets.begin(); t != tickets.end(); ++t)
            if (*t == ticket) {
                tickets.erase(t);
                break;
            }
    }
    mRequests.erase(r);
}

void HostLookup::CancelAll() {
    for (auto& flight : mWaiting) flight.second.clear();
    mRequests.clear();
}

void HostLookup::Finish(int ticket, Result result, const QString& address) {
    auto r = mRequests.find(ticket);
    if (r == mRequests.end()) return;
    Done done = std::move(r->second.done);
    Cancel(ticket);
    if (done) done(result, address);
}

bool HostLookup::event(QEvent* e) {
    if (e->type() != kLookupDone) return QObject::event(e);
    auto* done = static_cast<LookupDoneEvent*>(e);
    auto flight = mWaiting.find(done->host);
    if (flight == mWaiting.end()) return true;
    const std::vector<int> tickets = flight->second;
    mWaiting.erase(flight);  // the next look-up of this name asks the resolver again
    const QString address = QString::fromStdString(done->address);
    for (int ticket : tickets) Finish(ticket, done->ok ? Result::Found : Result::NotFound, address);
    return true;
}
