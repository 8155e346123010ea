#include "app/qd7phone.h"
#include "web/web_phone.h"
#include "app/phone_network.h"
#include "app/run_phone.h"
#include "diag/diag_phone.h"

#include "app/system_reboot.h"
#include "config/config_guards.h"
#include "config/config_manager.h"
#include "config/i18n_event.h"
#include "control/session_manager.h"
#include "core/quit_request.h"
#include "core/shell.h"
#include "core/tov_locale.h"
#include "esl/esl_assert.h"
#include "esl/esl_os.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"
#include "sip/sip_app_hooks.h"
#include "ui/ui_manager.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <typeinfo>
#include <unistd.h>

#define CAST(e, T) (dynamic_cast<T*>(e) != nullptr)

namespace {

// Step of the waits for an idle phone.
constexpr uint32_t kIdlePollMs = 200;

const char* const kStateNames[] = {
    "QD7_ZERO_STATE",        "QD7_START_SWITCH",       "QD7_START_NETCFG",     "QD7_START_SNTP",
    "QD7_START_TFTP",        "QD7_START_LOCATION",     "QD7_START_SYSTEM_TIME", "QD7_CUST_TONES_DOWNLOAD",
    "QD7_START_SIP_REGISTR", "QD7_IDLE",
};

// The phone object that the quit request's stop hook reaches.
std::atomic<QD7phone*> g_phone{nullptr};

void stop_phone() {
    if (QD7phone* phone = g_phone.load())
        phone->RequestStop();
}

QDConfigManager* config() { return ESL_Singleton<QDConfigManager>::instance(); }

// What the SIP layer's callbacks reach of the phone: the shut-down invoker (a
// reboot the PBX orders).
bool sip_invoke_shutdown() {
    QD7phone* phone = g_phone.load();
    return phone && phone->InvokeShutdown();
}

// The location the PBX sets.
bool sip_set_location(const char* location, const char* timezone) {
    QD7phone* phone = g_phone.load();
    return phone && phone->SetLocation(location, timezone);
}

const SipAppHooks kSipAppHooks{sip_invoke_shutdown, sip_set_location, StartTerminals};

// What the web site reaches of the phone.
class PhoneWebGlue : public QD::WebPhoneProvider {
public:
    void RequestReboot() override {
        if (QD7phone* phone = g_phone.load())
            phone->RequestReboot(false);
    }
    void SetSystemRebootFlag(bool value) override {
        if (QD7phone* phone = g_phone.load())
            phone->SetSystemRebootFlag(value);
    }
    void RestoreFactoryDefaults() override {
        if (QD7phone* phone = g_phone.load())
            phone->RestoreFactoryDefaults();
    }
    bool DownloadTone(int kind, const QD::String& base_url, const QD::String& file_name) override {
        QD7phone* phone = g_phone.load();
        return phone && phone->DownloadTone(kind, base_url, file_name);
    }
    bool PostSystemEvent(int reason, bool wait) override {
        QD7phone* phone = g_phone.load();
        return phone && phone->PostSystemEvent(reason, wait);
    }
    QD::String GetTftpServerText() override {
        QD7phone* phone = g_phone.load();
        return QD::String(phone ? phone->GetTftpServerText() : "");
    }
    QD::String GetProvisioningText() override {
        QD7phone* phone = g_phone.load();
        return QD::String(phone ? phone->GetProvisioningText() : "");
    }
};

// What the test terminal and the unit-test link reach of the phone.
class PhoneDiagGlue : public QD::DiagPhoneProvider {
public:
    void RebootSystem() override {
        if (QD7phone* phone = g_phone.load())
            phone->Reboot();
    }
    void RequestReboot(bool wait) override {
        if (QD7phone* phone = g_phone.load())
            phone->RequestReboot(wait);
    }
    void ReportDhcpStatus(int status) override { DHCP_StatusCB(nullptr, status); }
    bool IsStopRequested() override {
        QD7phone* phone = g_phone.load();
        return phone && phone->IsStopRequested();
    }
};

PhoneWebGlue g_web_glue;
PhoneDiagGlue g_diag_glue;

// The UI's default handler applies a location through the phone object.
class PhoneUIGlue : public QD::UIPhoneOps {
public:
    bool SetLocation(const char* location) override {
        QD7phone* phone = g_phone.load();
        return phone && phone->SetLocation(location, nullptr);
    }
};

PhoneUIGlue g_ui_glue;

void remove_if_present(QD::KLog* log, const std::string& path) {
    if (::unlink(path.c_str()) == 0)
        log->info("Deleted %s", path.c_str());
    else if (errno != ENOENT)
        log->warning("Cannot delete %s: %s", path.c_str(), error_text(errno));
}

// Reboots the system once call control is idle; deletes itself when done.
class __ShutdownInvoker : public ESL_Thread {
public:
    explicit __ShutdownInvoker(QD7phone* phone) : ESL_Thread("ShutdownInvoker"), phone_(phone) { start(); }

protected:
    void execute() override {
        // The answer to the PBX goes out first.
        if (!pause(2000))
            return finish();
        while (!QDSessionManager::instance()->IsIdle()) {
            if (!pause(100))
                return finish();
        }
        phone_->Reboot();
        finish();
    }

private:
    // Sleeps; false when the program is quitting meanwhile (no reboot then).
    bool pause(uint32_t ms) {
        for (uint32_t slept = 0; slept < ms; slept += 50) {
            if (phone_->IsStopRequested()) {
                phone_->warning("Shutdown invoker: program is quitting, no reboot");
                return false;
            }
            sleep_ms(50);
        }
        return !phone_->IsStopRequested();
    }
    void finish() { request_stop_and_delete(); }

    QD7phone* phone_;
};

} // namespace

QD7phone::QD7phone()
    : QD::KLog(&QD7phoneDebugGroup::instance()), ESL_Thread("QD7phone"), state_(QD7_ZERO_STATE), provisioning_(NOT_ATTEMPTED),
      dhcp_(), suppressed_(false), no_tftp_(false), network_up_(false), link_down_(false), link_down_timer_(-1),
      notifier_(new QDSysEventNotifier()), stop_(false), system_reboot_(false), net_config_(false) {
    QD::UIManager::instance()->AddListener(this, typeid(I18nEvent));
    g_phone = this;
    SetQuitStopHook(stop_phone);
    QD::SetConfigPhoneProvider(this);
    QD::SetWebPhoneProvider(&g_web_glue);
    QD::SetUIPhoneOps(&g_ui_glue);
    QD::SetDiagPhoneProvider(&g_diag_glue);
    SetSipAppHooks(&kSipAppHooks);
}

QD7phone::~QD7phone() {
    if (QD::GetConfigPhoneProvider() == static_cast<QD::ConfigPhoneProvider*>(this))
        QD::SetConfigPhoneProvider(nullptr);
    if (g_phone.load() == this) {
        if (QD::GetWebPhoneProvider() == &g_web_glue)
            QD::SetWebPhoneProvider(nullptr);
        QD::UIPhoneOps* ui_ops = QD::SetUIPhoneOps(nullptr);
        if (ui_ops != &g_ui_glue)
            QD::SetUIPhoneOps(ui_ops);
        if (QD::GetDiagPhoneProvider() == &g_diag_glue)
            QD::SetDiagPhoneProvider(nullptr);
        SetSipAppHooks(nullptr);
        SetQuitStopHook(nullptr);
        g_phone = nullptr;
    }
    QD::UIManager::instance()->RemoveListener(this);
    if (started_ && !joined_) {
        RequestStop();
        wait();
    }
    delete notifier_;
}

QD7phone* QD7phone::instance() { return ESL_Singleton<QD7phone>::instance(); }

void QD7phone::Start(bool no_tftp) {
    no_tftp_ = no_tftp;
    started_ = true;
    start();
}

bool QD7phone::IsStartupRunning() { return started_ && !is_stopped(); }

void QD7phone::StopStartup() {
    RequestStop();
    if (!started_ || joined_)
        return;
    stop();
    joined_ = true;
}

void QD7phone::execute() { run(); }

const char* QD7phone::StateName(int32_t state) {
    if (state < QD7_ZERO_STATE || state > QD7_IDLE)
        return "UNKNOWN";
    return kStateNames[state];
}

void QD7phone::SetState(State state) {
    info("Enter state %s", StateName(state));
    state_ = state;
}

bool QD7phone::PostSystemEvent(int reason, bool wait) {
    if (suppressed_)
        return false;
    if (wait) {
        while (!CanShowSystemEvent()) {
            if (stop_)
                return false;
            sleep_ms(kIdlePollMs);
        }
    }
    notifier_->OnEvent(reason);
    return true;
}

bool QD7phone::CanShowSystemEvent() {
    return QDSessionManager::instance()->IsIdle() && !QD::UIManager::instance()->IsActive();
}

void QD7phone::notifyEvent(QDEvent* e) {
    ESL_ASSERT(CAST(e, I18nEvent));
    ESL_Singleton<QD::TovLocale>::instance()->set_locale(nullptr);
}

const char* QD7phone::GetTftpServerText() {
    static thread_local char text[256];
    switch (provisioning_.load()) {
    case NOT_ATTEMPTED:
        return "not specified";
    case SERVER_NOT_FOUND:
        return "not found";
    default:
        break;
    }
    net_config_RA net;
    const QD::String& server = net->tftp_server_addr.empty() ? net->dhcp_tftp_server : net->tftp_server_addr;
    std::snprintf(text, sizeof text, "%s", server.c_str());
    return text;
}

const char* QD7phone::GetProvisioningText() { return provisioning_.load() == PROVISIONED ? "OK" : "not found"; }

void QD7phone::SetSystemRebootFlag(bool value) {
    // Only ever raised: a pending system reboot is not taken back.
    if (value)
        system_reboot_ = true;
}

void QD7phone::RequestReboot(bool wait) {
    if (wait) {
        while (!CanShowSystemEvent()) {
            if (stop_)
                return;
            sleep_ms(kIdlePollMs);
        }
    }
    if (system_reboot_) {
        Reboot();
        return;
    }
    // The program ends in order; settings changed just now are written first.
    config()->FlushSaves();
    ::Reboot();
}

void QD7phone::Reboot() {
    // The system's reboot ends the program without its shut-down: its calls end
    // here, as the shut-down ends them before a restart of the program.
    QDSessionManager::instance()->EndCalls();
    QDSessionManager::instance()->Unregister();
    warning("Waiting for config saved to flash...");
    {
        // Waits for whoever changes the network settings now.
        net_config_WA net;
    }
    config()->FlushSaves();
    warning("Calling system reboot...");
    RebootSystem();
    error("System reboot failed");
}

void QD7phone::RestoreFactoryDefaults() {
    QDConfigManager* manager = config();
    manager->SetModified(false, 0);
    manager->SetModified(false, 1);
    manager->SetFactoryReset(true);
    // A save pass in progress ends before the erase; none writes after it.
    manager->FlushSaves();
    manager->CleanFlashCfg();
    std::string exe = ESL_OS::get_executable_path().c_str();
    remove_if_present(this, exe + ".ini");
    remove_if_present(this, exe + ".syslog.ini");
}

bool QD7phone::InvokeShutdown(void*) {
    new __ShutdownInvoker(this);
    return true;
}

