// The memory report of the process: every minute a line "Memory|free|arena|in
// use|free chunks" in the global log, from a periodic event on the global timer
// service.
#pragma once

class MemoryMonitor {
public:
    // free: free plus cached memory of "/proc/meminfo" in bytes (left as it was
    // when the file cannot be read); arena: the bytes the heap took from the
    // system; in_use: the heap's bytes in use; free_chunks: its free chunks.
    // Null pointers are skipped.
    static void read_figures(long* free, long* arena, long* in_use, long* free_chunks);

    // Logs "Memory|%ld|%ld|%ld|%ld" at DIAG on the global log.
    void report();
};
