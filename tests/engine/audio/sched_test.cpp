// Real-time scheduling of the processing thread, with the fallback when the
// system refuses it, and the 10 ms tick.
#include "engine/audio/voip_sched.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Checks the scheduling helpers in two ways. The policy tests start the probe program as a child
// process and compare the line it prints, so the test process keeps its own scheduling. The tick
// test calls the helper directly and interrupts it with signals.
std::string Probe() { return zvtest::BinaryPath("tests/zv_rt_probe"); }

TEST(RealTime, GrantedToAPrivilegedProcess) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (CI runs as root)";
    const zvtest::ProcessResult r = zvtest::RunProcess({Probe()}, {}, 30);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "result=0 policy=fifo\n");
    EXPECT_EQ(r.err, "");
}

// A normal user gets EPERM: the refusal is reported on the error stream and
// the thread carries on at normal priority.
TEST(RealTime, RefusedForANormalUserFallsBack) {
    if (geteuid() != 0) {
        const zvtest::ProcessResult r = zvtest::RunProcess({Probe()}, {}, 30);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "result=1 policy=other\n");
        return;
    }
    // Root would be granted the policy, so user, group and supplementary groups are dropped before
    // the probe starts.
    const zvtest::ProcessResult r = zvtest::RunProcess(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", Probe()}, {}, 30);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "result=1 policy=other\n");
    EXPECT_EQ(r.err,
              "pthread_setschedparam failed: 1 (Operation not permitted), running at normal "
              "priority.\n");
}

// Does nothing but must exist: SIGUSR1 would end the process by default, and an ignored signal
// would not interrupt a sleep.
void OnSignal(int) {}

TEST(SleepTick, SleepsTenMillisecondsAndIsNotResumedWhenInterrupted) {
    auto t0 = std::chrono::steady_clock::now();
    voip_sleep_tick();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(10));

    struct sigaction sa = {};
    sa.sa_handler = OnSignal;  // no SA_RESTART
    struct sigaction old;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    std::atomic<bool> done{false};
    std::atomic<int> early{0};
    pthread_t sleeper_id;
    std::atomic<bool> ready{false};
    std::thread sleeper([&] {
        // Written before ready is set, so the main thread reads a valid id once it sees the flag.
        sleeper_id = pthread_self();
        ready = true;
        for (int i = 0; i < 200 && early == 0; ++i) {
            const auto s = std::chrono::steady_clock::now();
            voip_sleep_tick();
            if (std::chrono::steady_clock::now() - s < std::chrono::microseconds(9000)) ++early;
        }
        done = true;
    });
    while (!ready) std::this_thread::yield();
    while (!done) {
        pthread_kill(sleeper_id, SIGUSR1);
        // Several signals fall within one 10 ms tick.
        std::this_thread::sleep_for(std::chrono::microseconds(1500));
    }
    // Joined only after the last pthread_kill, which keeps the id valid even when the sleeper has
    // already finished.
    sleeper.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GT(early.load(), 0) << "an interrupted tick should end early";
}

}  // namespace
