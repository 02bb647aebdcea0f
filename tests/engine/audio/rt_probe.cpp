// Asks for real-time scheduling on a fresh thread, as the engine's
// processing thread does, and prints the policy the thread ends up with.
#include "engine/audio/voip_sched.h"

#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <thread>

int main() {
    int result = -1, policy = -1;
    std::thread t([&] {
        result = voip_thread_realtime();
        sched_param p;
        pthread_getschedparam(pthread_self(), &policy, &p);
        voip_sleep_tick();  // the thread goes on working either way
    });
    t.join();
    printf("result=%d policy=%s\n", result,
           policy == SCHED_FIFO ? "fifo" : policy == SCHED_RR ? "rr" : "other");
    return 0;
}
