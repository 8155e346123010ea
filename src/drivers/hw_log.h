// Logging of the drivers through the debug group "hwd".
#pragma once

#include "core/hardware_info.h"

#define HW_LOG(level, ...)                                                                                             \
    do {                                                                                                               \
        ESL_Debug_Group& hw_log_group = HwdLog::instance();                                                            \
        if (hw_log_group.is_enabled(ESL_Debug_Group::level))                                                           \
            hw_log_group.print(ESL_Debug_Group::level, __VA_ARGS__);                                                   \
    } while (0)
