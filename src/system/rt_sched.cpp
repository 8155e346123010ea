#include "rt_sched.h"

#include "esl/esl_assert.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"
#include "esl/esl_thread.h"

namespace {

class RtSleepDebugGroup : public ESL_Debug_Group {
public:
    RtSleepDebugGroup() : ESL_Debug_Group("rt_sleep", true, 1, ESL_Debug_Group::DEFAULT_FORMAT) {}
};

// The ten highest real-time priorities are never handed out.
constexpr int kReservedTop = 10;

} // namespace

int rt_priority(int vp) { return rt_priority(vp, ESL_Thread::min_priority(), ESL_Thread::max_priority()); }

int rt_priority(int vp, int min_prio, int max_prio) {
    ESL_ASSERT(VRT_PRIO_LOWEST <= vp && vp <= VRT_PRIO_HIGHEST);
    int32_t low = min_prio;
    int32_t high = max_prio - kReservedTop;
    if (low >= high)
        return low;
    return low + ((vp - VRT_PRIO_LOWEST) * (high - low)) / (VRT_PRIO_HIGHEST - VRT_PRIO_LOWEST);
}

void RT_Sleep_Clock::time_of_day(struct timeval* now) { ::gettimeofday(now, nullptr); }

void RT_Sleep_Clock::sleep(uint32_t ms) { sleep_ms(ms); }

void rt_sleep(unsigned ms, unsigned limit_ms, const char* file, int line) {
    RT_Sleep_Clock clock;
    rt_sleep(ms, limit_ms, file, line, clock);
}

void rt_sleep(unsigned ms, unsigned limit_ms, const char* file, int line, RT_Sleep_Clock& clock) {
    struct timeval before, after;
    clock.time_of_day(&before);
    clock.sleep(ms);
    clock.time_of_day(&after);

    // Unsigned 32-bit microseconds; a negative microsecond difference borrows from
    // the seconds through the wrap.
    uint32_t elapsed = static_cast<uint32_t>(after.tv_sec - before.tv_sec) * 1000000u +
                       static_cast<uint32_t>(after.tv_usec - before.tv_usec);
    if (limit_ms * 1000u < elapsed) {
        ESL_Debug_Group* group = ESL_Singleton<RtSleepDebugGroup>::instance();
        if (group->is_enabled(1))
            group->print(1, "Long SLEEP %ld.%ld ms > %ld at %s:%d\n", static_cast<long>(elapsed / 1000),
                         static_cast<long>(elapsed % 1000), static_cast<long>(ms), file, line);
    }
}
