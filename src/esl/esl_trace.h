// Trace lines to a component's own debug group.
//
// A component defines its group as a class derived from ESL_Debug_Group (name,
// enabled flag, maximum level, format) and traces with esl_trace<Group>; the group
// is created on first use as a named singleton. A file that traces often keeps a
// short name for it:
//   void (*const trace)(int, const char*, ...) = esl_trace<Mtd_Debug_Group>;
#pragma once

#include "esl/esl_debug_group.h"
#include "esl/esl_singleton.h"

#include <cstdarg>

// One line to the group G when it is enabled at that level.
template <class G>
void esl_trace(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ESL_Singleton<G>::instance()->vprint(level, format, args);
    va_end(args);
}
