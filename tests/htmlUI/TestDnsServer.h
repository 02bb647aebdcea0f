// A DNS server of a test's own, on a UDP socket the test gives it (port 53 of
// a loopback address that a private /etc/resolv.conf names): it answers the
// queries for A and AAAA records as the test says (an address, no such name,
// a name without addresses of the type asked, or nothing at all), after a
// delay the test chooses, and keeps a list of the queries it got.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zvtest {

class TestDnsServer {
public:
    using Clock = std::chrono::steady_clock;
    enum class Kind { Silent, NoSuchName, Addresses };
    struct Answer {
        Kind kind = Kind::Silent;
        std::string ipv4, ipv6;  // Addresses: empty for a type the name has none of
        int delayMs = 0;
    };
    // Decides the answer to a query for the name when it arrives.
    using Policy = std::function<Answer(const std::string& name)>;
    struct Query {
        std::string name;
        int type;  // 1: A, 28: AAAA
        Clock::time_point at;
    };

    // Takes the socket (closed at the end); silent until a policy is set.
    explicit TestDnsServer(int fd);
    ~TestDnsServer();
    TestDnsServer(const TestDnsServer&) = delete;
    TestDnsServer& operator=(const TestDnsServer&) = delete;

    void SetPolicy(Policy policy);
    std::vector<Query> Queries();

private:
    struct Pending {
        Clock::time_point due;
        std::string bytes;
        std::string peer;  // the sender's sockaddr
    };
    void Run();
    void Handle(const std::string& query, const std::string& peer, std::vector<Pending>* later);

    int fd_;
    std::mutex mutex_;
    Policy policy_;
    std::vector<Query> queries_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace zvtest
