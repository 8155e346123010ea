// The background saver of one save area and the writer count of that area.
//
// Every component that changes settings of an area announces itself with
// BeginWrite and ends with EndWrite; the area is saved only once its last writer
// has ended. The saver waits on `wake` while holding its mutex for a whole save
// pass, so announcing or ending a writer waits while the area is being saved,
// and the signal of the last EndWrite reaches the saver while it waits (it
// cannot be lost). After every pass the saver broadcasts `saved`.
//
// A pass writes the area's text (QDConfigManager::WriteAll) when the area is
// marked modified and no reset to factory defaults is pending; the mark is
// cleared before the text is built. A write that fails marks the area modified
// again, so the next pass (the next wake-up, or the last pass at the stop)
// tries it once more. A stop request always leads to one more pass, so a stop
// flushes the area.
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

    // Signals `wake` under its mutex, so that a stop request reaches the loop
    // whether it waits or is in a pass.
    void wakeup() override;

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

    // Passes run so far, and how many of them wrote the area's text (whether or
    // not the write succeeded).
    int32_t passes() const { return passes_.load(); }
    int32_t writes() const { return writes_.load(); }

    // The saver's side: it holds `wake` while it saves and waits on it, and
    // broadcasts `saved` under that condition's mutex after each pass.
    ESL_Condition& wake_condition() { return wake_; }
    ESL_Condition& saved_condition() { return saved_; }
    // Called by the saver while it holds `wake`: no writer is active.
    int32_t pending_locked() const { return pending_; }

protected:
    // The save loop.
    void execute() override;

private:
    // One pass: write the area when it is due; broadcast `saved`.
    void SavePass();

    ESL_Condition wake_;
    int32_t pending_;
    int32_t area_;
    ESL_Condition saved_;
    QDConfigManager* owner_;
    bool started_ = false; // only the owner's start and stop touch it
    ESL_Condition ready_;  // the loop has taken `wake`
    bool loop_ready_ = false;
    std::atomic<int32_t> passes_{0};
    std::atomic<int32_t> writes_{0};
};
