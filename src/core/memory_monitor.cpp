#include "core/memory_monitor.h"

#include "core/process_utils.h"
#include "core/qd_log.h"
#include "esl/esl_singleton.h"

void MemoryMonitor::read_figures(long* free, long* arena, long* in_use, long* free_chunks) {
    get_memory_status(free, arena, in_use, free_chunks);
}

void MemoryMonitor::report() {
    long free = 0, arena = 0, in_use = 0, free_chunks = 0;
    read_figures(&free, &arena, &in_use, &free_chunks);
    ESL_Singleton<QD::GlobalLog>::instance()->diag("Memory|%ld|%ld|%ld|%ld", free, arena, in_use, free_chunks);
}
