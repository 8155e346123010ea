#include "config/config_manager.h"

#include "esl/esl_assert.h"
#include "esl/esl_singleton.h"

CfgMgrDebugGroup::CfgMgrDebugGroup() : ESL_Debug_Group("CfgMgr", true, 1, DEFAULT_FORMAT) {}

ESL_Debug_Group& CfgMgrDebugGroup::instance() { return *ESL_Singleton<CfgMgrDebugGroup>::instance(); }

QDConfigManager::QDConfigManager()
    : QD::KLog(&CfgMgrDebugGroup::instance()), save_buffer(new char[kSaveBufferSize]()), save_threads{nullptr, nullptr} {
    try {
        save_threads[0] = new SaveCfgThread(0, this);
        save_threads[1] = new SaveCfgThread(1, this);
    } catch (...) {
        delete save_threads[0];
        delete[] save_buffer;
        throw;
    }
}

QDConfigManager::~QDConfigManager() {
    delete save_threads[0];
    delete save_threads[1];
    delete[] save_buffer;
}

int QDConfigManager::BeginWrite(int area) {
    if (area == -1)
        return -1;
    GetSaveThread(area)->BeginWrite();
    return 0;
}

int QDConfigManager::EndWrite(int area) {
    if (area == -1)
        return -1;
    GetSaveThread(area)->EndWrite();
    return 0;
}

SaveCfgThread* QDConfigManager::GetSaveThread(int area) const {
    ESL_ASSERT(area == 0 || area == 1);
    return save_threads[area];
}
