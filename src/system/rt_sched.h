// Real-time priorities by a virtual scale, and a sleep that reports overlong sleeps.
//
// Threads that must run on time ask for a virtual priority from 1 to 50; it is
// mapped onto the platform's SCHED_FIFO range with the ten highest priorities kept
// free, and the caller hands the result to ESL_Thread::set_priority. rt_sleep
// sleeps and writes a line to the debug group "rt_sleep" (level 1) when the sleep
// took longer than the caller's limit; call it with __FILE__ and __LINE__.
#pragma once

#include <cstdint>
#include <sys/time.h>

constexpr int VRT_PRIO_LOWEST = 1;
constexpr int VRT_PRIO_HIGHEST = 50;

// The SCHED_FIFO priority for the virtual priority vp (1 to 50; anything else is an
// assertion failure), within ESL_Thread's min_priority() and max_priority().
int rt_priority(int vp);
// The same within the given platform bounds: min_prio up to max_prio - 10, and
// min_prio for every vp when that range is empty.
int rt_priority(int vp, int min_prio, int max_prio);

// What rt_sleep reads and does: the time of day and a millisecond sleep. Tests
// give their own.
class RT_Sleep_Clock {
public:
    virtual ~RT_Sleep_Clock() = default;
    virtual void time_of_day(struct timeval* now);
    virtual void sleep(uint32_t ms);
};

// Sleeps ms milliseconds; when more than limit_ms passed, writes
// "Long SLEEP <elapsed ms>.<rest us> ms > <ms> at <file>:<line>" at level 1.
void rt_sleep(unsigned ms, unsigned limit_ms, const char* file, int line);
void rt_sleep(unsigned ms, unsigned limit_ms, const char* file, int line, RT_Sleep_Clock& clock);
