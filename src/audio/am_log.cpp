#include "audio/am_log.h"

#include "esl/esl_singleton.h"

#include <cstdarg>

void audio_trace(ESL_Debug_Group& group, int level, const char* fmt, ...) {
    if (!group.is_enabled(level))
        return;
    va_list args;
    va_start(args, fmt);
    group.vprint(level, fmt, args);
    va_end(args);
}

AmTraceGroup::AmTraceGroup() : ESL_Debug_Group("am", true, 1, DEFAULT_FORMAT) {}

ESL_Debug_Group& AmTraceGroup::instance() { return *ESL_Singleton<AmTraceGroup>::instance(); }
