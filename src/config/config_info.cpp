#include "config/config_info.h"

QDConfigInfo::QDConfigInfo() : modified{0, 0}, factory_reset(0) {}

bool QDConfigInfo::IsModified(int area) const {
    if (area != 0 && area != 1)
        return false;
    return __atomic_load_n(&modified[area], __ATOMIC_RELAXED) != 0;
}

void QDConfigInfo::SetModified(bool value, int area) {
    if (area != 0 && area != 1)
        return;
    __atomic_store_n(&modified[area], uint8_t(value), __ATOMIC_RELAXED);
}
