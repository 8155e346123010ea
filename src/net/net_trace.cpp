#include "net/net_trace.h"

#include <cstdarg>

void net_trace(ESL_Debug_Group* group, int level, const char* fmt, ...) {
    if (!group->is_enabled(level))
        return;
    va_list args;
    va_start(args, fmt);
    group->vprint(level, fmt, args);
    va_end(args);
}
