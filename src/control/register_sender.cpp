// Sending one REGISTER (or its unregistration, expiry 0) for the primary or the
// backup proxy. Each role keeps one call object for all its REGISTERs, so that they
// share a Call-ID and count up one CSeq; a failure after the call object was made
// discards it and the next REGISTER starts a new one.
#include "config/config_guards.h"
#include "control/session_manager.h"
#include "sip/sip_headers.h"
#include "sip/sip_held.h"
#include "sip/sip_profiles.h"

#include <cstdio>
#include <utility>

namespace {

constexpr int kPrimaryProfile = 3;
constexpr int kBackupProfile = 4;

void FreeHeader(void* element) { sip_freeSipHeader(static_cast<SipHeader*>(element)); }

} // namespace

bool QDSessionManager::UpdateRegistrationTarget(bool primary, const char* address, uint16_t port) {
    if (!address || !*address)
        return false;
    QD::String registrar(address);
    uint16_t registrarPort = port;
    if (primary) {
        sip_config_RA sip;
        if (sip->registrar_addr.length()) {
            registrar = sip->registrar_addr;
            registrarPort = sip->registrar_port;
        }
    }
    QDProfileManager* profiles = GetProfileManager();
    if (!profiles)
        return false;
    const int index = primary ? kPrimaryProfile : kBackupProfile;
    return profiles->UpdateOutboundProxy(index, address, port) &&
           profiles->UpdateRegistrar(index, registrar.c_str(), registrarPort);
}

bool QDSessionManager::SendRegister(uint32_t expires, bool primary) {
    QDRegistrationState& reg = registration_;
    const int index = primary ? kPrimaryProfile : kBackupProfile;
    const char* role = primary ? "primary" : "backup";
    SdfCallObject*& slot = primary ? reg.primaryRegistrationCall : reg.backupRegistrationCall;
    RegistrationStatus& status = primary ? reg.primaryStatus : reg.backupStatus;
    ProxyList& list = primary ? reg.primaryProxies : reg.backupProxies;

    // The slot holds one reference on the role's call object. The SIP layer may empty
    // it from another thread (a REGISTER that failed), so this sending works on a
    // reference of its own and touches the slot only under the lock.
    SdfCallObject* call = nullptr;
    {
        QD::MonitorLock guard(&reg.lock);
        call = slot;
        if (call)
            sdf_ivk_uaAddRefCallObject(call, nullptr);
    }
    const bool fresh = call == nullptr;
    struct CallRef {
        SdfCallObject*& call;
        ~CallRef() { sdf_ivk_uaFreeCallObject(call); }
    } ownRef{call};
    info("Calling for %s of %s proxy (%s call object)", expires ? "registration" : "unregistration", role,
         fresh ? "new" : "existing");

    if (expires == 0 && primary && IsPrimaryThirdPartyProxy() == 0)
        GetRegistrationHooks().Unsubscribe();

    QDProfileManager* profiles = GetProfileManager();
    if (expires != 0) {
        unregistered_ = false;
        if (list.IsEndOfList())
            list.Fill();
        const char* address = list.GetCurrentAddress();
        if (!UpdateRegistrationTarget(primary, address ? address : "", list.GetCurrentPort()))
            return false;
        bool enabled = false;
        {
            sip_config_RA sip;
            enabled = primary ? sip->register_w_proxy : sip->register_w_backup_proxy;
        }
        if (!enabled) {
            info("Skipping registration due to configuration settings.");
            status.SetStatusCode(SIP_REGISTRATION_DISABLED);
            return true;
        }
        const QD::String proxy = profiles->GetOutboundProxyAddress(index);
        const QD::String registrar = profiles->GetRegistrarAddress(index);
        if (!proxy.length() || !registrar.length()) {
            error("Skipping registration: %s proxy address is invalid.", role);
            error("Proxy: %s; Registrar: %s", proxy.c_str(), registrar.c_str());
            status.SetStatusCode(SIP_REGISTRATION_ERROR);
            return false;
        }
    } else if (fresh) {
        error("Skipping unregistration: proxy address is invalid.");
        status.SetStatusCode(SIP_REGISTRATION_ERROR);
        return false;
    }
    if (!profiles)
        return false;

    SipError err = SDF_ERR_NONE;
    SdfList headers;
    sdf_listInit(&headers, FreeHeader, &err);
    if (fresh) {
        if (!sdf_ivk_uaInitCall(&call, &err)) {
            error("Failed to start REGISTER transaction.");
            return false;
        }
    } else {
        sdf_ivk_uaDeleteHeaderListByCorrelation(call, "korvan_cust_corr", &err);
    }

    // Undoes what a failed step leaves: the transaction, the table entry and the
    // slot (the call object goes with the last reference).
    auto discard = [&](bool clear, bool hashed) {
        if (clear)
            sdf_ivk_uaClearTransaction(call, SDF_TXN_CLIENT, nullptr);
        if (hashed)
            DeleteCallFromHash(call);
        SdfCallObject* held = nullptr;
        {
            QD::MonitorLock guard(&reg.lock);
            if (slot == call)
                std::swap(held, slot);
        }
        sdf_ivk_uaFreeCallObject(held);
        sdf_listDeleteAll(&headers, nullptr);
    };

    if (!sdf_ivk_uaStartTransaction(call, "REGISTER", &err)) {
        error("Failed to start REGISTER transaction.");
        info("Call obj.state=%d, UAC state=%d, UAS state=%d", static_cast<int>(call->callInfo.state),
             call->uacTransaction ? static_cast<int>(call->uacTransaction->state) : -1,
             call->uasTransaction ? static_cast<int>(call->uasTransaction->state) : -1);
        discard(false, !fresh);
        return false;
    }

    bool bound = true;
    {
        ESL_Guard<ESL_Mutex> guard(profiles->GetLock());
        SdfInitData* profile = profiles->GetProfile(index);
        if (!profile) {
            bound = false;
        } else {
            if (fresh)
                bound = SetInitDataInCallObject(call, profile, &err);
            if (bound) {
                NameInfoHeld from;
                bound = sdf_ivk_uaGetFromInfoFromInitData(profile, from.out(), &err) && from &&
                        sdf_ivk_uaSetTo(call, from->displayName, from->address, from->port, from->scheme, &err);
            }
        }
    }
    if (!bound) {
        error("Failed to set the profile of the REGISTER.");
        discard(true, !fresh);
        return false;
    }

    char expiresText[16];
    std::snprintf(expiresText, sizeof expiresText, "%u", expires);
    if (!sdf_ivk_uaMakeRegister(call, expiresText, &headers, &err)) {
        error("sdf_ivk_uaMakeRegister failed.");
        discard(true, !fresh);
        return false;
    }
    sdf_listDeleteAll(&headers, &err);
    CopyHeaderToPersistentList(call, call->uacTransaction, SipHdrTypeExpiresSec);

    if (fresh) {
        if (!AddCallToHash(call)) {
            error("Registration failed. Adding CallObject to the hash table failed.");
            discard(true, false);
            return false;
        }
        QD::MonitorLock guard(&reg.lock);
        if (slot)
            sdf_ivk_uaFreeCallObject(slot);
        slot = call;
        sdf_ivk_uaAddRefCallObject(call, nullptr);
    }
    status.Invalidate();

    CheckVIAHdr(call);
    if (!sdf_ivk_uaSendCallToPeer(call, call->uacTransaction->message, SDF_SEND_OPTIONS, 0, nullptr, &err)) {
        error("Registration failed. Unable to send call to peer.");
        discard(true, true);
        return false;
    }
    if (!sdf_ivk_uaEndTransaction(call, &err)) {
        error("End Transaction failed for Registration.");
        discard(true, true);
        return false;
    }
    return true;
}
