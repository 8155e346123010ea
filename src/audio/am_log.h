// Tracing of the audio components. The trace group "am" of the audio manager (enabled, maximum level 1, format 35),
// which its ports and the tone generator share; created on first use.
#pragma once

#include "esl/esl_debug_group.h"

// One line to a group when it lets the level through (printf-style).
void audio_trace(ESL_Debug_Group& group, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

class AmTraceGroup : public ESL_Debug_Group {
public:
    AmTraceGroup();
    static ESL_Debug_Group& instance();
};
