// One trace line of a network client through its group, when the group lets
// the level through (texts bring their own line end).
#pragma once

#include "esl/esl_debug_group.h"

void net_trace(ESL_Debug_Group* group, int level, const char* fmt, ...);
