// Processor load from the kernel's jiffy counters.
//
// OS_Stat compares two samples of "/proc/stat" for the share of the machine's time
// spent in user, nice, system and idle mode (per mille), and two scans of the
// stat files of the program's own threads ("/proc/self/task") for the share of
// the machine's time those threads used. Unreadable files are not errors: the
// sample is skipped, the previous values stay and the debug group "os_stat" says
// so at level 2. An OS_Stat belongs to the thread that made it (no locks).
#pragma once

#include "esl/esl_string.h"
#include "esl/esl_vector.h"

#include <cstdint>

// A 32-bit kernel counter extended to 64 bits: a reading below the last one is
// taken as one wrap of the 32 bits.
class JiffyCounter {
public:
    JiffyCounter() : wraps_(0), last_(0) {}
    void set(uint32_t v) {
        if (v < last_)
            ++wraps_;
        last_ = v;
    }
    uint64_t value() const { return (static_cast<uint64_t>(wraps_) << 32) + last_; }
    // The last value stored.
    uint32_t last() const { return last_; }

private:
    uint32_t wraps_;
    uint32_t last_;
};

class OS_Stat {
public:
    // One thread seen by a scan.
    struct ThreadEntry {
        ThreadEntry() : tid(0), next(-1), alive(1) {}
        int32_t tid;
        JiffyCounter utime; // user-mode jiffies
        JiffyCounter stime; // kernel-mode jiffies
        JiffyCounter total; // the machine's total read right after the thread's line
        int32_t next;       // the entry with the next higher tid, -1 at the end
        uint8_t alive;      // seen by the latest scan into this list
    };

    // Entries in the order they were added, linked in increasing tid order.
    class ThreadList {
    public:
        ThreadList() : head_(-1), hint_(-1) {}
        // Updates the entry of tid, or adds one; returns its index.
        int32_t add_or_update(int32_t tid, uint32_t user, uint32_t kernel);
        // Replaces the content with the alive entries of other, in tid order and
        // with alive cleared.
        void compact_copy_of(const ThreadList& other);

        ThreadEntry& at(int32_t idx) { return entries_.at(static_cast<ESL_UINT32>(idx)); }
        const ThreadEntry& at(int32_t idx) const { return entries_.at(static_cast<ESL_UINT32>(idx)); }
        int32_t head() const { return head_; }

    private:
        ESL_Value_Vector<ThreadEntry> entries_;
        int32_t head_;
        int32_t hint_;
    };

    // Takes the first samples of the machine counters and of the threads.
    OS_Stat();
    ~OS_Stat();

    OS_Stat(const OS_Stat&) = delete;
    OS_Stat& operator=(const OS_Stat&) = delete;

    // Samples "/proc/stat" again and recomputes the machine loads.
    void update();
    // Scans the threads again and recomputes the program's load.
    void update_process();

    uint32_t user_load() const { return user_load_; }
    uint32_t nice_load() const { return nice_load_; }
    uint32_t system_load() const { return system_load_; }
    uint32_t idle_load() const { return idle_load_; }
    // Per mille of the machine's time used by the program's threads between the
    // last two scans.
    uint32_t process_load() const { return process_load_; }

private:
    void sample_machine();
    void scan_threads();

    ESL_String path_;
    ESL_String name_;
    int32_t name_length_;
    JiffyCounter total_;
    JiffyCounter user_;
    JiffyCounter nice_;
    JiffyCounter system_;
    ThreadList list_a_;
    ThreadList list_b_;
    ThreadList* current_;
    ThreadList* previous_;
    uint32_t user_load_;
    uint32_t nice_load_;
    uint32_t system_load_;
    uint32_t idle_load_;
    uint32_t busy_load_;
    uint32_t process_load_;
};
