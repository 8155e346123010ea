#include "config/save_cfg_thread.h"

#include "config/config_manager.h"

SaveCfgThread::SaveCfgThread(int32_t area, QDConfigManager* owner)
    : ESL_Thread("SaveCfgThread"), pending_(0), area_(area), owner_(owner) {}

SaveCfgThread::~SaveCfgThread() { StopSaving(); }

void SaveCfgThread::StartSaving() {
    if (started_)
        return;
    started_ = true;
    ESL_Guard<ESL_Condition> guard(ready_);
    start();
    while (!loop_ready_)
        ready_.wait();
}

void SaveCfgThread::StopSaving() {
    if (!started_ || is_stopped())
        return;
    stop();
}

void SaveCfgThread::wakeup() {
    ESL_Guard<ESL_Condition> guard(wake_);
    woken_ = true;
    wake_.broadcast();
}

void SaveCfgThread::BeginWrite() {
    ESL_Guard<ESL_Condition> guard(wake_);
    // Not while a pass reads the area's sections.
    while (exclusive_)
        wake_.wait();
    ++pending_;
}

void SaveCfgThread::EndWrite() {
    ESL_Guard<ESL_Condition> guard(wake_);
    if (pending_ <= 0)
        return;
    if (--pending_ == 0) {
        woken_ = true;
        wake_.broadcast();
    }
}

void SaveCfgThread::WaitSaved() {
    ESL_Guard<ESL_Condition> guard(saved_);
    saved_.wait();
}

int32_t SaveCfgThread::pending() {
    ESL_Guard<ESL_Condition> guard(wake_);
    return pending_;
}

void SaveCfgThread::execute() {
    {
        ESL_Guard<ESL_Condition> guard(wake_);
        {
            ESL_Guard<ESL_Condition> ready(ready_);
            loop_ready_ = true;
            ready_.signal();
        }
        // Writers that ended before the loop ran wake nothing.
        woken_ = false;
        for (;;) {
            owner_->diag("SaveCfgThread[%d] waiting...", area_);
            // The last writer's end is remembered (woken_), also when it came
            // during a pass; a stop request ends the wait at once.
            while (!stop_requested() && !(woken_ && pending_ <= 0))
                wake_.wait();
            const bool stopping = stop_requested();
            woken_ = false;
            {
                // The pass takes its locks in the store's one order, never `wake`
                // first: a writer holding a section may announce a nested writer.
                ESL_Unguard<ESL_Condition> unguard(wake_);
                SavePass(stopping);
            }
            // A stop asked for during an ordinary pass gets its own last pass:
            // that pass may have been deferred by a writer, or a writer may have
            // changed the area after it, and neither change may be lost.
            if (stopping)
                break;
        }
    }
    owner_->info("SaveCfgThread %d stopped", area_);
}

void SaveCfgThread::SavePass(bool stopping) {
    ESL_Guard<ESL_Condition> guard(saved_);
    ESL_Guard<ESL_Mutex> store(owner_->StoreLock());
    {
        ESL_Guard<ESL_Condition> wake(wake_);
        // A writer that began since the wake-up defers the pass to its end; the
        // last pass at a stop runs beside the writers still active.
        if (pending_ > 0 && !stopping)
            return;
        exclusive_ = pending_ <= 0;
    }
    // Writers waiting for the pass go on when it ends, however it ends.
    struct Reopen {
        SaveCfgThread* self;
        ~Reopen() {
            ESL_Guard<ESL_Condition> wake(self->wake_);
            self->exclusive_ = false;
            self->wake_.broadcast();
        }
    } reopen{this};
    owner_->diag("SaveCfgThread[%d] activated", area_);
    if (owner_->IsModified(area_) && !owner_->IsFactoryReset()) {
        owner_->SetModified(false, area_);
        owner_->diag("SaveCfgThread[%d] saving", area_);
        ++writes_;
        if (!owner_->WriteAll(area_)) {
            // Kept for the next pass rather than lost until the next change.
            owner_->SetModified(true, area_);
            owner_->error("SaveCfgThread[%d] save failed, kept for the next pass", area_);
        }
    }
    ++passes_;
    saved_.broadcast();
}
