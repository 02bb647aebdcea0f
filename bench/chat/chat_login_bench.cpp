// The chat login over a slow network: a TCP relay adds 50 ms each way between
// the chat client and a real prosody on loopback. Measured from the start of
// the connect until the roster has come and the presence of a contact already
// online has reached the presence listener (what the main page is told), as a
// count of round trips of 100 ms. The client is polled without the
// application tick's pauses, so only network turns count.
#include "chat/client/JabberClient.h"
#include "tests/chat/xmpp/xmpp_test_support.h"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <mutex>

namespace {

// Two threads share the work: the benchmark's thread runs both chat clients by polling them, while
// the relay's thread carries alice's bytes to and from the server. Alice first logs in directly to
// set up the roster with bob, then each timed login goes through the relay with a new client and
// listener. The clock stops when bob's presence reaches that listener. Only data is held back: the
// TCP connect to the relay itself completes on loopback without the delay.
const int kDelayMs = 50;

// Forwards one connection at a time, every chunk delayed by kDelayMs.
class DelayRelay {
public:
    explicit DelayRelay(int upstreamPort) : upstream_(upstreamPort) {
        listen_ = xt::ListenOnLoopback(&port_);
        thread_ = std::thread([this] { Serve(); });
    }
    // stop_ is set first so that both loops end, then the shutdown wakes a poll waiting on the
    // listening socket. The descriptor is closed only after the join, as the thread uses it until
    // then.
    ~DelayRelay() {
        stop_ = true;
        shutdown(listen_, SHUT_RDWR);
        thread_.join();
        close(listen_);
    }
    int port() const { return port_; }

private:
    struct Chunk {
        // Time in xt::NowMs() milliseconds from which the chunk may be sent. The delay is the same
        // for each chunk, so a queue is in order of due and looking at its front is enough.
        long due;
        std::string data;
    };
    // A second client waits in the listen queue until Pump returns for the first.
    void Serve() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            int client = accept(listen_, nullptr, nullptr);
            if (client < 0) return;
            int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(upstream_));
            if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(client);
                close(server);
                continue;
            }
            Pump(client, server);
            close(client);
            close(server);
        }
    }
    // Both directions on this thread: read what is there, send what is due.
    void Pump(int a, int b) {
        std::deque<Chunk> toB, toA;
        bool open = true;
        // After one side closes, the loop goes on until the queues are empty: a chunk read at 1000
        // still goes out at 1050. Setting stop_ drops what is left.
        while (!stop_ && (open || !toA.empty() || !toB.empty())) {
            long now = xt::NowMs();
            for (auto* q : {&toB, &toA}) {
                int fd = q == &toB ? b : a;
                while (!q->empty() && q->front().due <= now) {
                    xt::SendAll(fd, q->front().data);
                    q->pop_front();
                }
            }
            // A closed socket would make poll return at once each time, so the wait here is a
            // plain sleep.
            if (!open) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            // The 1 ms time-out bounds the wait before the queues are looked at again when no data
            // arrives.
            if (poll(p, 2, 1) <= 0) continue;
            char buf[16384];
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    open = false;
                    continue;
                }
                (i == 0 ? toB : toA).push_back({xt::NowMs() + kDelayMs, std::string(buf, static_cast<size_t>(n))});
            }
        }
    }

    int upstream_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Listener : IPresenceListener, IIMClientToAppCallback {
    // Nothing sets this back to false, so each login needs a new Listener.
    bool bobOnline = false;
    void OnPresenceChange(const QString& jid, const int& presence, const QString&) override {
        if (jid == QLatin1String("bob@example.test") && presence == UOS_ONLINE) bobOnline = true;
    }
    // The callback owns info and must free it.
    void OnIMClientEvent(int, IMEventInfo* info) override { delete info; }
};

// The listener serves as both callbacks and must outlive the client, so callers declare it first.
// The caller owns the result.
JabberClient* MakeAlice(Listener* l) {
    return new JabberClient(l, l, QStringLiteral("alice@example.test/Zorvelin"), QStringLiteral("s3cr3t"), 1,
                            UOS_ONLINE, QString(), 5);
}

// Reads bob's stream too when given one, since no other thread does it. done() is tested once more
// after the deadline.
bool PollUntil(JabberClient* c, xt::Login* bob, const std::function<bool()>& done, int ms) {
    long end = xt::NowMs() + ms;
    IMEventInfo info;
    while (xt::NowMs() < end) {
        c->Poll(0, &info);
        if (bob) xmpp_stream_recv(bob->stream, 0);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return done();
}

void BM_ChatLoginThroughDelayRelay(benchmark::State& state) {
    xt::Prosody server;
    if (!server.ok) {
        state.SkipWithError("prosody did not start");
        return;
    }
    io_openssl_set_ca_file(server.ca().c_str());
    // bob is online and in alice's roster both ways.
    xt::Login bob("bob", "s3cr3t", "example.test", "bench");
    if (bob.Connect("127.0.0.1", server.port) != 0) {
        state.SkipWithError("bob could not log in");
        return;
    }
    xmpp_stream_send_raw(bob.stream, "<presence/>");
    {
        Listener l;
        std::unique_ptr<JabberClient> alice(MakeAlice(&l));
        alice->Connect(QStringLiteral("127.0.0.1"), server.port, false);
        PollUntil(alice.get(), &bob, [&] { return alice->GetState() == IMSTATE_CONNECTED; }, 10000);
        alice->SendSubscriptionRequest(QStringLiteral("bob@example.test"), QString());
        // "subscribed" grants alice bob's presence, which the timed logins wait for; "subscribe"
        // asks for the other direction.
        xmpp_stream_send_raw(bob.stream, "<presence to='alice@example.test' type='subscribed'/>"
                                         "<presence to='alice@example.test' type='subscribe'/>");
        if (!PollUntil(alice.get(), &bob, [&] { return l.bobOnline; }, 10000)) {
            state.SkipWithError("the roster could not be set up");
            return;
        }
    }
    DelayRelay relay(server.port);
    double rounds = 0;
    for (auto _ : state) {
        Listener l;
        std::unique_ptr<JabberClient> alice(MakeAlice(&l));
        long t0 = xt::NowMs();
        try {
            alice->Connect(QStringLiteral("127.0.0.1"), relay.port(), false);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        if (!PollUntil(alice.get(), &bob, [&] { return l.bobOnline; }, 20000)) {
            state.SkipWithError("no presence of bob");
            return;
        }
        long ms = xt::NowMs() - t0;
        // 1100 ms / (2 * 50) gives 11 round trips, the target below.
        rounds = ms / (2.0 * kDelayMs);
        // In seconds. With manual time, the client's destruction and the sleep below are not
        // counted.
        state.SetIterationTime(ms / 1000.0);
        // The client must go before the sleep: the relay serves the next login only once this
        // connection has ended.
        alice.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the relay's connection ends
    }
    // The figure of the last login, not a mean.
    state.counters["round_trips"] = rounds;
    state.counters["target"] = 11;
    io_openssl_set_ca_file(nullptr);
}
BENCHMARK(BM_ChatLoginThroughDelayRelay)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
