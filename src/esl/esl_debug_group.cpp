#include "esl/esl_debug_group.h"

#include "esl/esl_debug_manager.h"

ESL_Debug_Group::ESL_Debug_Group(const char* name, bool enabled, int max_level, unsigned format) : name_(name) {
    config_.enabled = enabled;
    config_.max_level = max_level;
    config_.format = format;
    ESL_Debug_Manager::instance()->register_group(this);
}

ESL_Debug_Group::~ESL_Debug_Group() { ESL_Debug_Manager::instance()->unregister_group(this); }

ESL_Debug_Group_Config ESL_Debug_Group::config() const {
    ESL_Debug_Group_Config c;
    c.enabled = __atomic_load_n(&config_.enabled, __ATOMIC_RELAXED);
    c.max_level = __atomic_load_n(&config_.max_level, __ATOMIC_RELAXED);
    c.format = __atomic_load_n(&config_.format, __ATOMIC_RELAXED);
    return c;
}

void ESL_Debug_Group::set_config(const ESL_Debug_Group_Config& config) {
    __atomic_store_n(&config_.enabled, config.enabled, __ATOMIC_RELAXED);
    __atomic_store_n(&config_.max_level, config.max_level, __ATOMIC_RELAXED);
    __atomic_store_n(&config_.format, config.format, __ATOMIC_RELAXED);
}

void ESL_Debug_Group::print(int level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    ESL_Debug_Manager::instance()->print_line(this, level, fmt, args);
    va_end(args);
}

void ESL_Debug_Group::vprint(int level, const char* fmt, va_list args) {
    if (is_enabled(level))
        ESL_Debug_Manager::instance()->print_line(this, level, fmt, args);
}

void ESL_Debug_Group::dump(int level, const void* data, size_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    ESL_Debug_Manager::instance()->dump_lines(this, level, data, size, fmt, args);
    va_end(args);
}

void ESL_Debug_Group::vdump(int level, const void* data, size_t size, const char* fmt, va_list args) {
    if (is_enabled(level))
        ESL_Debug_Manager::instance()->dump_lines(this, level, data, size, fmt, args);
}
