// Real-time scheduling of the engine's processing thread and its 10 ms tick.
#pragma once

// Gives the calling thread a real-time policy (SCHED_FIFO, else SCHED_RR) at
// a low real-time priority. When refused (EPERM for normal users) a line goes
// to the error stream and the thread keeps its normal priority. Returns 0
// when a real-time policy was set, else the error number.
int voip_thread_realtime(void);

// Sleeps 10 ms; an interrupted sleep is not resumed.
void voip_sleep_tick(void);
