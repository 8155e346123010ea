#include "config/save_cfg_thread.h"

SaveCfgThread::SaveCfgThread(int32_t area) : pending_(0), area_(area) {}

SaveCfgThread::~SaveCfgThread() = default;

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
