#include "core/services/HostLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// 0 with the first address of the family as text, else getaddrinfo's error.
int FirstAddress(const std::string& host, int family, std::string* address) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    const int error = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (error != 0) return error;
    int found = EAI_NONAME;
    for (addrinfo* p = res; p && found != 0; p = p->ai_next) {
        if (p->ai_family != family || !p->ai_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const void* where = family == AF_INET
                                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
        if (inet_ntop(family, where, text, sizeof text)) {
            *address = text;
            found = 0;
        }
    }
    freeaddrinfo(res);
    return found;
}

HostLookup::Result SystemResolver(const std::string& host, std::string* address) {
    // The engine speaks IPv4 only.
    const int error = FirstAddress(host, AF_INET, address);
    if (error == 0) return HostLookup::Result::Found;
    // A name without an IPv4 address is not a name that does not exist:
    // one with IPv6 addresses only is told apart. Not asked after a resolver
    // that failed or did not answer.
    if (error == EAI_NONAME || error == EAI_NODATA || error == EAI_ADDRFAMILY) {
        std::string v6;
        if (FirstAddress(host, AF_INET6, &v6) == 0) return HostLookup::Result::NoIPv4;
    }
    return HostLookup::Result::NotFound;
}

// How long the system's resolver waits for the answer to one query
// (resolv.conf's timeout): a query unanswered for longer is taken as lost.
int ResolverQueryTimeoutMs() {
    struct __res_state state {};
    const int seconds = res_ninit(&state) == 0 ? state.retrans : 0;
    res_nclose(&state);
    return seconds > 0 ? seconds * 1000 : RES_TIMEOUT * 1000;
}

std::mutex gResolverMutex;
HostLookup::Resolver& CurrentResolver() {
    static HostLookup::Resolver resolver = &SystemResolver;
    return resolver;
}

const QEvent::Type kLookupDone = static_cast<QEvent::Type>(QEvent::registerEventType());

struct LookupDoneEvent : QEvent {
    LookupDoneEvent(int flight, HostLookup::Result result, std::string address)
        : QEvent(kLookupDone), flight(flight), result(result), address(std::move(address)) {}
    int flight;
    HostLookup::Result result;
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
    const auto now = std::chrono::steady_clock::now();
    int flight = 0;
    for (auto f = mFlights.begin(); f != mFlights.end();) {
        if (now < f->second.joinableUntil) {
            if (f->second.host == name) flight = f->first;
            ++f;
        } else if (f->second.tickets.empty()) {
            f = mFlights.erase(f);  // nobody waits for it, nobody may join it: its answer would be dropped
        } else {
            ++f;
        }
    }
    if (!flight) flight = StartFlight(name, timeoutMs);
    mFlights[flight].tickets.push_back(ticket);
    mRequests[ticket] = Request{flight, std::move(done)};
    QTimer::singleShot(timeoutMs < 0 ? 0 : timeoutMs, Qt::PreciseTimer, this,
                       [this, ticket] { Finish(ticket, Result::TimedOut, QString()); });
    return ticket;
}

int HostLookup::StartFlight(const std::string& name, int timeoutMs) {
    const int flight = ++mNextFlight;
    const int joinMs = std::max(0, std::min(timeoutMs, ResolverQueryTimeoutMs()));
    mFlights[flight] = Flight{name, {}, std::chrono::steady_clock::now() + std::chrono::milliseconds(joinMs)};
    Resolver resolver;
    {
        std::lock_guard<std::mutex> lock(gResolverMutex);
        resolver = CurrentResolver();
    }
    std::shared_ptr<Shared> shared = mShared;
    try {
        // Detached: a look-up that hangs past the program's end holds
        // nothing but the shared record.
        std::thread([shared, flight, name, resolver] {
            std::string address;
            const Result result = resolver(name, &address);
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (shared->owner)
                QCoreApplication::postEvent(shared->owner, new LookupDoneEvent(flight, result, address));
        }).detach();
    } catch (const std::system_error&) {
        QCoreApplication::postEvent(this, new LookupDoneEvent(flight, Result::NotFound, std::string()));
    }
    return flight;
}

void HostLookup::Cancel(int ticket) {
    auto r = mRequests.find(ticket);
    if (r == mRequests.end()) return;
    auto flight = mFlights.find(r->second.flight);
    if (flight != mFlights.end()) {
        auto& tickets = flight->second.tickets;
        tickets.erase(std::remove(tickets.begin(), tickets.end(), ticket), tickets.end());
    }
    mRequests.erase(r);
}

void HostLookup::CancelAll() {
    mRequests.clear();
    mFlights.clear();  // the answers still to come find nobody
}

void HostLookup::Finish(int ticket, Result result, const QString& address) {
    auto r = mRequests.find(ticket);
    if (r == mRequests.end()) return;
    Done done = std::move(r->second.done);
    Cancel(ticket);
    if (done) done(result, address);
}

bool HostLookup::event(QEvent* e) {
    {
        // A worker makes its event under this lock. Taking it here orders
        // the worker's writes before these reads in a way ThreadSanitizer
        // sees too (Qt's own queue lock is not instrumented).
        std::lock_guard<std::mutex> lock(mShared->mutex);
    }
    if (e->type() != kLookupDone) return QObject::event(e);
    auto* done = static_cast<LookupDoneEvent*>(e);
    auto flight = mFlights.find(done->flight);
    if (flight == mFlights.end()) return true;
    std::vector<int> tickets = flight->second.tickets;
    const std::string host = flight->second.host;
    mFlights.erase(flight);  // the next look-up of this name asks the resolver again
    const QString address = QString::fromStdString(done->address);
    if (done->result == Result::Found) {
        mLastFound[host] = address;
        // The name is found: look-ups waiting on an older query of it, which
        // may never be answered, take this answer. Not a failure: that may
        // be an old query giving up while a newer one is still answered.
        for (auto f = mFlights.begin(); f != mFlights.end();) {
            if (f->second.host != host) {
                ++f;
                continue;
            }
            tickets.insert(tickets.end(), f->second.tickets.begin(), f->second.tickets.end());
            f = mFlights.erase(f);
        }
    }
    for (int ticket : tickets) Finish(ticket, done->result, address);
    if (done->result == Result::Found && mFound) mFound(QString::fromStdString(host), address);
    return true;
}

QString HostLookup::LastAddress(const QString& host) const {
    const auto found = mLastFound.find(host.toStdString());
    return found == mLastFound.end() ? QString() : found->second;
}
