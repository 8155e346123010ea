#include "app/run_phone.h"

#include "app/qd7phone.h"
#include "app/registration_glue.h"

#include "audio/audio_manager.h"
#include "audio/tone_generator.h"
#include "config/config_guards.h"
#include "config/config_manager.h"
#include "config/config_providers.h"
#include "config/usable_settings.h"
#include "control/media_hook_controller.h"
#include "control/session_manager.h"
#include "core/hardware_info.h"
#include "core/memory_monitor.h"
#include "core/program_options.h"
#include "core/qd_log.h"
#include "core/qd_timer.h"
#include "core/quit_request.h"
#include "core/shell.h"
#include "core/terminal.h"
#include "core/tov_locale.h"
#include "core/tov_log_device.h"
#include "devices/flash_emulator.h"
#include "devices/firmware_device_emulator.h"
#include "sim/sim_path.h"
#include "devices/keypad_led_emulator.h"
#include "devices/lcd_emulator.h"
#include "devices/switch_emulator.h"
#include "dsp/dsp_emulator.h"
#include "dsp/hwsim_control.h"
#include "diag/srpc_ut_transport.h"
#include "diag/test_commands.h"
#include "diag/unit_test_link.h"
#include "drivers/abstract_hardware.h"
#include "drivers/display.h"
#include "drivers/ip_switch.h"
#include "drivers/kbd.h"
#include "esl/esl_assert.h"
#include "esl/esl_os.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"
#include "net/cfg_tftp_download.h"
#include "net/dhcp_client.h"
#include "rtp/rtp_manager.h"
#include "screens/phone_screens.h"
#include "ui/remote_terminal.h"
#include "ui/terminal.h"
#include "ui/ui_manager.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

QD::GlobalLog* global_log() { return ESL_Singleton<QD::GlobalLog>::instance(); }

// Interval of the memory report in the log.
constexpr unsigned long kMemoryReportMs = 60000;
// Pause between the start of the user interface and the phone's start-up.
constexpr uint32_t kStartupDelayMs = 2000;
// The remote terminal's TCP port when "-rt" gives none.
constexpr int kRemoteTerminalPort = 8023;
// How long the PC port's PHY is held in reset when VLANs are on.
constexpr int32_t kPcPortResetMs = 10000;

bool power_on_reset() { return TAbstractHardware::instance()->IsPowerOnReset(); }

// Reads the hook and speaker state again and selects the audio path for it.
void sync_hook_state(bool force) { QDMediaHookController::instance()->UpdateAudioMode(force); }

// Step 12: "-newlcd" wins over "-oldlcd".
void store_lcd_version() {
    int32_t version;
    if (GetOption("-newlcd"))
        version = 1;
    else if (GetOption("-oldlcd"))
        version = 0;
    else
        return;
    hw_config_WA hw;
    hw->lcd_version = version;
}

// Step 11: the PC port of a two-line set is enabled, or with VLANs on started
// afresh so that the PC behind it learns the new VLAN.
void prepare_pc_port() {
    if (ESL_Singleton<HardwareInfo>::instance()->line_count() < 2)
        return;
    TIpSwitch* sw = TIpSwitch::instance();
    if (!sw->is_port_enabled(TIpSwitch::PORT_PC)) {
        sw->enable_port(TIpSwitch::PORT_PC);
        return;
    }
    int32_t mode;
    {
        vlan_config_RA vlan;
        mode = vlan->mode;
    }
    if (mode == 1)
        sw->hold_port_in_reset(TIpSwitch::PORT_PC, kPcPortResetMs);
}

// The port of the remote terminal: the value after "-rt", 8023 when it is
// missing or reads as 0.
int remote_terminal_port() {
    QD::String value;
    GetOption("-rt", &value);
    const int port = std::atoi(value.c_str());
    return port != 0 ? port : kRemoteTerminalPort;
}

bool embedded() { return GetOption("-embedded") || GetOption("-e"); }

// The settings were loaded before the audio manager existed: it takes the stored
// tones now (a custom ring's sound comes with the start-up's download).
void apply_stored_tones(AudioManager* audio) {
    audio_info_RA settings;
    audio->SetRingType(AudioManager::RING_EXTERNAL, settings->GetExtRingTone(), nullptr, 0);
    audio->SetRingType(AudioManager::RING_INTERNAL, settings->GetIntRingTone(), nullptr, 0);
    audio->SetSecondCallTone(settings->GetRingTone2(), nullptr, 0);
    audio->SetClick(settings->GetKeyClick());
    audio->SetHoldTone(settings->GetHoldTone());
}

// The unit-test link's RPC client, installed as the link's transport while it
// lives.
struct UtLinkTransport {
    SrpcUtTransport transport;
    UtLinkTransport() { ut_set_transport(&transport); }
    ~UtLinkTransport() { ut_set_transport(nullptr); }
};

// Step 17: the terminals of the run. Embedded, the UI draws on the phone's
// display and the test terminal's debug shell runs on the remote terminal (its
// TCP port open with "-rt" when DEBUG_SOCKETS allows it); otherwise the UI
// draws on standard input and output and there is no test terminal.
QD::Terminal* create_terminals() {
    if (!embedded())
        return new QD::StdTerminal("xterm");
    bool debug_sockets;
    {
        general_info_RA general;
        debug_sockets = general->debug_sockets;
    }
    const bool enabled = GetOption("-rt") && debug_sockets;
    QD::RTerminal* remote = QD::RTerminal::instance();
    remote->Init(remote_terminal_port(), 0, enabled);
    if (remote->inputFile() && remote->outputFile()) {
        tterm = new TTerminal(remote->inputFile(), remote->outputFile());
        TTerminal::active()->shell()->add_command_table(tterm_cmd_table);
    }
    return new QD::QD7Terminal("qd7", lcd_driver);
}

} // namespace

void StartSwitch() {
    if (!GetOption("-novlan"))
        TIpSwitch::instance()->update_config();
    prepare_pc_port();
}

void ShutdownMessage(const char* what) { global_log()->info("Shutdown %s...", what); }

bool StartTerminals(bool enable) {
    if (!embedded()) {
        QD7phone::instance()->error("Program is not running in embedded mode");
        return false;
    }
    QD::RTerminal::instance()->EnableSocketConnection(enable, enable ? remote_terminal_port() : 0, 0);
    return true;
}

QD::Timer* StartGlobalTimer() {
    QD::Timer* gtimer = ESL_Singleton<QD::Timer>::instance();
    gtimer->start(2, ESL_String(""));
    gtimer->add(new QD::IntervalTimerEventT<MemoryMonitor>(kMemoryReportMs, ESL_Singleton<MemoryMonitor>::instance(),
                                                           &MemoryMonitor::report));
    return gtimer;
}

namespace {

// What the start has brought up so far: the stop undoes exactly that, so that a
// start that fails half-way leaves no thread behind.
struct Started {
    QDConfigManager* config = nullptr;
    bool hardware = false;
    bool audio = false;
    QD::Timer* gtimer = nullptr;
    QD::Terminal* terminal = nullptr;
    QD::UIManager* ui = nullptr;
    bool sip = false;
    bool phone = false;
};

// Steps 5-22: the devices, settings, hardware, audio, display, timers, user
// interface, call control and the phone's start-up. `started` follows each part
// as it comes up.
void start_phone(QD7phone* phone, Started& started) {
    // The hardware object reads the reset cause before the store asks for it.
    TAbstractHardware::instance();
    QD::SetPowerOnResetQuery(power_on_reset);
    QDConfigManager* config = ESL_Singleton<QDConfigManager>::instance();
    config->SetUseFlash(!GetOption("-nfs"));
    config->Start();
    started.config = config;
    // Provisioning fetches its files through the network services' TFTP client.
    InstallTftpDownloads();

    // 6-7: the log device with its syslog server, the locale of the settings.
    QD::Tov_Log_Device::initialize();
    {
        QD::String language;
        {
            general_info_RA general;
            language = general->get_language();
        }
        ESL_Singleton<QD::TovLocale>::instance()->set_locale(UsableLanguage(language).c_str());
    }

    // 8-9: hardware, RTP, audio and tones. A hardware start that fails half-way
    // (no DSP image) is stopped like a whole one.
    started.hardware = true;
    TAbstractHardware::instance()->Initialize();
    // The keypad thread polls from here on; its first pass sees a key held at start.
    TKBD::instance();
    QD::RTPManager::instance();
    AudioManager* audio = AudioManager::instance();
    started.audio = true;
    apply_stored_tones(audio);
    ToneGenerator::instance();

    // 10-12: the Ethernet switch, the PC port, the LCD version.
    StartSwitch();
    store_lcd_version();

    // 13: the display.
    lcd_driver = QD::Display::Create(GetOption("-eb"));
    ESL_ASSERT(lcd_driver);

    // 14-15: the global timer service with the memory report.
    started.gtimer = StartGlobalTimer();

    // 16-18: the user interface on its terminal.
    QD::UIManager* ui = QD::UIManager::instance();
    QD::InstallPhoneScreens(); // the windows the UI opens by itself
    started.terminal = create_terminals();
    ui->Initialize(started.terminal);
    started.ui = ui;

    // 19: call control exists now; the phone's start-up starts it and selects the
    // audio path of the present hook and speaker state through the line and hook
    // controller.
    InstallRegistrationGlue(QDSessionManager::instance());
    started.sip = true;
    QD7phone::SetHookSync(sync_hook_state);

    // 20-22: the phone's start-up on its own thread.
    sleep_ms(kStartupDelayMs);
    if (GetOption("-netcfg"))
        phone->SetNetConfig(true);
    started.phone = true;
    phone->Start(GetOption("-notftp"));
}

// The stop of what the start brought up, in this order.
void stop_phone(QD7phone* phone, Started& started, std::unique_ptr<UtLinkTransport>& ut_transport) {
    if (started.phone && phone->IsStartupRunning()) {
        global_log()->info("Terminating QD7 Startup ...");
        phone->StopStartup();
        global_log()->info("Terminated.");
    }
    // The DHCP client, when the start-up started one, reports to the phone.
    if (started.phone)
        dhcp_stop_daemon();
    UTDisconnect();
    ut_transport.reset();
    if (started.audio) {
        ShutdownMessage("audio");
        AudioManager::instance()->Shutdown();
    }
    if (started.ui) {
        ShutdownMessage("UI");
        started.ui->Shutdown();
    }
    if (started.hardware) {
        ShutdownMessage("hardware");
        TAbstractHardware::instance()->Shutdown();
    }
    if (started.gtimer) {
        ShutdownMessage("GTimer");
        started.gtimer->stop();
    }
    const bool terminals = started.terminal != nullptr || tterm != nullptr;
    if (started.terminal) {
        ShutdownMessage("embeded terminal");
        started.terminal->shutdown();
        delete started.terminal;
        started.terminal = nullptr;
    }
    if (terminals) {
        ShutdownMessage("tterm");
        // The shell ends after the command it runs: a debug-shell command ends
        // now ("sh" as an interrupt ends it, "system" after SIGTERM and its
        // 2 s), and none starts any more.
        QD::ShellChildGuard::instance()->EndCommands();
        delete tterm;
        tterm = nullptr;
    }
    if (started.sip) {
        ShutdownMessage("SIP");
        QDSessionManager::instance()->Shutdown();
        RemoveRegistrationGlue(QDSessionManager::instance());
    }
    std::fprintf(stderr, g_restart_requested ? "Restarting phone...\n" : "Terminating phone...\n");
    std::fflush(stderr);
    if (lcd_driver) {
        ShutdownMessage("lcd_driver");
        delete lcd_driver;
        lcd_driver = nullptr;
    }
    if (started.phone) {
        ShutdownMessage("WEB Server");
        phone->StopWebServer();
        ShutdownMessage("NTP time service");
        phone->StopTimeService();
    }
    if (started.config) {
        ShutdownMessage("ConfigManager");
        started.config->Stop();
    }
}

} // namespace

int RunPhone(int, char**) {
    // 1-2: the banner on standard error; SIGINT and SIGTERM ask for the quit.
    std::fprintf(stderr, "Starting phone (instance %d(%d)) ...\n", static_cast<int>(g_instance_numbers[0]),
                 static_cast<int>(g_instance_numbers[1]));
    std::fflush(stderr);
    InstallQuitSignalHandlers();

    // 3: relative file names of the program (settings, pages, sounds, ini files)
    // are resolved from the folder of the executable.
    char start_dir_buffer[4096];
    const char* start_dir = ::getcwd(start_dir_buffer, sizeof start_dir_buffer);
    ESL_String exe_dir = ESL_OS::get_directory(ESL_OS::get_executable_path().c_str());
    if (!exe_dir.empty() && ::chdir(exe_dir.c_str()) != 0)
        global_log()->warning("cannot change to the program's folder %s", exe_dir.c_str());
    auto leave = [start_dir] {
        RemoveQuitSignalHandlers();
        if (start_dir != nullptr && ::chdir(start_dir) != 0)
            global_log()->warning("cannot change back to %s", start_dir);
    };

    // 4: the unit-test link reads its options and the home-address overrides;
    // its RPC client is the link's transport until the end.
    UTInit();
    std::unique_ptr<UtLinkTransport> ut_transport(new UtLinkTransport());

    // The phone object: from here on a quit request sets its stop flag, and the
    // settings reach its state and restart requests.
    QD7phone* phone = QD7phone::instance();

    // 5: the configuration store. In simulation the flash partitions are served
    // from files below the root.
    std::vector<std::shared_ptr<qd::devices::FlashEmulator>> flash = qd::devices::install_flash_emulators();
    std::shared_ptr<qd::dsp::DspEmulator> dsp = qd::dsp::install_dsp_emulator();
    std::shared_ptr<qd::devices::KeypadEmulator> keypad = qd::devices::install_keypad_emulator();
    std::shared_ptr<qd::devices::LedEmulator> leds = qd::devices::install_led_emulator();
    std::shared_ptr<qd::devices::LcdEmulator> lcd = qd::devices::install_lcd_emulator();
    std::shared_ptr<qd::devices::FirmwareDeviceEmulator> firmware = qd::devices::install_firmware_device_emulator();
    if (qd::sim::active())
        qd::devices::SwitchEmulator::instance().install_controls();
    // The simulation's control socket "<root>/hwsim.ctl" for the emulated devices.
    std::unique_ptr<qd::dsp::HwsimControl> hwsim = qd::dsp::start_hwsim_control(dsp, keypad, leds, lcd);

    Started started;
    try {
        start_phone(phone, started);
    } catch (...) {
        // A start that cannot go on stops what it started; the error itself is
        // the entry's to report.
        stop_phone(phone, started, ut_transport);
        leave();
        throw;
    }

    // 23: until a signal, "quit", or a restart or reboot request.
    WaitForQuitRequest();

    stop_phone(phone, started, ut_transport);
    leave();
    return 0;
}
