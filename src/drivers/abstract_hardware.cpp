#include "drivers/abstract_hardware.h"

#include "drivers/real_hardware.h"

#include <atomic>

namespace {
std::atomic<TAbstractHardware*> g_installed{nullptr};
}

TAbstractHardware* TAbstractHardware::instance() {
    TAbstractHardware* installed = g_installed.load();
    return installed ? installed : TRealHardware::instance();
}

TAbstractHardware* TAbstractHardware::install(TAbstractHardware* hardware) { return g_installed.exchange(hardware); }
