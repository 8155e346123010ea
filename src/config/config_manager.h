// The configuration manager: the one process-wide owner of the settings model,
// reached as ESL_Singleton<QDConfigManager>. Components read and change sections
// only through the section guards (config_guards.h); the manager counts the
// writers of each save area so that an area is saved once its last writer ended.
#pragma once

#include "config/config_info.h"
#include "config/save_cfg_thread.h"
#include "core/qd_log.h"
#include "core/qd_string.h"
#include "esl/esl_debug_group.h"

#include <cstdint>

// The trace group "CfgMgr" of the configuration store (enabled, maximum level 1,
// format 35), created on first use.
class CfgMgrDebugGroup : public ESL_Debug_Group {
public:
    CfgMgrDebugGroup();
    static ESL_Debug_Group& instance();
};

class QDConfigManager : public QD::KLog, public QDConfigInfo {
public:
    QDConfigManager();
    ~QDConfigManager() override;

    // Twelve upper-case hexadecimal digits once the manager has started; empty before.
    QD::String GetSerialNo() const { return serial_no; }

    // Writer announcements of save area 0 or 1; -1 for area -1 (never saved),
    // which touches nothing. Any other area is a programming error.
    int BeginWrite(int area);
    int EndWrite(int area);

    // The writer count of area 0 or 1.
    SaveCfgThread* GetSaveThread(int area) const;

protected:
    QD::String serial_no;
    SaveCfgThread* save_threads[2];
};
