// Basics every layer uses: the text of a system error number and the millisecond
// clock of trace stamps, time-outs and sleeps. They live at the bottom of the
// library chain so that the foundation library itself can use them; the system
// utilities ("system/sys_utils.h") offer them together with the rest.
#pragma once

#include <cstdint>

// The C library's text for an errno value; "unknown" for a negative value, one past
// the library's list, or an entry without text. Constant and safe in any thread.
const char* error_text(int32_t error);

// Time of day in milliseconds (seconds * 1000 + microseconds / 1000), cut to 32 bits:
// it wraps about every 49.7 days, so compare stamps by their difference.
uint32_t get_time_ms();

// One nanosleep of ms milliseconds; it is not resumed when a signal interrupts it,
// so a woken thread returns early. 0 gives up the processor.
void sleep_ms(uint32_t ms);
