// The configuration manager: the one process-wide owner of the settings model,
// reached as ESL_Singleton<QDConfigManager>. Components read and change sections
// only through the section guards (config_guards.h); the manager counts the
// writers of each save area so that an area is saved once its last writer ended.
#pragma once

#include "config/cfg_download.h"
#include "config/config_info.h"
#include "config/save_cfg_thread.h"
#include "core/qd_log.h"
#include "core/qd_string.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_sync.h"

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

    // Size of the one text buffer for loading, parsing and writing both save areas.
    static constexpr int kSaveBufferSize = 65536;

    // Reads the factory information, loads both texts and starts the save threads.
    void Start();
    // Stops save thread 0, then 1 (each saves its area once more when modified).
    void Stop();

    // Factory information (config_storage.cpp).
    bool ReadFactoryInfo();
    // Storage of the text of save area 0 or 1 (flash partitions or files).
    // LoadConfig answers 0 and notes NothingStored() when the area has never been
    // written (no file, or an erased partition): not an error, the defaults hold.
    int LoadConfig(char* buffer, int size, int area);
    bool NothingStored() const { return nothing_stored; }
    int SaveConfig(const char* buffer, int size, int area);
    // Erases both settings stores (reset to factory defaults).
    void CleanFlashCfg();
    // Stores a restored main text (SaveConfig of area 0) under the writer's lock;
    // once stored, saves of the main settings are held back until the restart,
    // so the settings in memory never overwrite it. The bytes written, 0 on failure.
    int StoreRestoredText(const char* buffer, int size);
    bool MainSavesHeld() const { return __atomic_load_n(&main_saves_held, __ATOMIC_ACQUIRE); }

    // The settings texts (config_text.cpp): render area 0 or 1 from the records
    // and store it (false when the text could not be stored, so that the save
    // thread tries again); load both stored texts into the records.
    bool WriteAll(int area);
    bool ParseAll();
    // The stored text of the main settings (what was last saved, not the values
    // in memory), for the test terminal's "cfg".
    QD::String config_cmd_cfg();

    // Twelve upper-case hexadecimal digits once the manager has started; empty before.
    QD::String GetSerialNo() const { return serial_no; }
    QD::String GetModelName() const { return model_name; }
    // "sw revision" of the board; without one the program's own version
    // (ProgramFirmwareVersion).
    QD::String GetFirmwareVersion() const { return firmware_version; }
    // The program's version with its build number: "0.1.0.249".
    static QD::String ProgramFirmwareVersion();
    QD::String GetBootVersion() const { return boot_version; }
    QD::String GetHwRevision() const { return hw_revision; }
    QD::String GetManufactureDate() const { return manufacture_date; }
    bool IsPowerReset() const { return power_reset != 0; }

    // 1: the texts live in the flash partitions; 0: in files. Set by the start
    // order before Start.
    void SetUseFlash(bool on) { use_flash = on ? 1 : 0; }
    bool UsesFlash() const { return use_flash != 0; }

    // Writer announcements of save area 0 or 1; -1 for area -1 (never saved),
    // which touches nothing. Any other area is a programming error.
    int BeginWrite(int area);
    int EndWrite(int area);

    // The writer count of area 0 or 1.
    SaveCfgThread* GetSaveThread(int area) const;
    // The mutex of the texts' loads and saves (recursive). A save pass holds it
    // while it shuts the writers of its area out (config/save_cfg_thread.h).
    ESL_Mutex& StoreLock() { return mutex; }

    // Reboot check and menu editing bracket (config_reboot.cpp); the phone
    // object's side is reached through config/config_phone.h.
    // Clears the reboot flags of the hardware, network, SIP, general and audio
    // sections, in this order; true when one of them counted (a SIP change counts
    // only once SIP registration has started).
    bool CheckReboot();
    // Begins an editing period: no save of either area starts until MenuExit.
    void MenuEnter();
    // Ends it: waits for the saves of both areas and asks for a restart when a
    // changed setting needs one. Not from a thread that holds a write guard or a
    // writer announcement.
    void MenuExit();
    // Writes every area marked modified now, on the calling thread, after a save
    // pass in progress has ended (the last step before the process ends for a
    // reboot). Writes nothing after a reset to factory defaults. Same caller
    // rule as MenuExit.
    void FlushSaves();

    // Provisioning (provisioning.cpp). Fetches the model's common file and then
    // the phone's own file from the provisioning server and applies them through
    // the write guards; the main settings are saved once afterwards when anything
    // changed. Answers 0 when the phone's own file was applied, 3 when the server
    // does not have it, 4 for another transfer failure (of either file; after a
    // failure of the common file nothing is applied), 5 when no client for the
    // server could be created (nothing changed). The caller asks CheckReboot next.
    int TftpProvision();
    // Downloads one file with the client and applies the keys a provisioning file
    // may set (user-adjustable ones only when clear_settings is not 0): 0 when
    // read and applied, 3 when the server reported "File not found", 4 for any
    // other failure.
    int ParseDownloaded(QD::CfgDownloadClient* client, const char* file, int32_t clear_settings);
    // Longest provisioning file accepted; a longer transfer is aborted.
    static constexpr int kMaxDownloadSize = 65536;

protected:
    QD::String serial_no;
    QD::String model_name;
    QD::String firmware_version;
    QD::String boot_version;
    QD::String hw_revision;
    QD::String manufacture_date;
    uint8_t power_reset = 0;
    char* save_buffer = nullptr;  // kSaveBufferSize bytes, owned
    ESL_Mutex mutex;
    SaveCfgThread* save_threads[2];
    uint8_t use_flash = 0;
    bool nothing_stored = false; // of the last LoadConfig
    bool main_saves_held = false; // a restored text waits for the restart
    QD::String menu_tftp_server;
};
