// The phone's registration hooks of call control.
#include "app/registration_glue.h"

#include "app/qd7phone.h"
#include "control/proxy_registration.h"
#include "control/session_controller.h"
#include "control/session_manager.h"
#include "net/time_service.h"

#include <atomic>

namespace {

// What registration asks of the layers above call control, on "SIP_dispatch".
class PhoneRegistrationHooks : public RegistrationHooks {
public:
    explicit PhoneRegistrationHooks(QDSessionManager* manager) : manager_(manager) {}

    void BringSip(int mode) override {
        if (QDSessionController* controller = manager_->GetSessionController())
            controller->BringSip(mode);
    }
    void DropAllCalls(bool force) override {
        if (QDSessionController* controller = manager_->GetSessionController())
            controller->DropAllCalls(force);
    }
    void PostSystemEvent(int reason) override { QD7phone::instance()->PostSystemEvent(reason, false); }
    bool IsNetworkUp() override { return QD7phone::instance()->IsNetworkUp(); }
    void SetRegistrationTime() override { g_time_service->mark_registered(); }
    bool HasSubscription() override { return manager_->HasSubscription(); }
    void SubscribeToPbxEvents() override { manager_->SubscribeToPbxEvents(); }
    void ResetSubscription() override { manager_->ResetSubscription(); }
    void Unsubscribe() override { manager_->Unsubscribe(); }

private:
    QDSessionManager* manager_;
};

std::atomic<QDSessionManager*> g_manager{nullptr};
PhoneRegistrationHooks* g_hooks = nullptr;

// The start-up's start of a registration timer.
void StartRegistrationTimer(bool primary, unsigned long delay_ms) {
    QDSessionManager* manager = g_manager.load();
    if (!manager)
        return;
    QDRegistrationState& reg = manager->Registration();
    RegistrationTimer& timer = primary ? static_cast<RegistrationTimer&>(reg.primaryTimer) : reg.backupTimer;
    timer.Start(static_cast<int32_t>(delay_ms));
}

// The phone's release of every call (the network went away, on the DHCP
// client's thread): through the session controller on "SIP_dispatch", which
// owns the calls, as every call another thread ends.
void DropAllCalls(bool force) {
    QDSessionManager* manager = g_manager.load();
    if (!manager)
        return;
    const bool dropped = manager->RunOnDispatchAndWait(
        [manager, force] {
            if (QDSessionController* controller = manager->GetSessionController())
                controller->DropAllCalls(force);
        },
        QDSessionManager::kHandOverBoundMs);
    if (!dropped)
        manager->error("Calls not dropped: SIP_dispatch did not take the request within %lu ms (it is cancelled)",
                       QDSessionManager::kHandOverBoundMs);
}

} // namespace

void InstallRegistrationGlue(QDSessionManager* manager) {
    if (!manager)
        return;
    RemoveRegistrationGlue(g_manager.load());
    g_hooks = new PhoneRegistrationHooks(manager);
    manager->SetRegistrationHooks(g_hooks);
    g_manager = manager;
    QD7phone::SetRegistrationStarter(StartRegistrationTimer);
    QD7phone::SetCallDropper(DropAllCalls);
}

void RemoveRegistrationGlue(QDSessionManager* manager) {
    if (!manager || g_manager.load() != manager)
        return;
    QD7phone::SetRegistrationStarter(nullptr);
    QD7phone::SetCallDropper(nullptr);
    g_manager = nullptr;
    manager->SetRegistrationHooks(nullptr);
    delete g_hooks;
    g_hooks = nullptr;
}
