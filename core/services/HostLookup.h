// Host names looked up off the calling thread: a resolver that takes queries
// and never answers must not stop the window's thread (or anything holding
// the engine's lock). The answer comes back through this object's event loop.
#pragma once

#include <QEvent>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class HostLookup : public QObject {
public:
    // NoIPv4: the name has IPv6 addresses only, which the engine cannot use.
    enum class Result { Found, NotFound, NoIPv4, TimedOut };
    // address: the host's first IPv4 address, dotted, when found.
    using Done = std::function<void(Result result, const QString& address)>;
    // The blocking look-up itself: Found with the dotted IPv4 address, or
    // NotFound or NoIPv4 (never TimedOut: the caller's clock decides that).
    using Resolver = std::function<Result(const std::string& host, std::string* address)>;

    explicit HostLookup(QObject* parent = nullptr);
    ~HostLookup() override;

    // A dotted IPv4 address, which needs no look-up.
    static bool IsNumeric(const QString& host);
    // A "host[:port]" setting the engine can take: a host, and a port from
    // 1 to 65535 when there is a colon.
    static bool IsHostWithPort(const QString& hostPort);
    // The name in a "host[:port]" setting that is to be looked up before the
    // engine is given it; empty for an address, or for a setting the engine
    // refuses as it stands (no host, a port outside 1..65535).
    static QString NameIn(const QString& hostPort);
    // The setting with its host replaced by the address found for it.
    static QString WithAddress(const QString& hostPort, const QString& address);

    // Starts looking up host; done runs later on this object's thread, once,
    // unless the ticket is cancelled first. A look-up joins the worker of an
    // earlier one of the same name only while that one's query may still be
    // answered: before its own time-out, and no longer than the system's
    // resolver waits for the answer to one query. After that it asks afresh,
    // so a resolver that has come back is heard; the worker left behind is
    // abandoned, never waited on. An address found for the name reaches
    // every look-up of it still waiting, whichever query it waits on.
    int Start(const QString& host, int timeoutMs, Done done);
    void Cancel(int ticket);
    void CancelAll();
    // The address the newest answer found for the name; empty when none did.
    QString LastAddress(const QString& host) const;
    // Runs on every answer that finds an address, after the look-ups waiting
    // for it have theirs: one that gave up earlier may use it.
    using Found = std::function<void(const QString& host, const QString& address)>;
    void SetFoundListener(Found found) { mFound = std::move(found); }

    // getaddrinfo by default; tests put a slow or failing one in its place.
    static void SetResolver(Resolver resolver);

protected:
    bool event(QEvent* e) override;

private:
    struct Shared;
    struct Flight {  // one worker's look-up and the tickets waiting on it
        std::string host;
        std::vector<int> tickets;
        std::chrono::steady_clock::time_point joinableUntil;
    };
    struct Request {
        int flight;
        Done done;
    };
    int StartFlight(const std::string& host, int timeoutMs);
    void Finish(int ticket, Result result, const QString& address);

    std::shared_ptr<Shared> mShared;
    std::map<int, Request> mRequests;
    std::map<int, Flight> mFlights;  // workers whose answer is still to come
    std::map<std::string, QString> mLastFound;
    Found mFound;
    int mNextTicket = 0;
    int mNextFlight = 0;
};
