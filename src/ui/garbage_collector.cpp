#include "ui/garbage_collector.h"

#include "esl/esl_singleton.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <thread>

namespace QD {

std::atomic<GarbageCollector*> GarbageCollector::existing_{nullptr};

GCDebugGroup::GCDebugGroup() : ESL_Debug_Group("GC", true, 1, 35) {}

GarbageCollector* GarbageCollector::instance() { return ESL_Singleton<GarbageCollector>::instance(); }

GarbageCollector* GarbageCollector::existing() { return existing_.load(); }

GarbageCollector::GarbageCollector() : Thread("GC"), KLog(ESL_Singleton<GCDebugGroup>::instance()) {
    existing_.store(this);
    start();
}

GarbageCollector::~GarbageCollector() {
    stop();
    GarbageCollector* self = this;
    existing_.compare_exchange_strong(self, nullptr);
}

void GarbageCollector::Add(Garbage* g) {
    if (!g)
        return;
    diag("GarbageCollector::Add(%s) - enter", g->className());
    MonitorLock guard(this);
    queue_.push_back(g);
    guard.notifyAll();
    diag("GarbageCollector::Add(%s) - exit", g->className());
}

bool GarbageCollector::isQueued(Garbage* g) {
    MonitorLock guard(this);
    return std::find(queue_.begin(), queue_.end(), g) != queue_.end();
}

size_t GarbageCollector::queued() {
    MonitorLock guard(this);
    return queue_.size();
}

void GarbageCollector::stop() {
    if (!running_.load())
        return;
    std::this_thread::sleep_for(std::chrono::milliseconds(STOP_GRACE_MS));
    halt();
}

void GarbageCollector::halt() {
    uint8_t was;
    {
        MonitorLock guard(this);
        was = running_.exchange(0);
        guard.notifyAll();
    }
    if (was)
        Thread::stop();
}

size_t GarbageCollector::finish() {
    halt();
    for (;;) {
        std::list<Garbage*> ready = take_ready();
        if (ready.empty())
            break;
        for (Garbage* g : ready)
            destroy_one(g);
    }
    MonitorLock guard(this);
    for (Garbage* g : queue_)
        warning("still referenced at the end, not deleted: %s", g->className());
    return queue_.size();
}

std::list<Garbage*> GarbageCollector::take_ready() {
    std::list<Garbage*> ready;
    MonitorLock guard(this);
    for (auto it = queue_.begin(); it != queue_.end();) {
        Garbage* g = *it;
        if (!g->canDestroy()) {
            ++it;
            continue;
        }
        ready.push_back(g);
        // Every entry of it goes: it is deleted once.
        for (auto later = std::next(it); later != queue_.end();) {
            if (*later == g)
                later = queue_.erase(later);
            else
                ++later;
        }
        it = queue_.erase(it);
    }
    return ready;
}

void GarbageCollector::destroy_one(Garbage* g) {
    // The name outlives the object.
    const std::string name = g->className();
    debug("before destroy: %s", name.c_str());
    try {
        g->destroy();
    } catch (const std::exception& e) {
        error("destroy of %s failed: %s", name.c_str(), e.what());
    } catch (...) {
        error("destroy of %s failed", name.c_str());
    }
    debug("after destroy: %s", name.c_str());
}

void GarbageCollector::run() {
    while (running_.load()) {
        for (Garbage* g : take_ready())
            destroy_one(g);
        // An empty queue sleeps until Add or stop; a waiting object is looked
        // at again after the pass wait (its last release does not wake us).
        MonitorLock guard(this);
        if (running_.load())
            guard.wait(queue_.empty() ? 0 : PASS_WAIT_MS);
    }
}

} // namespace QD
