// The writer count of one save area.
//
// Every component that changes settings of an area announces itself with
// BeginWrite and ends with EndWrite; the area is saved only once its last writer
// has ended. The saver of the area waits on `wake` while holding its mutex for
// a whole save pass, so announcing or ending a writer waits while the area is
// being saved, and the signal of the last EndWrite reaches the saver while it
// waits (it cannot be lost). After every pass the saver broadcasts `saved`.
#pragma once

#include "esl/esl_sync.h"

#include <cstdint>

class SaveCfgThread {
public:
    explicit SaveCfgThread(int32_t area);
    virtual ~SaveCfgThread();
    SaveCfgThread(const SaveCfgThread&) = delete;
    SaveCfgThread& operator=(const SaveCfgThread&) = delete;

    // One more active writer.
    void BeginWrite();
    // One writer less; the last one signals `wake`. Without an active writer
    // nothing changes and nothing is signalled.
    void EndWrite();
    // Waits for the next save pass (takes `saved`'s mutex, waits once).
    void WaitSaved();

    int32_t area() const { return area_; }
    // The active writers, read under `wake`'s mutex.
    int32_t pending();

    // The saver's side: it holds `wake` while it saves and waits on it, and
    // broadcasts `saved` under that condition's mutex after each pass.
    ESL_Condition& wake_condition() { return wake_; }
    ESL_Condition& saved_condition() { return saved_; }
    // Called by the saver while it holds `wake`: no writer is active.
    int32_t pending_locked() const { return pending_; }

private:
    ESL_Condition wake_;
    int32_t pending_;
    int32_t area_;
    ESL_Condition saved_;
};
