// Entry and leave counting of the timer services and the session manager.
//
// A QD::LockMonitor is a counting device, not a lock: it registers once with the
// process-wide lock registry and counts, on its record there, how often its owner
// entered and left a guarded run. Nothing blocks or fails; nothing in the program
// reads the counters, which are there for a debugger.
#pragma once

#include <atomic>
#include <cstdint>

namespace QD {

class LockRegistry {
public:
    static constexpr int32_t RECORDS = 64;

    // The registry, created on first use and never destroyed (monitors may count
    // until the very end of the process).
    static LockRegistry* instance();

    // The next record id: 1, 2, ... Ids above RECORDS have no record.
    int32_t register_monitor();

    // Count on the record of id; ids without a record are ignored.
    void enter(int32_t id);
    void leave(int32_t id);
    uint32_t entries(int32_t id) const;
    uint32_t leaves(int32_t id) const;

    constexpr LockRegistry() : records_{}, last_id_(0) {}
    LockRegistry(const LockRegistry&) = delete;
    LockRegistry& operator=(const LockRegistry&) = delete;

private:
    // Word 0 counts entries, word 1 leaves; words 2 and 3 stay zero.
    struct Record {
        std::atomic<uint32_t> words[4];
    };

    Record* record(int32_t id);
    const Record* record(int32_t id) const;

    Record records_[RECORDS];
    std::atomic<int32_t> last_id_;
};

class LockMonitor {
public:
    // Takes the next record of the registry.
    LockMonitor();
    LockMonitor(const LockMonitor&) = delete;
    LockMonitor& operator=(const LockMonitor&) = delete;

    // Counts an entry, respectively a leave, on this monitor's record.
    void lock();
    void unlock();

    int32_t lock_id() const { return id_; }

private:
    int32_t id_;
};

} // namespace QD
