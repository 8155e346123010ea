// Deferred deletion of objects that other threads may still point at.
//
// QD::Garbage is what the collector can delete: an object that says whether it
// may be deleted now (canDestroy) and deletes itself (destroy). Closed UI windows
// are the garbage of this process: a window's destroy only hands it to the
// collector, and the collector deletes it on its own thread once every event,
// window timer and window-stack entry has given its reference back.
//
// QD::GarbageCollector is the one collector of the process (instance(), made on
// first use; its thread "GC" starts with it). Every pass looks at the whole
// queue, in order of arrival, and deletes each object whose canDestroy is true;
// an object that still holds references stays queued without holding up the
// ones behind it, and an object queued twice is deleted once. Between passes
// the thread waits 100 ms or until Add wakes it (with nothing queued it waits
// for Add alone); a window whose last reference goes is therefore deleted at
// the next pass, within about 100 ms.
//
// Lock order: the collector's lock, then the object's own (canDestroy runs
// under the collector's lock); destroy runs without the collector's lock.
// Lines go to the debug group "GC".
#pragma once

#include "core/qd_log.h"
#include "core/qd_monitor.h"
#include "core/qd_object.h"
#include "core/qd_thread.h"
#include "esl/esl_debug_group.h"

#include <atomic>
#include <cstdint>
#include <list>

namespace QD {

// The debug group "GC" (enabled, maximum level 1, format 35).
class GCDebugGroup : public ESL_Debug_Group {
public:
    GCDebugGroup();
};

class Garbage : public virtual Object {
public:
    // Deletes the object now.
    virtual void destroy() = 0;
    // Whether nobody needs the object any more.
    virtual bool canDestroy() = 0;

protected:
    ~Garbage() override = default;
};

class GarbageCollector : public Monitor, public Thread, public KLog {
public:
    enum { PASS_WAIT_MS = 100, STOP_GRACE_MS = 200 };

    // The process's collector, made (and its thread started) on first use.
    static GarbageCollector* instance();
    // The collector when one exists, else null; makes none.
    static GarbageCollector* existing();

    GarbageCollector();
    // stop().
    ~GarbageCollector() override;

    // Queues g for deletion and wakes the thread. After stop the object stays
    // queued and is never deleted.
    void Add(Garbage* g);
    // Gives the thread 200 ms to finish what is ready, then ends it and joins
    // it. Objects still queued are not deleted. Only the first call waits.
    void stop();
    // The last pass, for the end of the UI: ends and joins the thread without
    // the wait, then deletes on the caller's thread everything queued that
    // may go now, until nothing more can (a deletion may free others). What
    // is still referenced stays queued, logged as a warning. The caller makes
    // sure nothing hands out new references meanwhile (the UI thread and its
    // timers have stopped). Returns how many objects stay.
    size_t finish();
    // Whether g waits in the queue.
    bool isQueued(Garbage* g);
    // How many objects wait.
    size_t queued();

protected:
    void execute() override { run(); }
    // The collector loop.
    virtual void run();

private:
    // Takes every queued object that may go now, each once.
    std::list<Garbage*> take_ready();
    // Deletes one taken object, logged.
    void destroy_one(Garbage* g);
    // Clears the running flag, wakes the thread and joins it (once).
    void halt();

    std::list<Garbage*> queue_;
    std::atomic<uint8_t> running_{1};
    static std::atomic<GarbageCollector*> existing_;
};

} // namespace QD
