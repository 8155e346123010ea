// The phone object's start-up: the thread body that walks the start-up states
// from the Ethernet switch to the idle phone, reporting each step to the screen.
#include "app/qd7phone.h"

#include "app/phone_network.h"
#include "audio/audio_manager.h"
#include "config/config_guards.h"
#include "config/config_manager.h"
#include "control/session_manager.h"
#include "core/program_options.h"
#include "core/qd_log.h"
#include "core/quit_request.h"
#include "core/shell.h"
#include "core/terminal.h"
#include "core/tov_locale.h"
#include "diag/test_tone_analyzer.h"
#include "diag/unit_test_link.h"
#include "drivers/abstract_hardware.h"
#include "drivers/display.h"
#include "drivers/ip_switch.h"
#include "drivers/kbd.h"
#include "esl/esl_exception.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"
#include "net/dhcp_client.h"
#include "net/stun.h"
#include "net/time_service.h"
#include "system/home_address.h"
#include "system/port_holder.h"
#include "ui/remote_terminal.h"
#include "ui/ui_manager.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// Keys held at power-up.
constexpr int32_t kKeyFactoryReset = 22;
constexpr int32_t kKeyStaticAddress = 18;
constexpr int32_t kKeyNetworkTest = 24;
constexpr int32_t kKeyNetworkTestOld = 15;

// The fixed static settings of the power-up key 18.
const char kStaticAddress[] = "192.168.1.100";
const char kStaticMask[] = "255.255.255.0";
const char kStaticGateway[] = "192.168.1.1";

// Steps of the waits.
constexpr uint32_t kDhcpPollMs = 200;
constexpr uint32_t kDhcpSimulatedFailureMs = 2000;
constexpr unsigned long kUserScreenWaitMs = 100;
constexpr uint32_t kProvisioningMessageMs = 2000;
constexpr uint32_t kStunRetryMs = 1000;
constexpr uint32_t kStunWrongNatRetryMs = 10000;
constexpr uint32_t kNetworkWaitMs = 2000;
constexpr uint32_t kRegistrationPollMs = 1000;
constexpr unsigned long kRegistrationDelayMs = 1000;
// How long the start-up waits for the primary registration while a backup proxy
// exists that is not registered with.
constexpr uint32_t kBackupNotRegisteredLimitMs = 120000;

// The unit-test link's channel of start-up reports.
constexpr unsigned kUtStartupChannel = 57;

QD::GlobalLog* global_log() { return ESL_Singleton<QD::GlobalLog>::instance(); }

// What call control installs for the start-up.
std::atomic<QD7phone::RegistrationStarter> g_registration_starter{nullptr};
std::atomic<QD7phone::HookSync> g_hook_sync{nullptr};

// A start-up that cannot go on ends the program with the restart code, after the
// settings changed so far are written.
[[noreturn]] void exit_for_restart() {
    ESL_Singleton<QDConfigManager>::instance()->FlushSaves();
    // A debug-shell command would outlive the process.
    QD::ShellChildGuard::instance()->EndCommands();
    std::fflush(stderr);
    ::_exit(75);
}

} // namespace

QD7phone::RegistrationStarter QD7phone::SetRegistrationStarter(RegistrationStarter starter) {
    return g_registration_starter.exchange(starter);
}

QD7phone::HookSync QD7phone::SetHookSync(HookSync sync) { return g_hook_sync.exchange(sync); }

void QD7phone::SyncHookState() {
    if (HookSync sync = g_hook_sync.load())
        sync(true);
    else
        warning("No hook controller: the audio path follows no hook state");
}

bool QD7phone::Pause(uint32_t ms) {
    std::unique_lock<std::mutex> lock(pause_mutex_);
    pause_cond_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
    return !IsStopRequested();
}

void QD7phone::RequestStop() {
    {
        std::lock_guard<std::mutex> lock(pause_mutex_);
        stop_ = true;
    }
    pause_cond_.notify_all();
}

void QD7phone::run() {
    try {
        // The listener part was registered for I18nEvent by the constructor.
        ESL_Singleton<QD::TovLocale>::instance()->set_locale(nullptr);
        const int32_t key = TKBD::instance()->GetFirstKey();
        if (key == kKeyNetworkTest || key == kKeyNetworkTestOld)
            StartupTestNetwork();
        else
            Startup();
    } catch (const ESL_Exception& e) {
        global_log()->error("main, ESL_Exception '%s'", e.message());
        exit_for_restart();
    } catch (...) {
        global_log()->error("main, unknown exception");
        exit_for_restart();
    }
}

// A port of the phone's that another program holds: the phone could neither
// be called nor carry a call's voice, and restarting changes nothing, so it
// ends, saying which port and what holds it.
bool QD7phone::EndForPortInUse(QDSessionManager* sessions) {
    uint16_t port = 0;
    const char* which = "";
    if (!sessions->PortInUse(&port, &which))
        return false;
    const std::string holder = QD::UdpPortHolder(port);
    char reason[320];
    std::snprintf(reason, sizeof reason,
                  "its %s port %u (UDP) is in use by %s; end that program, or give the phone other ports "
                  "(PHONE_SIP_PORT, RTP_START_PORT in [SIP_CONFIG])",
                  which, unsigned(port), holder.empty() ? "another program" : holder.c_str());
    start_failure_ = reason;
    error("The phone cannot start: %s", reason);
    QuitForStartFailure(reason);
    return true;
}

void QD7phone::FinishStartup() {
    if (!start_failure_.empty()) {
        error("Startup failed: %s", start_failure_.c_str());
        return;
    }
    if (GetState() == QD7_IDLE)
        notifier_->EndStartUp();
    info("Startup complete.");
    // A console that types into the test terminal gets its prompt now: the shell
    // prints one only after each line.
    if (tterm && tterm->shell() && QD::RTerminal::instance()->HasConsole()) {
        // After the log's lines so far, which reach the console by another way.
        QD::RTerminal::DrainCapturedOutput(500);
        tterm->shell()->prompt();
    }
}

void QD7phone::Startup() {
    PowerUpKeys();
    info("Startup begin");
    notifier_->BeginStartUp();
    if (StartSwitch() && StartNetwork() && StartProvisioning() && StartSystemTime()) {
        SetState(QD7_CUST_TONES_DOWNLOAD);
        DownloadCustomTones();
        PlayPowerUpSound();
        StartSipRegistration();
    }
    FinishStartup();
}

void QD7phone::PowerUpKeys() {
    if (TAbstractHardware::instance()->IsOffHook())
        return;
    const int32_t key = TKBD::instance()->GetFirstKey();
    if (key != kKeyFactoryReset && key != kKeyStaticAddress)
        return;
    int32_t display_ms;
    if (key == kKeyFactoryReset) {
        RestoreFactoryDefaults();
        PostSystemEvent(1, false);
        {
            general_info_RA general;
            display_ms = general->display_events;
        }
        sleep_ms(uint32_t(display_ms));
        // Returns only when the reboot failed; the start-up then goes on.
        Reboot();
        return;
    }
    {
        net_config_WA net;
        net->SetUseDhcp(false);
        net->ip_addr = kStaticAddress;
        net->subnet_mask = kStaticMask;
        net->default_gateway = kStaticGateway;
        net->SetTftpAddrFixed(true);
        net->tftp_server_addr = "";
    }
    {
        vlan_config_WA vlan;
        vlan->mode = 0;
    }
    // Only clears the sections' reboot marks: the start-up goes on with them.
    ESL_Singleton<QDConfigManager>::instance()->CheckReboot();
    PostSystemEvent(2, false);
    {
        general_info_RA general;
        display_ms = general->display_events;
    }
    sleep_ms(uint32_t(display_ms));
}

bool QD7phone::StartSwitch() {
    SetState(QD7_START_SWITCH);
    TIpSwitch* sw = TIpSwitch::instance();
    sw->set_link_callback(&QD7phone::OnLinkChange);
    if (!sw->IsLinkUp()) {
        // "not_connected"; the phone restarts when the link comes back.
        OnLinkDownTimeout();
        return false;
    }
    return true;
}

bool QD7phone::StartNetwork() {
    SetState(QD7_START_NETCFG);
    if (UseDhcp()) {
        if (!WaitForDhcp())
            return false;
        ApplyDhcpConfig();
        ESL_Singleton<QDConfigManager>::instance()->CheckReboot();
        PostSystemEvent(16, false);
    }
    if (IsStopRequested())
        return false;
    const int result = LinuxPostInit(this);
    switch (result) {
    case 0:
        SetNetworkUp(true);
        break;
    case 1:
        PostSystemEvent(7, false);
        return false;
    case 2:
        PostSystemEvent(8, false);
        return false;
    default:
        error("LinuxPostInit(): unexpected result %d", result);
        return false;
    }
    g_time_service->mark_connected();
    return !IsStopRequested();
}

bool QD7phone::WaitForDhcp() {
    bool simulated_failure;
    {
        misc_config_RA misc;
        simulated_failure = misc->sim_dhcp_fail;
    }
    PostSystemEvent(15, false);
    info("Starting DHCP client daemon...");
    QD::String host;
    {
        sip_config_RA sip;
        host = sip->device_id;
    }
    dhcp_.host_name = host.c_str();
    dhcp_.valid = DHCP_Config::VALID_HOST_NAME;
    const QD::String interface = GetHomeInterfaceName();
    // The client names the phone's model as its vendor class.
    const QD::String model = ESL_Singleton<QDConfigManager>::instance()->GetModelName();
    if (!DHCP_Client_Daemon::running())
        dhcp_start_daemon(&dhcp_, DHCP_StatusCB, nullptr, model.c_str(), interface.c_str(), interface.c_str());
    info("Getting DHCP config...");
    QD::UIManager* ui = QD::UIManager::instance();
    for (;;) {
        if (simulated_failure) {
            if (!Pause(kDhcpSimulatedFailureMs))
                return false;
        } else if (dhcp_get_config(&dhcp_, false)) {
            // The lease is the phone's record, which the settings are made from.
            return true;
        }
        while (ui->IsActive()) {
            {
                QD::MonitorLock lock(ui);
                lock.wait(kUserScreenWaitMs);
            }
            if (IsStopRequested())
                return false;
        }
        if (!Pause(kDhcpPollMs))
            return false;
    }
}

bool QD7phone::StartProvisioning() {
    SetState(QD7_START_TFTP);
    QDConfigManager* config = ESL_Singleton<QDConfigManager>::instance();
    const QD::String server = home_address_overrides().tftp_server;
    if (!server.empty()) {
        {
            net_config_WA net;
            net->tftp_server_addr = server;
        }
        {
            net_config_WA net;
            net->SetTftpAddrFixed(true);
        }
        config->CheckReboot();
    }
    if (no_tftp_ || !HasTftpServer()) {
        SetProvisioningResult(NOT_ATTEMPTED);
    } else {
        PostSystemEvent(14, true);
        const int result = config->TftpProvision();
        if (result == 0) {
            SetProvisioningResult(PROVISIONED);
        } else if (result == 3) {
            SetProvisioningResult(NO_CONFIG_FILE);
            PostSystemEvent(13, true);
            Pause(kProvisioningMessageMs);
        } else {
            SetProvisioningResult(SERVER_NOT_FOUND);
            PostSystemEvent(12, true);
            Pause(kProvisioningMessageMs);
        }
        if (config->CheckReboot())
            RequestReboot(false);
    }
    TIpSwitch::instance()->update_config();
    if (lcd_driver) {
        hw_config_RA hw;
        lcd_driver->set_contrast(hw->lcd_contrast);
    }
    return true;
}

bool QD7phone::StartSystemTime() {
    SetState(QD7_START_SYSTEM_TIME);
    if (ESL_Singleton<QDConfigManager>::instance()->IsPowerReset()) {
        // The location is chosen again after a power cut.
        general_info_WA general;
        general->sel_location = "";
    }
    StartTimeAndLocation();
    if (IsStopRequested())
        return false;
    if (UTStart())
        RequestReboot(false);
    StartWebServer();
    QD::Stun* stun = QD::Firewall::instance()->stun();
    if (stun->IsActive()) {
        for (;;) {
            if (IsStopRequested())
                break;
            PostSystemEvent(24, false);
            if (stun->Initialize()) {
                PostSystemEvent(25, false);
                break;
            }
            if (!stun->IsNatSupported()) {
                PostSystemEvent(26, false);
                Pause(kStunWrongNatRetryMs);
            } else {
                Pause(kStunRetryMs);
            }
        }
    }
    if (IsStopRequested())
        return false;
    install_audio_test_instruments();
    AudioManager* audio = AudioManager::instance();
    audio->Initialize();
    SyncHookState();
    audio->RestoreCodecVolumes();
    return true;
}

void QD7phone::StartSipRegistration() {
    SetState(QD7_START_SIP_REGISTR);
    if (IsStopRequested())
        return;
    bool primary, backup_exists, backup;
    {
        sip_config_RA sip;
        primary = sip->register_w_proxy && !sip->proxy_addr.empty();
        backup_exists = !sip->backup_proxy_addr.empty();
        backup = backup_exists && sip->register_w_backup_proxy;
    }
    if (IsStopRequested())
        return;
    PostSystemEvent(primary || backup ? 10 : 32, false);
    QDSessionManager* sessions = QDSessionManager::instance();
    if (!sessions->Start())
        error("Call control did not start");
    if (EndForPortInUse(sessions))
        return;
    if (!primary && !backup) {
        if (ut_is_connected())
            UTLog(kUtStartupChannel, "SIP_REGISTRATION_SKIPPED");
        sessions->BringSipUp();
        SetState(QD7_IDLE);
        return;
    }
    info("start SIP registration");
    if (!IsNetworkUp()) {
        info("Registration: network is down, waiting...");
        while (!IsNetworkUp()) {
            if (!Pause(kNetworkWaitMs))
                return;
        }
    }
    if (RegistrationStarter start = g_registration_starter.load()) {
        if (primary)
            start(true, kRegistrationDelayMs);
        if (backup)
            start(false, kRegistrationDelayMs);
    } else {
        warning("No registration timers: the registration is not started");
    }
    uint32_t waited = 0;
    for (;;) {
        if (primary && sessions->PrimaryRegistrationStatus().GetStatusCode() == SIP_REGISTRATION_OK)
            break;
        if (backup && sessions->BackupRegistrationStatus().GetStatusCode() == SIP_REGISTRATION_OK)
            break;
        if (!Pause(kRegistrationPollMs))
            return;
        waited += kRegistrationPollMs;
        if (backup_exists && !backup && waited > kBackupNotRegisteredLimitMs)
            break;
    }
    sessions->BringSipUp();
    SetState(QD7_IDLE);
}
