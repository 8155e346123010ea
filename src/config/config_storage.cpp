// Storage of the two settings texts and the factory information.
#include "config/config_manager.h"

void QDConfigManager::Start() {
    ReadFactoryInfo();
    ParseAll();
}

void QDConfigManager::Stop() {}

bool QDConfigManager::ReadFactoryInfo() { return false; }

int QDConfigManager::LoadConfig(char* buffer, int size, int /*area*/) {
    if (buffer && size > 0)
        buffer[0] = 0;
    return 0;
}

int QDConfigManager::SaveConfig(const char* /*buffer*/, int /*size*/, int /*area*/) { return 0; }

void QDConfigManager::CleanFlashCfg() {}
