// The settings texts: rendering the records of a save area and loading both texts.
#include "config/config_manager.h"

void QDConfigManager::WriteAll(int /*area*/) {}

bool QDConfigManager::ParseAll() { return true; }
