// Figures of "/proc/meminfo" as current kernels write them ("MemTotal:  8000 kB"),
// for the readers whose own format is the older "Mem:" line of byte counts.
#pragma once

struct Meminfo_Kb {
    unsigned long total;
    unsigned long free;
    unsigned long buffers;
    unsigned long cached;
};

// Reads the "MemTotal", "MemFree", "Buffers" and "Cached" lines of text (kB); false
// unless all four are there.
bool parse_meminfo_kb(const char* text, Meminfo_Kb* out);
