#include "core/qd_power_mgr.h"

#include "esl/esl_singleton.h"

namespace QD {

PowerMgr::~PowerMgr() = default;

DefPowerMgr::~DefPowerMgr() = default;

PowerMgr* PowerMgr::instance() { return ESL_Singleton<DefPowerMgr>::instance(); }

} // namespace QD
