// System utilities of the platform layer: error texts, the millisecond clock and
// the small system services built on them.
#pragma once

#include "esl/esl_sys_basics.h"
