#include "engine/audio/voip_sched.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {
// Low in the real-time range: above every normal thread, below the audio
// server's and the kernel's own real-time threads.
constexpr int kPriority = 10;
}  // namespace

int voip_thread_realtime(void) {
    int err = 0;
    for (int policy : {SCHED_FIFO, SCHED_RR}) {
        sched_param p;
        std::memset(&p, 0, sizeof p);
        const int lo = sched_get_priority_min(policy), hi = sched_get_priority_max(policy);
        p.sched_priority = kPriority < lo ? lo : kPriority > hi ? hi : kPriority;
        err = pthread_setschedparam(pthread_self(), policy, &p);
        if (err == 0) return 0;
    }
    fprintf(stderr, "pthread_setschedparam failed: %d (%s), running at normal priority.\n", err,
            strerror(err));
    return err;
}

void voip_sleep_tick(void) {
    timespec ts;
    ts.tv_sec = 0;
    ts.tv_nsec = 10000000;
    nanosleep(&ts, nullptr);  // an interrupted sleep is not resumed
}
