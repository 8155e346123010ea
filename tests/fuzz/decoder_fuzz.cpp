// The message decoder end to end: the first byte chooses the validation setting
// and whether calls are blocked, the rest is split at NUL bytes into up to four
// datagrams handed to DecodeSipMessage in order (so dialogs can follow their
// opening request), as they would come from a peer at 127.0.0.1:5070 to the
// phone's port 5060. The toolkit runs the program's transaction callbacks; call
// control is a fake that forms and sends its answers through the toolkit, and
// sending only counts the bytes. Nothing may crash, and after each input every
// call is released and the toolkit holds no object of the input.
#include "config/config_guards.h"
#include "config/config_manager.h"
#include "core/qd_event.h"
#include "core/qd_sip_event.h"
#include "esl/esl_string_manager.h"
#include "fuzz_support.h"
#include "sip/call_object_table.h"
#include "sip/sip_decoder.h"
#include "sip/sip_headers.h"
#include "sip/sip_network_host.h"
#include "sip/sip_profiles.h"
#include "sip/sip_session_ops.h"
#include "sip/sip_txn_callbacks.h"
#include "sipstack/sdf_toolkit.h"
#include "support/call_table.h"

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

std::vector<SdfCallObject*> g_kept; // references the new-call callback took over
SdfInitData* g_profile = nullptr;
size_t g_sent = 0;

bool send_server(SdfCallObject* call, SipError* err) {
    return call->uasTransaction->message &&
           sdf_ivk_uaSendCallToPeer(call, call->uasTransaction->message, SDF_SEND_OPTIONS, 0, nullptr, err);
}

class FuzzCallControl : public SipSessionOperations {
public:
    bool blocked = false;

    bool SendAck(SdfCallObject* call, SipError* err) override {
        return sdf_ivk_uaFormRequest("ACK", call, err) &&
               sdf_ivk_uaSendCallToPeer(call, call->uacTransaction->message, SDF_SEND_OPTIONS, 0, nullptr, err);
    }
    bool SendBye(SdfCallObject*) override { return false; }
    bool SendRefer(SdfCallObject*, const char*) override { return false; }
    bool RejectRequest(SdfCallObject* call, unsigned short status, SipError* err) override {
        return sdf_ivk_uaRejectRequest(call, g_profile, status, err) && send_server(call, err);
    }
    bool DeleteCallFromHash(SdfCallObject* call) override {
        qdtest::remove_from_call_table(call);
        return true;
    }
    bool Send2XXResponse(SdfCallObject* call, const char* method, uint16_t status, SipError* err, bool,
                         const char*) override {
        return sdf_ivk_uaFormResponse(status, method, call, err) && send_server(call, err);
    }
    bool SendResponse(SdfCallObject* call, const char* method, uint16_t status, SipError* err) override {
        return sdf_ivk_uaFormResponse(status, method, call, err) && send_server(call, err);
    }
    bool AreCallsBlocked() const override { return blocked; }
    QD::String GetRegisteredProxyAddress(bool primary) override { return QD::String(primary ? "127.0.0.1" : ""); }
    bool ProcessNotifyReq(SdfCallObject*) override { return false; }
    void SetMessageWaiting(bool) override {}
    bool SubscribeToPbxEvents() override { return false; }
    void ResetSubscription() override {}
    void ReportRegistrationResult(int32_t, const char*, bool, const char*) override {}
    bool AdjustExpiration(SdfCallObject*, const char*, uint16_t) override { return false; }
    bool ProcessPendingNotify(SdfCallObject*, int, bool) override { return true; }
};

class FuzzHost : public SipNetworkHost {
public:
    QDProfileManager* profiles = nullptr;

    bool IsActive() const override { return true; }
    void PostEvent(QDEvent* event, bool) override {
        if (auto* sip = dynamic_cast<SipEvent*>(event)) {
            delete sip->GetReferTarget();
            if (sip->GetType() == QD_Sip_Notify_On_Refer)
                sdf_ivk_uaFreeCallObject(sip->GetCallObject());
        }
        event->release();
    }
    QD::String GetLocalIpText() override { return QD::String("127.0.0.1"); }
    bool UseStunForSip() override { return false; }
    QD::String GetPublicIpText() override { return QD::String("127.0.0.1"); }
    uint16_t GetPublicSipPort() override { return 5060; }
    QDProfileManager* GetProfileManager() override { return profiles; }
    QDSipNetworkManager* GetNetworkManager() override { return nullptr; }
};

FuzzCallControl g_control;
FuzzHost g_host;

bool new_call(SdfCallObject** call, SdfEventContext*, SipError*) {
    qdtest::add_to_call_table(*call);
    g_kept.push_back(*call);
    return true;
}

bool count_send(const char* text, uint32_t length, SipTranspAddr* addr, uint8_t, SipError* err) {
    check(text && addr);
    g_sent += length;
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

void drop_timeout(SdfEventContext* ctx) { sdf_ivk_uaFreeEventContext(ctx); }

// The key and buffer stay the caller's: a timer that kept them would take references
// of its own. What a started retransmission holds goes with the transactions' reset.
bool no_timer_start(uint32_t, int8_t, SdfTimeoutFn, SdfRetransBuffer*, SdfTimerKey*, SipError* err) {
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

bool no_timer_stop(SdfTimerKey*, SdfTimerKey**, SdfRetransBuffer**, SipError* err) {
    sdf_fn_uaSetError(err, SDF_ERR_NO_SUCH_ELEMENT);
    return false;
}

void set_up() {
    {
        sip_config_WA sip;
        sip->phone_sip_port = 5060;
        sip->device_id = "1001";
    }
    check(sdf_ivk_uaInitToolkit(nullptr));
    check(InitCallObjectTable(nullptr));
    SetSipNetworkHost(&g_host);
    g_host.profiles = new QDProfileManager;
    g_profile = g_host.profiles->GetProfile(0);
    SetSipSessionOperations(&g_control);
    SdfCallbacks cb{};
    InstallTransactionCallbacks(&cb);
    cb.newCallReceived = new_call;
    sdf_ivk_uaSetCallbacks(&cb);
    SdfPortingFunctions pf{count_send, drop_timeout};
    sdf_ivk_uaSetPortingFunctions(&pf);
    sdf_ivk_uaSetTimerFunctions(no_timer_start, no_timer_stop);
}

// Empties the call table and gives back what the callbacks kept.
void clean_up() {
    {
        CallObjectTableGuard guard;
        SdfHashTable* table = GetCallObjectTable();
        std::vector<SdfCallObject*> calls;
        SdfHashIterator it;
        for (sdf_ivk_uaHashInitIterator(table, &it); it.element; sdf_ivk_uaHashNext(table, &it))
            calls.push_back(static_cast<SdfCallObject*>(it.element));
        sdf_ivk_uaHashFreeIterator(table, &it);
        for (SdfCallObject* call : calls)
            g_control.DeleteCallFromHash(call);
        check(sdf_ivk_uaHashCount(table) == 0);
    }
    for (SdfCallObject* call : g_kept)
        sdf_ivk_uaFreeCallObject(call);
    g_kept.clear();
    sdf_fn_uaResetTransactions();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qdfuzz::sim_root();
    qdfuzz::write_file("/proc/cpuinfo", "system type\t\t: INCA-IP\nassembly\t\t: 01446\n", 41);
    qdfuzz::start_library();
    set_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 16384)
        return 0;
    const int64_t calls_before = sdf_fn_uaLiveHandles(SDF_HANDLE_CALL_OBJECT);
    {
        sip_config_WA sip;
        sip->validate_sip_msg = (data[0] & 1) != 0;
    }
    g_control.blocked = (data[0] & 2) != 0;

    QDSipMsgDecoder decoder;
    in_addr sender{};
    inet_pton(AF_INET, "127.0.0.1", &sender);
    const char* p = reinterpret_cast<const char*>(data + 1);
    const char* end = reinterpret_cast<const char*>(data + size);
    for (int n = 0; n < 4 && p < end; ++n) {
        const char* stop = p;
        while (stop < end && *stop != '\0')
            ++stop;
        if (stop > p) {
            NetworkEvent event(p, size_t(stop - p), -1, sender, 5060, 5070, 0);
            check(decoder.DecodeSipMessage(&event) == 0);
        }
        p = stop + 1;
    }
    clean_up();
    check(sdf_fn_uaLiveHandles(SDF_HANDLE_CALL_OBJECT) == calls_before);
    ESL_String_Manager::trim();
    return 0;
}
