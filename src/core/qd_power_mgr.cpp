#include "core/qd_power_mgr.h"

#include "esl/esl_singleton.h"

#include <atomic>

namespace QD {

PowerMgr::~PowerMgr() = default;

DefPowerMgr::~DefPowerMgr() = default;

namespace {

std::atomic<PowerMgr*> installed{nullptr};

} // namespace

PowerMgr* PowerMgr::instance() {
    PowerMgr* manager = installed.load();
    return manager ? manager : ESL_Singleton<DefPowerMgr>::instance();
}

PowerMgr* PowerMgr::install(PowerMgr* manager) { return installed.exchange(manager); }

} // namespace QD
