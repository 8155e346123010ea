#include "drivers/kbd.h"

#include "esl/esl_singleton.h"
#include "system/sys_utils.h"

namespace {

// The keypad driver reports the key held at its start in this entry under
// "/proc/sys/dev"; no entry or a negative code means no key.
const char kPowerUpKeyEntry[] = "kv/powerup_key";

} // namespace

TKBD* TKBD::instance() { return ESL_Singleton<TKBD>::instance(); }

TKBD::TKBD() {
    long key = proc_sys_dev_read(kPowerUpKeyEntry, 0);
    power_up_key_ = key > 0 && key <= INT32_MAX ? int32_t(key) : 0;
}

int32_t TKBD::GetPowerUpKey() { return instance()->power_up_key_; }
