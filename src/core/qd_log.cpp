#include "core/qd_log.h"

#include "core/qd_string.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_singleton.h"

#include <cstdarg>

namespace QD {

namespace {

// Levels of the debug groups for the KLog operations.
enum {
    LOG_LEVEL_ERROR = 0,
    LOG_LEVEL_WARNING = 1,
    LOG_LEVEL_INFO = 2,
    LOG_LEVEL_DIAG = 3,
    LOG_LEVEL_DEBUG = 4,
    LOG_LEVEL_DUMP = 5,
};

class GlobalLogGroup : public ESL_Debug_Group {
public:
    GlobalLogGroup() : ESL_Debug_Group("QD7", true, 2, 35) {}
};

// The level's tag around the caller's format, then the caller's arguments
// through the group.
void vlog(ESL_Debug_Group* group, int level, const char* tag_format, const char* fmt, va_list ap) {
    if (!group || !group->is_enabled(level))
        return;
    String line;
    line.format(tag_format, fmt);
    group->vprint(level, line.c_str(), ap);
}

} // namespace

ILog::~ILog() = default;

KLog::KLog(ESL_Debug_Group* group) : group_(group) {}

KLog::~KLog() = default;

#define QD_KLOG_PRINTER(name, level, tag_format) \
    void KLog::name(const char* fmt, ...) {      \
        va_list ap;                              \
        va_start(ap, fmt);                       \
        vlog(group_, level, tag_format, fmt, ap); \
        va_end(ap);                              \
    }

QD_KLOG_PRINTER(error, LOG_LEVEL_ERROR, "[ERR] %s\n")
QD_KLOG_PRINTER(warning, LOG_LEVEL_WARNING, "[WARN] %s\n")
QD_KLOG_PRINTER(info, LOG_LEVEL_INFO, "[INFO] %s\n")
QD_KLOG_PRINTER(diag, LOG_LEVEL_DIAG, "[DIAG] %s\n")
QD_KLOG_PRINTER(debug, LOG_LEVEL_DEBUG, "[DEBG] %s\n")

#undef QD_KLOG_PRINTER

void KLog::dump(const void* data, unsigned size, const char* fmt, ...) {
    if (!group_ || !group_->is_enabled(LOG_LEVEL_DUMP))
        return;
    String title;
    title.format("[DUMP] %s\n", fmt);
    va_list ap;
    va_start(ap, fmt);
    group_->vdump(LOG_LEVEL_DUMP, data, size, title.c_str(), ap);
    va_end(ap);
}

GlobalLog::GlobalLog() : KLog(ESL_Singleton<GlobalLogGroup>::instance()) {}

GlobalLog::~GlobalLog() = default;

} // namespace QD

void global_log_error(const char* text) {
    ESL_Singleton<QD::GlobalLog>::instance()->error("%s", text);
}
