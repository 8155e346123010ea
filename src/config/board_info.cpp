#include "config/board_info.h"

#include "core/hardware_info.h"
#include "esl/esl_exception.h"
#include "esl/esl_singleton.h"

namespace {

// The detected board, or null when /proc/cpuinfo could not be read.
const HardwareInfo* board() {
    try {
        return ESL_Singleton<HardwareInfo>::instance();
    } catch (const ESL_Exception&) {
        return nullptr;
    }
}

} // namespace

QD::String config_model_name() {
    const HardwareInfo* info = board();
    return info ? info->model_name() : QD::String("unknown");
}

int32_t config_line_count() {
    const HardwareInfo* info = board();
    return info ? info->line_count() : 0;
}

bool config_is_phone() {
    const HardwareInfo* info = board();
    return info && info->is_phone();
}
