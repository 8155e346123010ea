// Fixture of the session tests that place and answer calls: the session fixture
// plus the SIP profiles (proxy 127.0.0.1:5070 unless a test changes the settings),
// the real call-object table and toolkit, and recording stand-ins for the session
// manager's senders and the SIP layer's operations. Every toolkit handle a test
// creates must be gone at its end.
#pragma once

#include "session_fixture.h"

#include "core/qd_event.h"
#include "core/qd_telephony_event.h"
#include "sip/delayed_requests.h"
#include "sip/sip_headers.h"
#include "sip/sip_network_host.h"
#include "sip/sip_profiles.h"
#include "sip/sip_session_ops.h"
#include "support/call_table.h"

#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sessiontest {

// The SIP host: profiles built from the settings at the test's start.
class CallHost : public SipNetworkHost {
public:
    std::unique_ptr<QDProfileManager> profiles;
    bool IsActive() const override { return true; }
    void PostEvent(QDEvent* event, bool) override { event->release(); }
    QD::String GetLocalIpText() override { return QD::String("127.0.0.1"); }
    bool UseStunForSip() override { return false; }
    QD::String GetPublicIpText() override { return QD::String("127.0.0.1"); }
    uint16_t GetPublicSipPort() override { return 5062; }
    QDProfileManager* GetProfileManager() override { return profiles.get(); }
    QDSipNetworkManager* GetNetworkManager() override { return nullptr; }
};

// What the SIP layer's operations were asked; removing a call drops the table's
// reference as the session manager does.
class RecordingSipOps : public SipSessionOperations {
public:
    bool SendAck(SdfCallObject* call, SipError*) override {
        acks.push_back(call);
        return true;
    }
    bool SendBye(SdfCallObject* call) override {
        byes.push_back(call);
        // The toolkit marks a call whose BYE went out.
        if (bye_ok && call)
            call->callInfo.state = SDF_CALL_BYE_SENT;
        return bye_ok;
    }
    bool SendRefer(SdfCallObject*, const char*) override { return false; }
    bool RejectRequest(SdfCallObject*, unsigned short, SipError*) override { return false; }
    bool DeleteCallFromHash(SdfCallObject* call) override {
        deletes.push_back(call);
        qdtest::remove_from_call_table(call);
        return true;
    }
    DelayedRequestProcessor* GetDelayedRequestProcessor() override { return delayed; }

    std::vector<SdfCallObject*> acks, byes, deletes;
    DelayedRequestProcessor* delayed = nullptr;
    bool bye_ok = true;
};

// One request the session asked the session manager to send.
struct SentRequest {
    SdfCallObject* call;
    int kind;
    std::vector<std::string> headers;
    std::string body;
};

// Call control's services with the session manager's senders: an INVITE that is
// "sent" enters the call table (the table's own reference), as the sender does.
class CallServices : public FakeServices {
public:
    bool MakeCall(SdfCallObject* call, uint16_t port, const char* address, const char* protocol, const char* mikey,
                  std::list<SipExtraHeader>* headers) override {
        Invite invite;
        invite.call = call;
        invite.port = port;
        invite.address = address ? address : "(null)";
        invite.protocol = protocol ? protocol : "";
        invite.mikey = mikey ? mikey : "";
        if (headers)
            for (const auto& h : *headers)
                invite.headers.push_back(header_text(h));
        invites.push_back(invite);
        if (!send_ok) {
            SipError err;
            sdf_ivk_uaClearTransaction(call, SDF_TXN_CLIENT, &err);
            sdf_ivk_uaFreeCallObject(call);
            return false;
        }
        // Formed as the sender does: the call gets its Call-ID and tags here.
        SipError err;
        if (!sdf_ivk_uaMakeCall(call, &err)) {
            sdf_ivk_uaClearTransaction(call, SDF_TXN_CLIENT, &err);
            sdf_ivk_uaFreeCallObject(call);
            return false;
        }
        invites.back().text = message_text(call->uacTransaction ? call->uacTransaction->message : nullptr);
        return qdtest::add_to_call_table(call);
    }
    static std::string message_text(SipMessage* msg) {
        char* text = nullptr;
        size_t length = 0;
        SipError err;
        if (!msg || !sip_encodeMessageToString(msg, &text, &length, &err) || !text)
            return "";
        std::string out(text, length);
        ::free(text);
        return out;
    }
    bool SendRequest(SdfCallObject* call, SipRequestKind kind, QDSession*, std::list<SipExtraHeader>* headers,
                     const char* body) override {
        SentRequest request{call, kind, {}, body ? body : ""};
        if (headers)
            for (const auto& h : *headers)
                request.headers.push_back(header_text(h));
        requests.push_back(request);
        return request_ok;
    }
    void LogDialedCall(number_entry& entry, timeval* timeOut) override {
        dialled.push_back(std::string(entry.name.c_str()) + "|" + entry.GetNumber().c_str());
        if (timeOut)
            *timeOut = timeval{1234, 0};
    }
    QD::String FindPagingGroupExtension(const char* name) override {
        auto it = paging_groups.find(name ? name : "");
        return QD::String(it == paging_groups.end() ? "" : it->second.c_str());
    }
    bool FindAddressBookName(number_entry& entry) override {
        auto it = address_book.find(entry.GetNumber().c_str());
        if (it == address_book.end())
            return false;
        entry.name = it->second.c_str();
        return true;
    }
    bool UseStunForRtp() override { return stun; }
    int32_t IsThirdPartyProxy() override { return third_party; }
    int32_t IsPrimaryThirdPartyProxy() override { return primary_third_party; }
    int GetTransferredLine() override { return transferred_line; }
    void CancelConsultCall() override { ++consult_cancels; }
    bool IsLineParked(int line) override { return parked.count(line) != 0; }
    void ParkLine(int line) override { parked.insert(line); }
    int GetLineButton(int line) override { return 15 + line; }
    void NotifyConfEncryptTrans(int line, bool ok) override { conf_encrypt.emplace_back(line, ok); }
    void PostEvent(QDEvent* event, bool) override {
        if (auto* hook = dynamic_cast<HookEvent*>(event))
            posted_hooks.push_back(hook->GetType());
        event->release();
    }

    // The header line, whichever name the header's text field has.
    template <typename H>
    static auto text_of(const H& h, int) -> decltype(std::string(h.headerText.c_str())) {
        return std::string(h.headerText.c_str());
    }
    template <typename H>
    static std::string text_of(const H& h, long) {
        return std::string(h.text.c_str());
    }
    static std::string header_text(const SipExtraHeader& h) { return text_of(h, 0); }

    struct Invite {
        SdfCallObject* call;
        uint16_t port;
        std::string address, protocol, mikey;
        std::string text; // the INVITE as formed
        std::vector<std::string> headers;
    };
    std::vector<Invite> invites;
    std::vector<SentRequest> requests;
    std::vector<std::string> dialled;
    std::map<std::string, std::string> paging_groups, address_book;
    std::vector<std::pair<int, bool>> conf_encrypt;
    std::vector<int> posted_hooks;
    std::set<int> parked;
    bool send_ok = true;
    bool request_ok = true;
    bool stun = false;
    int32_t third_party = 0;
    int32_t primary_third_party = 0;
    int transferred_line = 0;
    int consult_cancels = 0;
};

// A session whose neighbours in other handler files are recorded.
class CallSession : public TestSession {
public:
    explicit CallSession(signed char line) : TestSession(line) {}
    using QDSession::call_type_;
    using QDSession::destination_;
    using QDSession::encryption_change_failed_;
    using QDSession::encryption_retry_allowed_;
    using QDSession::last_failure_code_;
    using QDSession::remote_sdp_origin_;
    using QDSession::requested_encryption_;
    using QDSession::ringing_reported_;

    void StartDisconnectTimer(unsigned long delayMs) override { disconnect_timers.push_back(delayMs); }
    void SetDestination(SdpMediaInfo& media) override {
        destinations.push_back(media.origin.c_str());
        delete remote_media_;
        remote_media_ = new SdpMediaInfo(media);
    }
    void SetRemoteAddress(SdpMediaInfo*) override {}
    bool IsSameMediaDescription(const SdpMediaInfo* a, const SdpMediaInfo* b) override {
        return a && b && a->origin == b->origin.c_str();
    }
    QD::String CreateMikeyRequest() override { return QD::String("MIKEYOFFER"); }
    void NotifyEncrypted(bool on, bool byFarEnd) override { encrypted_reports.emplace_back(on, byFarEnd); }
    bool RequestEncryptMode(bool on) override {
        encrypt_requests.push_back(on);
        return true;
    }
    void StartTone(int tone) override {
        tones.push_back(tone);
        QDSession::StartTone(tone);
    }
    void CancelDialTone() override {
        ++tone_cancels;
        QDSession::CancelDialTone();
    }

    std::vector<unsigned long> disconnect_timers;
    std::vector<std::string> destinations;
    std::vector<std::pair<bool, bool>> encrypted_reports;
    std::vector<bool> encrypt_requests;
    std::vector<int> tones;
    int tone_cancels = 0;
};

class CallTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("SIP", {true, 5, 35}, true);
        for (uint32_t k = 0; k < SDF_HANDLE_KINDS; ++k)
            baseline_[k] = sdf_fn_uaLiveHandles(static_cast<SdfHandleKind>(k));
        {
            sip_config_WA sip;
            sip->phone_sip_port = 5062;
            sip->current_proxy_addr = "127.0.0.1";
            sip->current_proxy_port = 5070;
        }
        SipError err;
        ASSERT_TRUE(InitCallObjectTable(&err));
        QDSessionServices::install(&calls);
        previous_host_ = SetSipNetworkHost(&host);
        previous_ops_ = SetSipSessionOperations(&ops);
        build_profiles();
    }
    void TearDown() override {
        session.reset();
        ops.delayed = nullptr;
        delayed.reset();
        FreeCallObjectTable();
        SetSipSessionOperations(previous_ops_);
        SetSipNetworkHost(previous_host_);
        host.profiles.reset();
        QDSessionServices::install(&services);
        for (uint32_t k = 0; k < SDF_HANDLE_KINDS; ++k)
            EXPECT_EQ(baseline_[k], sdf_fn_uaLiveHandles(static_cast<SdfHandleKind>(k)))
                << "toolkit handles of kind " << k << " leaked or released twice";
        SessionTest::TearDown();
    }

    // Profiles again after a test changed the proxy settings.
    void build_profiles() {
        host.profiles.reset();
        host.profiles.reset(new QDProfileManager());
    }
    CallSession& make_session(signed char line = 1) {
        session.reset(new CallSession(line));
        session->SetActive(1);
        ui.clear();
        return *session;
    }
    // The line in the local conference or not (call control's services are calls).
    void set_conference(int line, bool in) {
        std::lock_guard<std::mutex> lock(calls.mutex);
        if (in)
            calls.conference.insert(line);
        else
            calls.conference.erase(line);
    }
    // The INVITE's call: the one the last MakeCall handed to the sender.
    SdfCallObject* last_call() { return calls.invites.empty() ? nullptr : calls.invites.back().call; }

    // Sets a received response as the one the call's INVITE got (the transaction
    // takes the message's reference).
    static void set_response(SdfCallObject* call, const std::string& text, bool asCurrent) {
        SipMessage* msg = nullptr;
        SipError err;
        ASSERT_EQ(SIP_DECODE_OK, sip_decodeMessage(text.data(), text.size(), &msg, nullptr, &err)) << text;
        SdfTransaction* txn = call->uacTransaction;
        SipMessage*& slot = asCurrent ? txn->message : txn->response;
        if (slot)
            sip_freeSipMessage(slot);
        slot = msg;
    }
    static std::string response_text(int code, const char* reason, const std::string& extra = "") {
        return "SIP/2.0 " + std::to_string(code) + " " + reason +
               "\r\nVia: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK1\r\nFrom: <sip:1001@127.0.0.1>;tag=a\r\n"
               "To: <sip:2001@127.0.0.1>;tag=b\r\nCall-ID: c1@127.0.0.1\r\nCSeq: 1 INVITE\r\n" +
               extra + "Content-Length: 0\r\n\r\n";
    }

    // A running delayed-request processor for the session's requests.
    DelayedRequestProcessor& use_delayed_requests() {
        if (!delayed)
            delayed.reset(new DelayedRequestProcessor());
        ops.delayed = delayed.get();
        return *delayed;
    }
    // The kind of the request waiting for the call, -1 when none (it stays queued).
    int delayed_kind(SdfCallObject* call) {
        if (!delayed)
            return -1;
        SipDelayedReq* request = delayed->IsCallInDelayedList(call);
        if (!request)
            return -1;
        int kind = request->GetKind();
        delayed->Add(request);
        return kind;
    }

    CallHost host;
    RecordingSipOps ops;
    std::unique_ptr<DelayedRequestProcessor> delayed;
    CallServices calls;
    std::unique_ptr<CallSession> session;

private:
    SipNetworkHost* previous_host_ = nullptr;
    SipSessionOperations* previous_ops_ = nullptr;
    int64_t baseline_[SDF_HANDLE_KINDS] = {};
};

} // namespace sessiontest
