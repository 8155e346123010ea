#include "core/qd_lock_monitor.h"

namespace QD {

LockRegistry* LockRegistry::instance() {
    // Constant-initialised and trivially destroyed: usable from any static
    // constructor or destructor.
    static LockRegistry registry;
    return &registry;
}

int32_t LockRegistry::register_monitor() {
    return last_id_.fetch_add(1, std::memory_order_relaxed) + 1;
}

LockRegistry::Record* LockRegistry::record(int32_t id) {
    return (id >= 1 && id <= RECORDS) ? &records_[id - 1] : nullptr;
}

const LockRegistry::Record* LockRegistry::record(int32_t id) const {
    return (id >= 1 && id <= RECORDS) ? &records_[id - 1] : nullptr;
}

void LockRegistry::enter(int32_t id) {
    if (Record* r = record(id))
        r->words[0].fetch_add(1, std::memory_order_relaxed);
}

void LockRegistry::leave(int32_t id) {
    if (Record* r = record(id))
        r->words[1].fetch_add(1, std::memory_order_relaxed);
}

uint32_t LockRegistry::entries(int32_t id) const {
    const Record* r = record(id);
    return r ? r->words[0].load(std::memory_order_relaxed) : 0;
}

uint32_t LockRegistry::leaves(int32_t id) const {
    const Record* r = record(id);
    return r ? r->words[1].load(std::memory_order_relaxed) : 0;
}

LockMonitor::LockMonitor() : id_(LockRegistry::instance()->register_monitor()) {}

void LockMonitor::lock() {
    LockRegistry::instance()->enter(id_);
}

void LockMonitor::unlock() {
    LockRegistry::instance()->leave(id_);
}

} // namespace QD
