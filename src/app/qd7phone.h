// The phone object: the one process-wide QD7phone (ESL_Singleton<QD7phone>) that
// owns the phone's start-up. Its thread runs the start-up state machine; the
// object answers the start-up state, routes every system event of the program
// through the system-event notifier, and restarts the program or reboots the
// system.
//
// While it exists it is the configuration store's phone provider
// (config/config_phone.h) and the quit request's stop hook (core/quit_request.h).
#pragma once

#include "app/sys_event_notifier.h"
#include "config/config_phone.h"
#include "core/qd_event.h"
#include "core/qd_log.h"
#include "esl/esl_thread.h"
#include "net/dhcp_client.h"
#include "net/net_setup.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

class QDSessionManager;

class QD7phone : public QD::KLog, public QD::EventListener, public ESL_Thread, public QD::ConfigPhoneProvider {
public:
    enum State : int32_t {
        QD7_ZERO_STATE = 0,
        QD7_START_SWITCH = 1,
        QD7_START_NETCFG = 2,
        QD7_START_SNTP = 3,
        QD7_START_TFTP = 4,
        QD7_START_LOCATION = 5,
        QD7_START_SYSTEM_TIME = 6,
        QD7_CUST_TONES_DOWNLOAD = 7,
        QD7_START_SIP_REGISTR = 8,
        QD7_IDLE = 9,
    };

    // Provisioning results.
    enum Provisioning : int32_t {
        PROVISIONED = 0,
        NOT_ATTEMPTED = 1,
        SERVER_NOT_FOUND = 2,
        NO_CONFIG_FILE = 3,
    };

    QD7phone();
    ~QD7phone() override;

    static QD7phone* instance();

    // Stores the no-TFTP flag ("-notftp") and starts the thread.
    void Start(bool no_tftp);
    // The thread was started and its start-up has not ended yet.
    bool IsStartupRunning();
    // Sets the stop flag, wakes the thread and joins it (the shut-down of a
    // start-up still in progress).
    void StopStartup();

    // Logs "Enter state %s" with the state's name, then stores it.
    void SetState(State state);
    State GetState() const { return state_.load(); }
    // "QD7_ZERO_STATE" .. "QD7_IDLE", "UNKNOWN" for any other value.
    static const char* StateName(int32_t state);

    // Hands the reason to the notifier. With wait, first waits (200 ms steps)
    // until CanShowSystemEvent; false when a stop is requested meanwhile, or
    // when system events are suppressed.
    bool PostSystemEvent(int reason, bool wait);
    // Call control idle and no user screen active.
    bool CanShowSystemEvent();
    // From now on every system event is dropped (the link was down too long).
    void SuppressSystemEvents() { suppressed_ = true; }
    QDSysEventNotifier* Notifier() { return notifier_; }

    // The language changed (I18nEvent): the current locale is applied again.
    void notifyEvent(QDEvent* event) override;

    // For the status page: "not specified" (not attempted), "not found" (server
    // did not answer), else the provisioning server. Per-thread buffer.
    const char* GetTftpServerText();
    // "OK" when provisioned, else "not found".
    const char* GetProvisioningText();
    void SetProvisioningResult(Provisioning result) { provisioning_ = result; }
    Provisioning GetProvisioningResult() const { return provisioning_.load(); }

    // Restart of the program (exit code 75), or a reboot of the system when the
    // system-reboot flag is set. With wait, first waits until call control is
    // idle and no menu is open; a stop request meanwhile drops the request.
    void RequestReboot(bool wait) override;
    void SetSystemRebootFlag(bool value) override;
    bool GetSystemRebootFlag() const { return system_reboot_.load(); }
    // Ends the calls, unregisters, makes sure the settings are written, and
    // reboots the system.
    // Returns only when the reboot failed.
    void Reboot();
    // Erases the stored settings (the defaults apply from the next start) and
    // the debug-manager and syslog ini files. The caller restarts right after.
    void RestoreFactoryDefaults();
    // Starts a thread that reboots the system once call control is idle (after
    // 2 s, so an answer to the PBX goes out first). Always true.
    bool InvokeShutdown(void* unused = nullptr);

    // Set by the quit request; every wait of the start-up tests it.
    bool IsStopRequested() override { return stop_.load(); }
    // Sets the stop flag and ends a Pause in progress.
    void RequestStop();

    int32_t GetPhoneState() override { return GetState(); }

    // Network bring-up (app/phone_network.cpp).
    // USE_DHCP of the network settings.
    bool UseDhcp();
    // Writes the DHCP result record into the network settings (addresses as
    // dotted texts); a result without a host name clears HOST_NAME.
    void ApplyDhcpConfig();
    // The provisioning server (TFTP_SERVER_ADDR when fixed, else the one DHCP
    // named) is known.
    bool HasTftpServer();
    // "DHCP_BUSY" .. "DHCP_ERROR", "DHCP_UNKNOWN" for any other status.
    static const char* DhcpStatusName(int status);
    // The DHCP client's result record (filled by the client, read by the
    // network and time steps of the start-up).
    DHCP_Config& DhcpRecord() { return dhcp_; }
    bool IsNetworkUp() const { return network_up_.load(); }
    void SetNetworkUp(bool up) { network_up_ = up; }
    bool IsLinkDown() const { return link_down_.load(); }

    // The Ethernet switch's link callback: hands the change to the phone.
    static void OnLinkChange(bool up);
    // Link down starts a 2200 ms timer on "GTimer"; link up before it ran
    // cancels it, link up after it ran restarts the program.
    void OnEthernetLink(bool up);
    // The link stayed down: "not_connected" is shown and every later system
    // event is suppressed.
    void OnLinkDownTimeout();
    static constexpr unsigned long LINK_DOWN_TIMEOUT_MS = 2200;

    // The start-up of the manufacturing network test: fixed addresses, audio,
    // "manu_test" on the screen; nothing else.
    void StartupTestNetwork();

    // Call control's release of every call in progress, which the session
    // controller installs (null: none); returns the one before.
    typedef void (*CallDropper)(bool);
    static CallDropper SetCallDropper(CallDropper dropper);
    // Call control's start of the registration timer of the primary proxy
    // (primary true) or of the backup proxy, due after delay_ms (null: none; the
    // start-up then waits for a registration that nobody starts). Returns the one
    // before.
    typedef void (*RegistrationStarter)(bool primary, unsigned long delay_ms);
    static RegistrationStarter SetRegistrationStarter(RegistrationStarter starter);
    // Call control's reading of the hook and speaker state, which selects the
    // matching audio path (null: none). Returns the one before.
    typedef void (*HookSync)(bool force);
    static HookSync SetHookSync(HookSync sync);

    // Time, location and web server (app/phone_time.cpp).
    // Starts the time service with SNTP_SERVER_ADDR and sets the UTC offset from
    // TIMEZONE or, when that is empty, from the DHCP time offset.
    void StartTimeAndLocation();
    void StopTimeService();
    // Stores the location in SEL_LOCATION and applies its time zone (the given
    // one, else the one of LOCATIONS); the resulting offset goes to TIMEZONE.
    // False (logged) for an empty location or a zone that is missing or refused.
    bool SetLocation(const char* location, const char* timezone);
    void StartWebServer();
    void StopWebServer();

    // Sounds of the start-up (app/phone_tones.cpp).
    // Tone kinds of the custom rings.
    enum ToneKind { TONE_KIND_INTERNAL = 0, TONE_KIND_EXTERNAL = 1, TONE_KIND_SECOND_CALL = 7 };
    // STARTUP_TONE values.
    enum StartupTone { STARTUP_NONE = 0, STARTUP_RING = 1, STARTUP_BLEEP = 2, STARTUP_NOISE = 3 };
    // Under one audio settings write guard: each ring whose selector is 4 (custom)
    // is fetched from SOUND_URL and installed; a ring that cannot be falls back to
    // the first built-in tone.
    void DownloadCustomTones();
    // Fetches base_url + "/" + file_name by HTTP (at most 8192 bytes for the
    // second-call tone, 131072 for the rings; 20 s) and installs it as the custom
    // tone of that kind; true when installed.
    bool DownloadTone(int kind, QD::String base_url, QD::String file_name);
    // Plays the sound STARTUP_TONE selects through the memory port's ring buffer
    // and returns when it has nearly been played.
    void PlayPowerUpSound();

    void SetNetConfig(bool on) { net_config_ = on; }
    bool GetNetConfig() const { return net_config_; }
    bool NoTftp() const { return no_tftp_; }

protected:
    // The thread body: the start-up.
    void execute() override;
    virtual void run();

    // The start-up (app/phone_startup.cpp), one operation per state; each false
    // when the start-up ends there.
    void Startup();
    void PowerUpKeys();
    bool StartSwitch();
    bool StartNetwork();
    bool WaitForDhcp();
    bool StartProvisioning();
    bool StartSystemTime();
    void StartSipRegistration();
    // A port of the SIP or RTP sockets that another program holds: logs which,
    // and what holds it, and ends the program (QuitForStartFailure); true then.
    bool EndForPortInUse(QDSessionManager* sessions);
    // The common end: closes the notifier's start-up window when idle; says
    // "Startup complete.", or "Startup failed: " and why.
    void FinishStartup();
    void SyncHookState();
    // Sleeps ms, or until a stop is requested; false when a stop is requested.
    bool Pause(uint32_t ms);

private:
    std::atomic<State> state_;
    std::atomic<Provisioning> provisioning_;
    DHCP_Config dhcp_;
    std::atomic<bool> suppressed_;
    bool no_tftp_;
    std::atomic<bool> network_up_;
    std::atomic<bool> link_down_;
    std::atomic<long> link_down_timer_;
    QDSysEventNotifier* notifier_;
    std::atomic<bool> stop_;
    std::mutex pause_mutex_;             // with pause_cond_: a stop ends a Pause
    std::condition_variable pause_cond_;
    std::atomic<bool> system_reboot_;
    bool net_config_;
    bool started_ = false;
    bool joined_ = false;
    std::string start_failure_; // the start-up thread's, once it ended for a port in use
};
