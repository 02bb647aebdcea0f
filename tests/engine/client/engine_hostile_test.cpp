// The running engine (its own processing thread) in a call with a scripted
// server, while datagrams nobody should act on arrive: frames forged from the
// server's address and port, NEWs from other ports of the server's host, and
// random bytes. The call and the registration must go on, voice must keep
// leaving on time, and the engine thread must not spend itself on the flood.
#include "engine/audio/voip_audio_driver.h"
#include "engine/client/voip.h"
#include "engine/client/voip_internal.h"
#include "engine/iax2/iax_session.h"
#include "tests/engine/client/fake_server.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace enginetest;
using Clock = std::chrono::steady_clock;

struct Ev {
    int type = 0, handle = 0, state = 0, id = 0, reply = 0;
};
std::mutex gMutex;
std::vector<Ev> gEvents;
// The engine thread's work in order while a test traces it: 'T' for a text
// received on the call, 'A' for the audio service asking for the microphone.
std::atomic<bool> gTracing{false};
std::string gTrace;  // under gMutex

int Record(voip_event_record* e) {
    Ev v;
    v.type = e->type;
    if (e->type == VOIP_EVENT_STATE) {
        v.handle = e->ev.state.call_handle;
        v.state = e->ev.state.state;
    } else if (e->type == VOIP_EVENT_REGISTRATION) {
        v.id = e->ev.reg.id;
        v.reply = e->ev.reg.reply;
    } else if (e->type != VOIP_EVENT_TEXT && e->type != VOIP_EVENT_ERROR) {
        return VOIP_EVENT_HANDLED;
    }
    std::lock_guard<std::mutex> g(gMutex);
    if (gTracing && e->type == VOIP_EVENT_TEXT && e->ev.text.subtype == voip_text_received) gTrace += 'T';
    gEvents.push_back(v);
    return VOIP_EVENT_HANDLED;
}

// The engine's socket read, made slow (as on a loaded machine), and traced
// as 'R' per datagram.
ssize_t SlowTracedRecv(int fd, void* data, size_t len, int flags, sockaddr* from, socklen_t* fromlen) {
    const ssize_t r = recvfrom(fd, data, len, flags, from, fromlen);
    if (r >= 0) {
        const auto until = Clock::now() + std::chrono::microseconds(40);
        while (Clock::now() < until) {
        }
        std::lock_guard<std::mutex> g(gMutex);
        if (gTracing) gTrace += 'R';
    }
    return r;
}

std::atomic<long> gLogLines{0};
void CountLog(unsigned, const char*, va_list) { gLogLines++; }

std::vector<Ev> Take(int type) {
    std::lock_guard<std::mutex> g(gMutex);
    std::vector<Ev> out;
    for (const Ev& e : gEvents)
        if (e.type == type) out.push_back(e);
    gEvents.clear();
    return out;
}

// The microphone: a real-time source that has captured as many samples as
// the wall clock says since the call began.
Clock::time_point gMicStart;
long gMicTaken = 0;
int ClockInput(voip_audio_driver_ops*, short* samples, int* count) {
    if (gTracing) {
        std::lock_guard<std::mutex> g(gMutex);
        gTrace += 'A';
    }
    const long captured =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - gMicStart).count() * 8 / 1000;
    if (captured - gMicTaken < *count) {
        *count = 0;
        return 0;
    }
    for (int i = 0; i < *count; ++i)
        samples[i] = static_cast<short>(8000 * std::sin((gMicTaken + i) * 2 * M_PI * 440 / 8000));
    gMicTaken += *count;
    return 0;
}
std::atomic<long> gPlayed{0};
int CountOutput(voip_audio_driver_ops*, short*, int count) {
    gPlayed += count;
    return 0;
}

// CPU time (user + system, ms) of the engine's processing thread.
long EngineThreadCpuMs() {
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    long ms = -1;
    while (dirent* e = readdir(d)) {
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name != "voip-engine") continue;
        std::ifstream stat(task + "/stat");
        std::string line;
        std::getline(stat, line);
        // Fields after the command's closing parenthesis; utime and stime
        // are the 12th and 13th of them.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 1; i <= 13 && rest >> field; ++i) {
            if (i == 12) utime = std::stol(field);
            if (i == 13) stime = std::stol(field);
        }
        ms = (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
    }
    closedir(d);
    return ms;
}

std::vector<uint8_t> Header(uint16_t scall, uint16_t dcall, uint32_t ts, uint8_t oseq, uint8_t iseq, int type,
                            int sub) {
    return {static_cast<uint8_t>(0x80 | (scall >> 8)), static_cast<uint8_t>(scall),
            static_cast<uint8_t>(dcall >> 8),          static_cast<uint8_t>(dcall),
            uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts),
            oseq, iseq, static_cast<uint8_t>(type), Compress(sub)};
}

void SendTo(int fd, const sockaddr_in& to, const std::vector<uint8_t>& bytes) {
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Sends `total` datagrams made by make(i) spread evenly over `span`.
template <typename Make>
void Paced(int total, std::chrono::milliseconds span, Make make) {
    const auto start = Clock::now();
    for (int i = 0; i < total; ++i) {
        make(i);
        if (i % 100 == 99) std::this_thread::sleep_until(start + span * (i + 1) / total);
    }
}

class HostileTest : public ::testing::Test {
protected:
    void SetUp() override {
        iax_use_jitterbuffer = 0;
        voip_accept_direct_calls = 0;  // only the registration server may ring
        voip_log_mask_set(63);
        voip_log_callback_set(&CountLog);
        voip_event_callback_set(&Record);
        ASSERT_EQ(voip_engine_init(VOIP_AUDIO_MODE_FILE, 3), 0);
        voip_driver->input = &ClockInput;
        voip_driver->output = &CountOutput;
        voip_preferred_format = voip_allowed_formats = VOIP_FORMAT_ULAW;
        server_.set_engine_port(iax_get_port());
        server_.set_pump([] { voip_process_step(); });
        engine_ = server_.engine();

        const std::string host = "127.0.0.1:" + std::to_string(server_.port());
        reg_id_ = voip_registration_create("alice", "s3cret", host.c_str());
        ASSERT_GT(reg_id_, 0);
        Frame regreq;
        ASSERT_TRUE(server_.Wait(kIax, kRegreq, &regreq, 10000));
        reg_ = &server_.DialogOf(regreq);
        server_.SendIax(*reg_, kRegack, Ies().U16(kIeRefresh, 300));
        server_.Settle(100);

        call_ = &server_.NewDialog();
        server_.SendIax(*call_, kNew,
                        Ies().U16(kIeVersion, 2).Str(kIeCalledNumber, "5550100")
                            .Str(kIeCallingNumber, "200").Str(kIeCallingName, "Server")
                            .U32(kIeFormat, VOIP_FORMAT_ULAW).U32(kIeCapability, VOIP_FORMAT_ULAW));
        ASSERT_TRUE(server_.Wait(kIax, kAccept, nullptr, 10000));
        const std::vector<Ev> st = Take(VOIP_EVENT_STATE);
        ASSERT_FALSE(st.empty());
        handle_ = st[0].handle;
        gMicStart = Clock::now();
        gMicTaken = 0;
        voip_call_select(handle_ & 0xffff);  // answers it
        ASSERT_TRUE(server_.Wait(kControl, kAnswer, nullptr, 10000));
        server_.set_pump(nullptr);
        ASSERT_EQ(voip_thread_start(), 0);
        Serve(std::chrono::milliseconds(500));
        Take(VOIP_EVENT_STATE);
    }
    void TearDown() override {
        gTracing = false;
        voip_thread_stop();
        voip_calls_hangup_all();
        while (voip_registrations) voip_registration_remove(voip_registrations->id);
        voip_engine_shutdown();
        iax_shutdown();
        voip_event_callback_set(nullptr);
        voip_log_callback_set(nullptr);
        Take(0);
    }

    // The server's side for a while: its voice every 20 ms (unless stopped),
    // and the engine's frames read and acknowledged.
    void Serve(std::chrono::milliseconds span, bool voice = true) {
        const auto end = Clock::now() + span;
        auto next = Clock::now();
        const std::vector<uint8_t> payload(160, 0x55);
        while (Clock::now() < end) {
            if (voice && Clock::now() >= next) {
                server_.SendMini(*call_, payload);
                next += std::chrono::milliseconds(20);
            }
            server_.Forget();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    int CallState() {
        VoipLockGuard lock(voip_engine_mutex());
        voip_call_appearance* c = voip_call_lookup(handle_);
        return c ? c->state : 0;
    }
    bool Registered() {
        VoipLockGuard lock(voip_engine_mutex());
        for (voip_registration_record* r = voip_registrations; r; r = r->next)
            if (r->id == reg_id_) return true;
        return false;
    }

    struct Figures {
        double gap_ms = 0;  // largest gap between the engine's voice frames
        int late = 0;       // gaps over 60 ms
        double cpu_pct = 0; // share of one core the engine thread used
    };

    // Runs flood() on its own thread while serving the call and measures
    // the engine's voice and CPU meanwhile. A shared machine may stall any
    // thread once in a while (seen without any flood too), so the checks
    // allow a few late frames; a flood that holds the engine makes many.
    template <typename Flood>
    Figures UnderFlood(const char* what, Flood flood) {
        Figures fig;
        const size_t first = server_.voice_times().size();
        const long cpu0 = EngineThreadCpuMs();
        const auto t0 = Clock::now();
        std::atomic<bool> done{false};
        std::thread t([&] {
            flood();
            done = true;
        });
        while (!done) Serve(std::chrono::milliseconds(20));
        t.join();
        Serve(std::chrono::milliseconds(200));
        const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        fig.cpu_pct = 100.0 * (EngineThreadCpuMs() - cpu0) / wall;
        const std::vector<int64_t>& at = server_.voice_times();
        int64_t most = 0;
        for (size_t i = first + 1; i < at.size(); ++i) {
            most = std::max(most, at[i] - at[i - 1]);
            fig.late += at[i] - at[i - 1] > 60000;
        }
        fig.gap_ms = most / 1000.0;
        printf("%s: largest voice gap %.1f ms, %d gaps over 60 ms, engine thread CPU %.0f %%\n", what,
               fig.gap_ms, fig.late, fig.cpu_pct);
        EXPECT_GT(at.size() - first, static_cast<size_t>(wall / 20 * 0.8)) << what << ": the engine's voice went on";
        EXPECT_LE(fig.late, 5) << what;
        EXPECT_LT(fig.cpu_pct, 40.0) << what;
        return fig;
    }

    // Voice both ways over the next second, and the call and registration up.
    void ExpectCallGoesOn() {
        const size_t sent = server_.voice_times().size();
        const long played = gPlayed;
        Serve(std::chrono::milliseconds(1000));
        EXPECT_GT(server_.voice_times().size() - sent, 25u) << "voice from the engine";
        EXPECT_GT(gPlayed - played, 25 * 160) << "voice to the engine";
        EXPECT_TRUE(CallState() & STATE_COMPLETE) << CallState();
        EXPECT_TRUE(Registered());
        for (const Ev& e : Take(VOIP_EVENT_STATE)) ADD_FAILURE() << "state " << e.state << " of " << e.handle;
        for (const Ev& e : Take(VOIP_EVENT_REGISTRATION)) EXPECT_EQ(e.reply, VOIP_REGISTRATION_ACCEPTED);
    }

    FakeServer server_;
    sockaddr_in engine_{};
    Dialog* reg_ = nullptr;
    Dialog* call_ = nullptr;
    int reg_id_ = -1;
    voip_call_handle handle_ = VOIP_NO_CALL;
};

// INVAL to every call number from random source numbers (the server's own
// one being what the forger does not know), TXREL to every call number with
// any sequence numbers, and HANGUP, REJECT and REGREJ from call number 0,
// all from the server's own address and port: nothing ends. Nor does the
// server's raw hang-up (INVAL, timestamp 0, both sequence numbers 0) from
// every source number to the four call numbers below the one a POKE's PONG
// shows. The server's real INVAL, once it has lost the call, ends it at once.
TEST_F(HostileTest, ForgedFramesFromTheServerEndNothing) {
    std::mt19937 rng(22);
    const int fd = server_.fd();
    const uint16_t server_call = call_->mine;

    // A POKE from anywhere is answered from a session of its own.
    const int prober = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(prober, reinterpret_cast<sockaddr*>(&a), sizeof a);
    SendTo(prober, engine_, Header(7, 0, 1000, 0, 0, kIax, kPoke));
    uint8_t pong[64] = {};
    bool answered = false;  // an ACK comes first
    for (pollfd p{prober, POLLIN, 0}; !answered && poll(&p, 1, 2000) == 1;)
        answered = recv(prober, pong, sizeof pong, 0) >= 12 && pong[10] == kIax && pong[11] == kPong;
    close(prober);
    ASSERT_TRUE(answered) << "the POKE is answered";
    const int probed = ((pong[0] << 8) | pong[1]) & 0x7fff;

    constexpr int kEarlier = 5 * 32767;
    UnderFlood("forged frames",
        [&] {
            Paced(kEarlier + 4 * 32768, std::chrono::milliseconds(9000), [&](int i) {
                if (i >= kEarlier) {
                    const int j = i - kEarlier;
                    const int below = j / 32768 + 1;
                    const uint16_t target = static_cast<uint16_t>((probed - below + 32766) % 32767 + 1);
                    SendTo(fd, engine_, Header(static_cast<uint16_t>(j % 32768), target, 0, 0, 0, kIax, kInval));
                    return;
                }
                const uint16_t callno = static_cast<uint16_t>(i % 32767 + 1);
                const int kind = i / 32767;
                const uint8_t oseq = static_cast<uint8_t>(rng()), iseq = static_cast<uint8_t>(rng());
                const uint32_t ts = rng();
                uint16_t source = static_cast<uint16_t>(rng() % 32767 + 1);
                if (source == server_call) source = static_cast<uint16_t>(source % 32767 + 1);
                std::vector<uint8_t> f;
                switch (kind) {
                case 0: f = Header(source, callno, ts, oseq, iseq, kIax, kInval); break;
                case 1:
                    f = Header(server_call, callno, ts, oseq, iseq, kIax, kTxrel);
                    f.insert(f.end(), {18, 2, static_cast<uint8_t>(rng() & 0x7f), 1});  // CALL NUMBER
                    break;
                case 2: f = Header(0, callno, ts, oseq, iseq, kIax, kHangup); break;
                case 3: f = Header(0, callno, ts, oseq, iseq, kIax, kReject); break;
                default: f = Header(0, callno, ts, oseq, iseq, kIax, kRegrej); break;
                }
                SendTo(fd, engine_, f);
            });
        });
    ExpectCallGoesOn();

    // The server loses the call: it answers the engine's next frame of it
    // (voice, or the PING at the latest) with its INVAL, which acknowledges
    // nothing. The call ends on it, not when the PING's retransmissions give
    // up (about 15 s).
    server_.Lose(*call_);
    const auto until = Clock::now() + std::chrono::seconds(20);
    bool ended = false;
    Clock::time_point ended_at;
    while (!ended && Clock::now() < until) {
        Serve(std::chrono::milliseconds(10), false);
        for (const Ev& e : Take(VOIP_EVENT_STATE)) ended |= e.handle == static_cast<int>(handle_) && e.state == 0;
        ended_at = Clock::now();
    }
    ASSERT_TRUE(ended) << "the server's INVAL ends the call";
    ASSERT_NE(server_.first_inval(), Clock::time_point());
    const double after_ms = std::chrono::duration<double, std::milli>(ended_at - server_.first_inval()).count();
    printf("the call ended %.0f ms after the server's INVAL\n", after_ms);
    EXPECT_LT(after_ms, 1000);
    EXPECT_TRUE(Registered());
}

// A transfer the server never began: TXREADY and then TXREL to every call
// number from the server's own address, port and call number, then TXCNT
// from a stranger's call number 0 with transfer id 0 and TXREL once more.
// Each sweep ends with a few more to the call's own number, so that one the
// kernel dropped under the flood does not hide a fault. The call stays with
// the server, its voice flowing both ways.
TEST_F(HostileTest, ForgedTransferFramesLeaveTheCallWithTheServer) {
    const int fd = server_.fd();
    const uint16_t server_call = call_->mine;
    const uint16_t engine_call = call_->theirs;
    const int stranger = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(stranger, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::mt19937 rng(106);
    constexpr int kSweep = 32767 + 3;
    const Figures fig = UnderFlood("forged transfer frames",
        [&] {
            Paced(4 * kSweep, std::chrono::milliseconds(4000), [&](int i) {
                const int j = i % kSweep;
                const uint16_t callno = j < 32767 ? static_cast<uint16_t>(j + 1) : engine_call;
                const uint8_t oseq = static_cast<uint8_t>(rng()), iseq = static_cast<uint8_t>(rng());
                std::vector<uint8_t> f;
                switch (i / kSweep) {
                case 0:
                    f = Header(server_call, callno, rng(), oseq, iseq, kIax, kTxready);
                    f.insert(f.end(), {kIeCallno, 2, static_cast<uint8_t>(callno >> 8), static_cast<uint8_t>(callno)});
                    break;
                case 2:
                    f = Header(0, callno, 0, 0, 0, kIax, kTxcnt);
                    f.insert(f.end(), {kIeTransferid, 4, 0, 0, 0, 0});
                    SendTo(stranger, engine_, f);
                    return;
                default:  // TXREL, before and after the TXCNTs
                    f = Header(server_call, callno, rng(), oseq, iseq, kIax, kTxrel);
                    f.insert(f.end(), {kIeCallno, 2, 0, 1});
                    break;
                }
                SendTo(fd, engine_, f);
            });
        });
    close(stranger);
    EXPECT_LT(fig.gap_ms, 200) << "voice to the server went on";
    ExpectCallGoesOn();
}

// 3000 NEWs from fresh ports of the server's own address, then 20 000 random
// datagrams: no stranger rings, voice leaves on time, the engine thread's
// share stays bounded and its log is not flooded.
TEST_F(HostileTest, FloodsNeitherRingNorStallTheCall) {
    const long lines0 = gLogLines;
    UnderFlood("3000 NEWs",
        [&] {
            Paced(3000, std::chrono::milliseconds(2500), [&](int i) {
                const int fd = socket(AF_INET, SOCK_DGRAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
                std::vector<uint8_t> f = Header(static_cast<uint16_t>(i % 32767 + 1), 0, 3, 0, 0, kIax, kNew);
                const Ies ies = Ies().U16(kIeVersion, 2).Str(kIeCallingNumber, "666")
                                    .U32(kIeFormat, VOIP_FORMAT_ULAW).U32(kIeCapability, VOIP_FORMAT_ULAW);
                f.insert(f.end(), ies.bytes.begin(), ies.bytes.end());
                SendTo(fd, engine_, f);
                close(fd);
            });
        });
    UnderFlood("20000 random datagrams",
        [&] {
            std::mt19937 rng(20000);
            std::vector<int> fds;
            for (int i = 0; i < 16; ++i) fds.push_back(socket(AF_INET, SOCK_DGRAM, 0));
            Paced(20000, std::chrono::milliseconds(2000), [&](int i) {
                std::vector<uint8_t> f(1 + rng() % 200);
                for (uint8_t& b : f) b = static_cast<uint8_t>(rng());
                SendTo(fds[i % fds.size()], engine_, f);
            });
            for (int fd : fds) close(fd);
        });
    for (const Ev& e : Take(VOIP_EVENT_STATE))
        ADD_FAILURE() << "an appearance changed: state " << e.state << " of " << e.handle;
    EXPECT_LT(gLogLines - lines0, 2000) << "log lines for 23 000 stray datagrams";
    ExpectCallGoesOn();
}

// More events than one pass takes, queued while the engine thread waits for
// its next pass: they are taken over several passes, with the audio served
// between them, and every one arrives.
TEST_F(HostileTest, QueuedEventsAreTakenOverSeveralPassesWithAudioBetween) {
    constexpr int kBurst = 200;  // more than three passes' worth; fits the socket's buffer
    {
        VoipLockGuard lock(voip_engine_mutex());  // the engine thread waits for it
        for (int i = 0; i < kBurst; ++i) server_.SendText(*call_, kText, 0, "t" + std::to_string(i));
        std::lock_guard<std::mutex> g(gMutex);
        gTrace.clear();
        gTracing = true;
    }
    std::string trace;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until && std::count(trace.begin(), trace.end(), 'T') < kBurst) {
        Serve(std::chrono::milliseconds(20));
        std::lock_guard<std::mutex> g(gMutex);
        trace = gTrace;
    }
    gTracing = false;
    ASSERT_EQ(std::count(trace.begin(), trace.end(), 'T'), kBurst) << trace;
    // Runs of texts between audio services: a pass ends at its cap, so the
    // longest run is exactly that.
    std::vector<int> runs;
    int run = 0;
    for (char c : trace + 'A') {
        if (c == 'T') {
            ++run;
        } else if (run > 0) {
            runs.push_back(run);
            run = 0;
        }
    }
    EXPECT_EQ(*std::max_element(runs.begin(), runs.end()), 64) << trace;
    ExpectCallGoesOn();
}

// Datagrams that make nothing, arriving faster than the engine reads them:
// each pass stops reading once its time is up, so the audio is served on
// every pass while the flood lasts.
TEST_F(HostileTest, FloodFasterThanTheEngineReadsLeavesAudioEveryPass) {
    {
        VoipLockGuard lock(voip_engine_mutex());
        iax_set_networking(nullptr, &SlowTracedRecv);
        std::lock_guard<std::mutex> g(gMutex);
        gTrace.clear();
        gTracing = true;
    }
    std::thread flood([&] {
        std::mt19937 rng(4);
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        Paced(40000, std::chrono::milliseconds(1000), [&](int) {  // 40 a ms, the engine reads 25
            std::vector<uint8_t> f(1 + rng() % 40);
            for (uint8_t& b : f) b = static_cast<uint8_t>(rng() & 0x7f);  // never a full frame
            SendTo(fd, engine_, f);
        });
        close(fd);
    });
    Serve(std::chrono::milliseconds(1000));
    flood.join();
    std::string trace;
    {
        VoipLockGuard lock(voip_engine_mutex());
        iax_set_networking(nullptr, nullptr);
        std::lock_guard<std::mutex> g(gMutex);
        gTracing = false;
        trace.swap(gTrace);
    }
    std::vector<int> runs;  // datagrams read between audio services
    int run = 0;
    for (char c : trace + 'A') {
        if (c == 'R') {
            ++run;
        } else if (run > 0) {
            runs.push_back(run);
            run = 0;
        }
    }
    ASSERT_FALSE(runs.empty());
    const int longest = *std::max_element(runs.begin(), runs.end());
    const long reads = std::count(trace.begin(), trace.end(), 'R');
    printf("%ld datagrams read in %zu passes, at most %d in one\n", reads, runs.size(), longest);
    // A read takes at most 256 datagrams, and a pass starts no read after its
    // 4 ms: at 40 us a datagram, a pass reads at most 100 + 256. The flood
    // keeps more waiting than that, so the read's bound is reached.
    EXPECT_LE(longest, 356);
    EXPECT_GE(longest, 256) << "the flood must reach the per-read bound";
    EXPECT_GT(runs.size(), 20u);
    ExpectCallGoesOn();
}

}  // namespace
