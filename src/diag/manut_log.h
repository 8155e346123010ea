// The trace group "manut" of the phone's self and manufacturing tests: enabled,
// level 1 (so level 0 lines are written by default), the default format.
#pragma once

#include "core/qd_log.h"
#include "esl/esl_debug_group.h"

namespace QD {

class ManuTestGroup : public ESL_Debug_Group {
public:
    ManuTestGroup();
    // The one group, created on first use.
    static ESL_Debug_Group& instance();
};

// A log category writing through "manut".
class ManuTestLog : public KLog {
public:
    ManuTestLog() : KLog(&ManuTestGroup::instance()) {}
};

// One trace line of "manut" at the level.
void manut_trace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace QD
