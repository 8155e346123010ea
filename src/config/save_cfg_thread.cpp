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
    wake_.signal();
}

void SaveCfgThread::BeginWrite() {
    ESL_Guard<ESL_Condition> guard(wake_);
    ++pending_;
}

void SaveCfgThread::EndWrite() {
    ESL_Guard<ESL_Condition> guard(wake_);
    if (pending_ <= 0)
        return;
    if (--pending_ == 0)
        wake_.signal();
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
        for (;;) {
            owner_->diag("SaveCfgThread[%d] waiting...", area_);
            // wakeup() signals under `wake`: a stop request is either seen here
            // or arrives while the loop waits.
            bool stopping = stop_requested();
            while (!stopping) {
                wake_.wait();
                stopping = stop_requested();
                if (pending_ <= 0)
                    break;
            }
            SavePass();
            if (stopping || stop_requested())
                break;
        }
    }
    owner_->info("SaveCfgThread %d stopped", area_);
}

void SaveCfgThread::SavePass() {
    ESL_Guard<ESL_Condition> guard(saved_);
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
