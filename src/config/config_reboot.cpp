// The reboot check, the menu editing bracket and the flush of both save areas.
#include "config/config_guards.h"
#include "config/config_manager.h"
#include "config/config_phone.h"

namespace QD {

namespace {
ConfigPhoneProvider* g_phone_provider = nullptr;
} // namespace

ConfigPhoneProvider* SetConfigPhoneProvider(ConfigPhoneProvider* provider) {
    return __atomic_exchange_n(&g_phone_provider, provider, __ATOMIC_ACQ_REL);
}

ConfigPhoneProvider* GetConfigPhoneProvider() { return __atomic_load_n(&g_phone_provider, __ATOMIC_ACQUIRE); }

} // namespace QD

namespace {

// The start-up state from which SIP runs with the settings it read.
constexpr int32_t kSipRegistrationState = 8;

int32_t phone_state() {
    QD::ConfigPhoneProvider* phone = QD::GetConfigPhoneProvider();
    return phone ? phone->GetPhoneState() : 0;
}

bool phone_stopping() {
    QD::ConfigPhoneProvider* phone = QD::GetConfigPhoneProvider();
    return phone && phone->IsStopRequested();
}

// Clears the section's reboot flag under its write guard (which waits for the
// section's current writer); true when it was set.
template <class Guard>
bool take_reboot_flag() {
    Guard guard;
    if (!guard->reboot_flag())
        return false;
    guard->clear_reboot_flag();
    return true;
}

} // namespace

bool QDConfigManager::CheckReboot() {
    bool reboot = false;
    if (take_reboot_flag<hw_config_WA>()) {
        info("CheckReboot: hw_config ***");
        reboot = true;
    }
    if (take_reboot_flag<net_config_WA>()) {
        info("CheckReboot: net_config ***");
        reboot = true;
    }
    // Before SIP registration starts, SIP has not run with the old values: the new
    // ones are simply used when it starts.
    if (take_reboot_flag<sip_config_WA>() && phone_state() >= kSipRegistrationState) {
        info("CheckReboot: sip_config ***");
        reboot = true;
    }
    if (take_reboot_flag<general_info_WA>()) {
        info("CheckReboot: general_info ***");
        reboot = true;
    }
    if (take_reboot_flag<audio_info_WA>()) {
        info("CheckReboot: audio_info ***");
        reboot = true;
    }
    return reboot;
}

void QDConfigManager::MenuEnter() {
    diag("MenuEnter() called");
    {
        net_config_RA net;
        menu_tftp_server = net->tftp_server_addr;
    }
    BeginWrite(0);
    BeginWrite(1);
}

void QDConfigManager::MenuExit() {
    if (IsFactoryReset()) {
        // The period's writer announcements stay: nothing is written again before
        // the restart that follows the reset.
        info("MenuExit() ignored: reset to factory defaults is required.");
        return;
    }
    diag("MenuExit(): started");
    bool reboot = CheckReboot() && !phone_stopping();
    {
        net_config_RA net;
        if (net->tftp_server_addr != menu_tftp_server) {
            menu_tftp_server = net->tftp_server_addr;
            // A new provisioning server takes a reboot of the whole system.
            if (QD::ConfigPhoneProvider* phone = QD::GetConfigPhoneProvider())
                phone->SetSystemRebootFlag(true);
        }
    }
    diag("MenuExit(): waiting for save complete");
    for (int area = 0; area < 2; ++area) {
        // Taking `saved` before ending the writer: the wait cannot miss the pass
        // this EndWrite starts.
        SaveCfgThread* saver = GetSaveThread(area);
        ESL_Guard<ESL_Condition> guard(saver->saved_condition());
        EndWrite(area);
        saver->saved_condition().wait();
    }
    if (reboot) {
        info("Rebooting phone");
        if (QD::ConfigPhoneProvider* phone = QD::GetConfigPhoneProvider())
            phone->RequestReboot(false);
        else
            warning("no phone object to restart");
    }
    diag("MenuExit(): returned");
}

void QDConfigManager::FlushSaves() {
    for (int area = 0; area < 2; ++area) {
        // Announcing a writer waits for a save pass in progress and keeps the
        // area's saver from starting another while this one writes.
        BeginWrite(area);
        if (IsModified(area) && !IsFactoryReset()) {
            info("Saving area %d before the restart", area);
            SetModified(false, area);
            try {
                WriteAll(area);
            } catch (...) {
                EndWrite(area);
                throw;
            }
        }
        EndWrite(area);
    }
}
