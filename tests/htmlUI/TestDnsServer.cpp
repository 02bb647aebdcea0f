/*
 * Runs a small UDP name server for tests on one background thread. Run loops over three steps: it
 * sends the replies that have come due, waits briefly for a datagram and hands it to Handle, which
 * parses the question, records it, asks the policy and queues a reply with its due time. The queue
 * of replies is local to that thread, while the policy, the query list and the stop flag are
 * shared with the test under one mutex.
 */
#include "tests/htmlUI/TestDnsServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace zvtest {
namespace {

void Put16(std::string* out, unsigned value) {
    out->push_back(static_cast<char>((value >> 8) & 0xff));
    out->push_back(static_cast<char>(value & 0xff));
}

// The casts keep bytes of 0x80 and above from being sign-extended into the result. The caller
// makes sure that at + 1 lies inside the string.
unsigned Get16(const std::string& in, size_t at) {
    return (static_cast<unsigned char>(in[at]) << 8) | static_cast<unsigned char>(in[at + 1]);
}

}  // namespace

TestDnsServer::TestDnsServer(int fd) : fd_(fd) {
    fcntl(fd_, F_SETFD, FD_CLOEXEC);  // the servers the test starts have no use for it
    thread_ = std::thread([this] { Run(); });
}

TestDnsServer::~TestDnsServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    // Joined with the mutex released, as Run needs it to see the flag, and before the close, so
    // the thread never polls a closed descriptor. Replies still waiting are dropped.
    thread_.join();
    close(fd_);
}

void TestDnsServer::SetPolicy(Policy policy) {
    std::lock_guard<std::mutex> lock(mutex_);
    policy_ = std::move(policy);
}

std::vector<TestDnsServer::Query> TestDnsServer::Queries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queries_;
}

void TestDnsServer::Run() {
    std::vector<Pending> later;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
        }
        const Clock::time_point now = Clock::now();
        for (auto p = later.begin(); p != later.end();) {
            if (p->due > now) {
                ++p;
                continue;
            }
            sendto(fd_, p->bytes.data(), p->bytes.size(), 0, reinterpret_cast<const sockaddr*>(p->peer.data()),
                   static_cast<socklen_t>(p->peer.size()));
            p = later.erase(p);
        }
        pollfd pfd{fd_, POLLIN, 0};
        // The 20 ms limit brings the loop back to the stop flag and the waiting replies when no
        // query arrives, so a reply can leave about that much after its due time.
        if (poll(&pfd, 1, 20) <= 0) continue;
        char buffer[1500];
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n <= 0) continue;
        Handle(std::string(buffer, static_cast<size_t>(n)),
               std::string(reinterpret_cast<const char*>(&from), fromLength), &later);
    }
}

void TestDnsServer::Handle(const std::string& query, const std::string& peer, std::vector<Pending>* later) {
    // One question, its name as labels: anything else is dropped.
    if (query.size() < 12 || Get16(query, 4) < 1 || (static_cast<unsigned char>(query[2]) & 0x80)) return;
    std::string name;
    size_t at = 12;
    while (at < query.size() && query[at] != 0) {
        const size_t length = static_cast<unsigned char>(query[at]);
        if (length > 63 || at + 1 + length >= query.size()) return;
        if (!name.empty()) name += '.';
        name.append(query, at + 1, length);
        at += 1 + length;
    }
    // Five bytes must remain: the name's closing zero, two of type and two of class.
    if (at + 5 > query.size()) return;
    const unsigned type = Get16(query, at + 1);
    const size_t questionEnd = at + 5;
    Answer answer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the policy is asked, so queries left unanswered are listed too. The
        // policy runs with the mutex held and must not call SetPolicy or Queries, which would
        // deadlock.
        queries_.push_back({name, static_cast<int>(type), Clock::now()});
        if (policy_) answer = policy_(name);
    }
    if (answer.kind == Kind::Silent) return;
    std::string rdata;
    if (answer.kind == Kind::Addresses) {
        in_addr a4{};
        in6_addr a6{};
        if (type == 1 && !answer.ipv4.empty() && inet_pton(AF_INET, answer.ipv4.c_str(), &a4) == 1)
            rdata.assign(reinterpret_cast<const char*>(&a4), sizeof a4);
        if (type == 28 && !answer.ipv6.empty() && inet_pton(AF_INET6, answer.ipv6.c_str(), &a6) == 1)
            rdata.assign(reinterpret_cast<const char*>(&a6), sizeof a6);
    }
    std::string reply;
    reply.append(query, 0, 2);  // the id
    // A response, the query's opcode and recursion flag, authoritative,
    // recursion available; NXDOMAIN or no error.
    const unsigned flags = 0x8000 | (Get16(query, 2) & 0x7900) | 0x0400 | 0x0080 |
                           (answer.kind == Kind::NoSuchName ? 3 : 0);
    // A query with flags 0x0100 gets 0x8580, or 0x8583 when there is no such name.
    Put16(&reply, flags);
    Put16(&reply, 1);
    Put16(&reply, rdata.empty() ? 0 : 1);
    Put16(&reply, 0);
    Put16(&reply, 0);
    reply.append(query, 12, questionEnd - 12);
    if (!rdata.empty()) {
        // A compression pointer: the two top bits mark it, and the rest is offset 12, where the
        // question starts right after the header.
        Put16(&reply, 0xc00c);  // the question's name
        Put16(&reply, type);
        Put16(&reply, 1);  // IN
        Put16(&reply, 0);  // a time to live of 0: nothing kept
        Put16(&reply, 0);
        Put16(&reply, static_cast<unsigned>(rdata.size()));
        reply += rdata;
    }
    later->push_back({Clock::now() + std::chrono::milliseconds(std::max(0, answer.delayMs)), reply, peer});
}

}  // namespace zvtest
