#include "diag/manut_log.h"

#include "esl/esl_singleton.h"

#include <cstdarg>

namespace QD {

ManuTestGroup::ManuTestGroup() : ESL_Debug_Group("manut", true, 1, ESL_Debug_Group::DEFAULT_FORMAT) {}

ESL_Debug_Group& ManuTestGroup::instance() { return *ESL_Singleton<ManuTestGroup>::instance(); }

void manut_trace(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ManuTestGroup::instance().vprint(level, format, args);
    va_end(args);
}

} // namespace QD
