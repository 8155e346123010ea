// The background saver of one save area and the writer count of that area.
//
// Every component that changes settings of an area announces itself with
// BeginWrite and ends with EndWrite; the area is saved only once its last writer
// has ended. The end of the last writer is remembered under `wake`'s mutex, so
// the saver cannot miss it. After every pass the saver broadcasts `saved`.
//
// Locks are taken in one order: `saved`, the store's mutex
// (QDConfigManager::StoreLock), `wake`, the sections' locks. A pass therefore
// gives up `wake` and takes `saved` and the store's mutex first; then, while no
// writer of the area is active, it shuts new writers out for the pass
// (BeginWrite waits for its end, without holding `wake`'s mutex), so it reads a
// stable set of sections. A writer holding a section may thus announce a nested
// writer at any time, also while the last pass at a stop runs.
//
// A pass writes the area's text (QDConfigManager::WriteAll) when the area is
// marked modified and no reset to factory defaults is pending; the mark is
// cleared before the text is built. A write that fails marks the area modified
// again, so the next pass (the next wake-up, or the last pass at the stop)
// tries it once more. A writer that begins between the wake-up and the pass
// defers the pass to its end. A stop request always leads to one more pass,
// beside any writers still active, so a stop flushes the area.
#pragma once

#include "esl/esl_sync.h"
#include "esl/esl_thread.h"

#include <atomic>
#include <cstdint>

class QDConfigManager;

class SaveCfgThread : public ESL_Thread {
public:
    // The saver of area 0 or 1 of owner; created parked (StartSaving lets it run).
    SaveCfgThread(int32_t area, QDConfigManager* owner);
    // Stops a running saver first (with its last pass).
    ~SaveCfgThread() override;
    SaveCfgThread(const SaveCfgThread&) = delete;
    SaveCfgThread& operator=(const SaveCfgThread&) = delete;

    // Lets the thread run its save loop and returns once the loop holds `wake`,
    // so that no wake-up or stop request after it can be missed; later calls do
    // nothing.
    void StartSaving();
    // Asks the loop to end, wakes it and joins it; the loop makes one more pass
    // first. Does nothing for a saver that never started or already stopped.
    void StopSaving();

    // Wakes the loop under `wake`'s mutex, so that a stop request reaches it
    // whether it waits or is in a pass.
    void wakeup() override;

    // One more active writer; waits while a pass reads the area.
    void BeginWrite();
    // One writer less; the last one signals `wake`. Without an active writer
    // nothing changes and nothing is signalled.
    void EndWrite();
    // Waits for the next save pass (takes `saved`'s mutex, waits once).
    void WaitSaved();

    int32_t area() const { return area_; }
    // The active writers, read under `wake`'s mutex.
    int32_t pending();

    // Passes run so far, and how many of them wrote the area's text (whether or
    // not the write succeeded).
    int32_t passes() const { return passes_.load(); }
    int32_t writes() const { return writes_.load(); }

    // The saver's side: it waits on `wake`, and broadcasts `saved` under that
    // condition's mutex after each pass.
    ESL_Condition& wake_condition() { return wake_; }
    ESL_Condition& saved_condition() { return saved_; }
    // Called by the saver while it holds `wake`: no writer is active.
    int32_t pending_locked() const { return pending_; }

protected:
    // The save loop.
    void execute() override;

private:
    // One pass: write the area when it is due; broadcast `saved`.
    void SavePass(bool stopping);

    ESL_Condition wake_;
    int32_t pending_;
    int32_t area_;
    ESL_Condition saved_;
    QDConfigManager* owner_;
    bool started_ = false; // only the owner's start and stop touch it
    ESL_Condition ready_;  // the loop has taken `wake`
    bool loop_ready_ = false;
    // Under `wake`'s mutex: the last writer ended (or a wake-up came) since the
    // loop last looked; a pass shuts writers out.
    bool woken_ = false;
    bool exclusive_ = false;
    std::atomic<int32_t> passes_{0};
    std::atomic<int32_t> writes_{0};
};
