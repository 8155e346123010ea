// Fixture of the SIP layer's call tests: the session manager started on 127.0.0.1
// with the SIP layer's callbacks and porting functions installed, the test thread
// in the role of "SIP_dispatch" (a small decoder hands each received datagram to
// the toolkit, SIP events are collected), and SIPp scenarios as the far end.
#pragma once

#include "config/config_fixture.h"
#include "control/session_manager.h"
#include "core/qd_sip_event.h"
#include "core/program_options.h"
#include "sip/call_object_table.h"
#include "sip/sip_call_callbacks.h"
#include "sip/sip_headers.h"
#include "sip/sip_porting.h"
#include "sip/sip_profiles.h"
#include "support/rtp_manager_pool.h"
#include "support/sipp_process.h"
#include "support/udp_listener.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace siptest {

// The session controller without the paging receiver, whose fixed port the tests
// that run beside these own.
class NoPagingController : public QDSessionController {
protected:
    QDPageReceiver* CreatePageReceiver() override { return nullptr; }
};

// The session manager with the session controller's look-up answered by the test;
// it notes which events were posted at the front of the queue.
class TestSessionManager : public QDSessionManager {
public:
    // The test runs the dispatch itself.
    TestSessionManager() : QDSessionManager(new NoPagingController, false) {}
    // The SIP threads call the overridden functions: they end before this part goes.
    ~TestSessionManager() override { Shutdown(); }
    bool has_session = false;
    bool HasLineSessionForCall(SdfCallObject*) override { return has_session; }
    void PostEvent(QDEvent* event, bool front = false) override {
        {
            std::lock_guard<std::mutex> guard(front_lock_);
            if (front)
                front_.insert(event);
            else
                front_.erase(event);
        }
        QDSessionManager::PostEvent(event, front);
    }
    // Whether the event was posted at the front (forgotten then).
    bool TakeFront(QDEvent* event) {
        std::lock_guard<std::mutex> guard(front_lock_);
        return front_.erase(event) != 0;
    }

private:
    std::mutex front_lock_;
    std::set<QDEvent*> front_;
};

// A SIP event as the test saw it: type, call, failure code, whether it was posted
// at the front of the queue, and its media.
struct SeenEvent {
    int type;
    SdfCallObject* call;
    int extra;
    bool front;
    bool has_media;
    SdpMediaInfo media;
};

inline bool clone_key(SdfAppData* dst, SdfAppData* src, SipError*) {
    auto* key = static_cast<CallObjectHashKey*>(src ? src->data : nullptr);
    if (!dst || !key || !key->callObjectKey)
        return true;
    sdf_ivk_uaAddRefCallObjectKey(key->callObjectKey);
    dst->data = NewCallObjectHashKey(key->callObjectKey, nullptr, nullptr);
    return true;
}

inline bool free_context(SdfEventContext* ctx, SipError*) {
    if (ctx) {
        CallObjectHashKeyFree(ctx->data);
        ctx->data = nullptr;
    }
    return true;
}

class SipCallTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("SIP", {true, 5, 35}, true);
        home_address_overrides().ip_address = "127.0.0.1";
        rtp_pool_ = std::make_unique<qdtest::RtpPoolOnFreePorts>();
        ASSERT_NE(0, rtp_pool_->base());
        port_ = qdtest::free_loopback_udp_port();
        {
            sip_config_WA sip;
            sip->phone_sip_port = port_;
            sip->device_id = "1001";
            sip->auth_password = "secret";
            sip->sip_invite_retrans = 2;
            sip->sip_non_invite_retrans = 2;
        }
        configure();
        for (uint32_t k = 0; k < SDF_HANDLE_KINDS; ++k)
            baseline_[k] = sdf_fn_uaLiveHandles(static_cast<SdfHandleKind>(k));
        SdfCallbacks callbacks = sdf_fn_uaCallbacks();
        callbacks.freeAppData = FreeCallObjectAppData;
        callbacks.cloneAppData = clone_key;
        callbacks.freeEventContext = free_context;
        FillSipCallCallbacks(&callbacks);
        extra_callbacks(&callbacks);
        sdf_ivk_uaSetCallbacks(&callbacks);
        InstallSipPortingFunctions();
        sdf_fn_uaSetRetransIntervals(100, 400);
        manager_.reset(new TestSessionManager);
        ASSERT_TRUE(manager_->Start());
    }
    void TearDown() override {
        drain(100);
        on_event = nullptr;
        events_.clear();
        manager_.reset();
        rtp_pool_.reset();
        RemoveSipPortingFunctions();
        sdf_ivk_uaSetCallbacks(nullptr);
        sdf_fn_uaSetRetransIntervals(500, 4000);
        home_address_overrides().ip_address = "";
        for (uint32_t k = 0; k < SDF_HANDLE_KINDS; ++k)
            EXPECT_EQ(baseline_[k], sdf_fn_uaLiveHandles(static_cast<SdfHandleKind>(k)))
                << "toolkit handles of kind " << k << " leaked or released twice";
        ConfigTest::TearDown();
    }
    // Settings before the manager starts.
    virtual void configure() {}
    // For configure: a listener on 127.0.0.1 that never answers stands for the
    // current proxy.
    void use_silent_proxy() {
        silent_proxy_.reset(new qdtest::UdpListener);
        sip_config_WA sip;
        sip->current_proxy_addr = "127.0.0.1";
        sip->current_proxy_port = silent_proxy_->port();
    }
    virtual void extra_callbacks(SdfCallbacks*) {}

    TestSessionManager& mgr() { return *manager_; }

    // The decoder's work for one datagram: the call is looked up in the call table
    // and the message handed to the toolkit, which runs the callbacks.
    void decode(NetworkEvent* datagram) {
        SdfCallObject* received = nullptr;
        ASSERT_TRUE(sdf_ivk_uaInitCall(&received, nullptr));
        {
            ESL_Guard<ESL_Mutex> guard(mgr().GetProfileManager()->GetLock());
            sdf_ivk_uaSetInitDataInCallObject(received, mgr().GetProfileManager()->GetProfile(0), nullptr);
        }
        SipError err = SDF_ERR_NONE;
        const uint32_t r = sdf_ivk_uaDecodeMessage(received, datagram->GetData(), nullptr,
                                                   static_cast<uint32_t>(datagram->GetLength()), nullptr, nullptr,
                                                   &err);
        if (r == SDF_DECODE_OK) {
            SipMessage* msg = received->uasTransaction->message ? received->uasTransaction->message
                                                                : received->uacTransaction->message;
            SdfCallObjectKey* key = nullptr;
            sdf_ivk_uaGetCallObjectKeyFromCallObject(received, &key, nullptr);
            sip_addRefSipMessage(msg);
            CallObjectHashKey* lookup = NewCallObjectHashKey(key, msg, nullptr);
            SdfHashTable* table = GetCallObjectTable();
            // Like the decoder: the table's lock only for the look-up and the release,
            // never across the toolkit's callbacks.
            SdfCallObject* stored = nullptr;
            {
                CallObjectTableGuard guard;
                stored = static_cast<SdfCallObject*>(sdf_ivk_uaHashFetch(table, lookup));
            }
            if (!stored) {
                if (!sdf_ivk_uaHandleCall(&received, nullptr, &err) && received &&
                    (err == SDF_ERR_ANSWER_FORMED || err == SDF_ERR_ANSWER_FORMED_ALT))
                    sdf_ivk_uaSendCallToPeer(received, received->uasTransaction->message, SDF_SEND_OPTIONS, 0,
                                             nullptr, nullptr);
            } else {
                sdf_ivk_uaUpdateCallDetails(&stored, received, nullptr, &err);
                CallObjectTableGuard guard;
                sdf_ivk_uaHashRelease(table, lookup);
            }
            CallObjectHashKeyFree(lookup);
        }
        sdf_ivk_uaFreeCallObject(received);
    }

    // Runs the dispatch loop for up to ms or until done() holds.
    void dispatch(int ms, const std::function<bool()>& done = [] { return false; }) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end && !done()) {
            QDEvent* event = mgr().TakeEvent(20);
            if (!event)
                continue;
            const bool front = mgr().TakeFront(event);
            if (auto* datagram = dynamic_cast<NetworkEvent*>(event)) {
                decode(datagram);
            } else if (auto* sip = dynamic_cast<SipEvent*>(event)) {
                SeenEvent seen{sip->GetType(), sip->GetCallObject(), sip->extra(), front,
                               sip->GetMediaInfo() != nullptr, SdpMediaInfo()};
                if (sip->GetMediaInfo())
                    seen.media = *sip->GetMediaInfo();
                events_.push_back(seen);
                if (on_event)
                    on_event(events_.back());
            } else if (auto* timeout = dynamic_cast<SipTransactionTimeoutEvent*>(event)) {
                timeout->Handle();
            }
            event->release();
        }
    }
    void drain(int ms) { dispatch(ms); }
    // Runs the dispatch loop until SIPp ends (at most ms); SIPp's exit code, -1 when
    // it did not end.
    int dispatch_until_exit(qdtest::SippProcess& sipp, int ms) {
        int code = -1;
        dispatch(ms, [&] {
            code = sipp.wait(0);
            return code >= 0;
        });
        return code;
    }

    // The types seen so far.
    std::vector<int> types() const {
        std::vector<int> out;
        for (const SeenEvent& e : events_)
            out.push_back(e.type);
        return out;
    }
    const SeenEvent* find(int type) const {
        for (const SeenEvent& e : events_)
            if (e.type == type)
                return &e;
        return nullptr;
    }

    // Writes a SIPp scenario into the simulation root and starts SIPp on it against
    // the phone, on address ip, with its messages traced into a file.
    std::unique_ptr<qdtest::SippProcess> sipp(const std::string& name, const std::string& body,
                                              uint16_t sipp_port, const std::string& ip = "127.0.0.1") {
        const std::string xml = path("/" + name + ".xml");
        std::ofstream(xml) << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"" << name
                           << "\">\n"
                           << body << "</scenario>\n";
        return std::make_unique<qdtest::SippProcess>(
            std::vector<std::string>{"-sf", xml, "127.0.0.1:" + std::to_string(port_), "-m", "1", "-i", ip, "-p",
                                     std::to_string(sipp_port), "-nostdin", "-timeout", "20s", "-trace_msg",
                                     "-message_file", path("/" + name + ".msg")},
            path("/" + name + ".out"));
    }
    // What SIPp traced of its messages.
    std::string sipp_messages(const std::string& name) {
        std::ifstream in(path("/" + name + ".msg"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string sipp_output(const std::string& name) {
        std::ifstream in(path("/" + name + ".out"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // A new outgoing call of profile 0 to user@host:port, in the call table, with
    // its INVITE (default SDP, one "Korvan-Data" header kept for repeats) sent.
    SdfCallObject* call_out(const std::string& user_at_host, uint16_t port) {
        SdfCallObject* call = nullptr;
        EXPECT_TRUE(sdf_ivk_uaInitCall(&call, nullptr));
        {
            ESL_Guard<ESL_Mutex> guard(mgr().GetProfileManager()->GetLock());
            EXPECT_TRUE(
                sdf_ivk_uaSetInitDataInCallObject(call, mgr().GetProfileManager()->GetProfile(0), nullptr));
        }
        EXPECT_TRUE(sdf_ivk_uaSetTo(call, nullptr, user_at_host.c_str(), port, "sip", nullptr));
        EXPECT_TRUE(sdf_ivk_uaStartTransaction(call, "INVITE", nullptr));
        EXPECT_TRUE(sdf_ivk_uaMakeCall(call, nullptr));
        SdfTransaction* uac = call->uacTransaction;
        EXPECT_TRUE(sdf_ivk_uaFillDefaultSdpInMsgBodyList(call, &uac->bodies, nullptr));
        EXPECT_TRUE(sdf_ivk_uaSetAllMsgBody(uac, nullptr));
        EXPECT_TRUE(sip_insertHeaderFromStringAtIndex(uac->message, SipHdrTypeUnknown, "Korvan-Data: retry-me", 0,
                                                      nullptr));
        EXPECT_TRUE(CopyHeaderToPersistentList(call, uac, SipHdrTypeUnknown));
        EXPECT_TRUE(mgr().AddCallToHash(call));
        CheckVIAHdr(call);
        EXPECT_TRUE(sdf_ivk_uaSendCallToPeer(call, uac->message, SDF_SEND_OPTIONS, 0, nullptr, nullptr));
        EXPECT_TRUE(sdf_ivk_uaEndTransaction(call, nullptr));
        sdf_ivk_uaFreeCallObject(call); // the table keeps it
        return call;
    }

    size_t calls_in_table() {
        CallObjectTableGuard guard;
        return sdf_ivk_uaHashCount(GetCallObjectTable());
    }

    uint16_t port_ = 0;
    std::unique_ptr<qdtest::RtpPoolOnFreePorts> rtp_pool_;
    std::unique_ptr<TestSessionManager> manager_;
    std::vector<SeenEvent> events_;
    std::function<void(const SeenEvent&)> on_event;
    std::unique_ptr<qdtest::UdpListener> silent_proxy_;

private:
    int64_t baseline_[SDF_HANDLE_KINDS] = {};
};

// SIPp scenario pieces. A request SIPp sends as the caller.
inline std::string sipp_request(const std::string& method, const std::string& cseq, bool dialog,
                                const std::string& extra = "", const std::string& body = "",
                                const std::string& content_type = "application/sdp") {
    // In the dialog too the phone is reached at its address (SIPp's [next_url] would
    // carry the display name of the phone's Contact).
    const std::string ruri = "sip:1001@[remote_ip]:[remote_port]";
    const std::string to = std::string("<sip:1001@[remote_ip]:[remote_port]>") + (dialog ? "[peer_tag_param]" : "");
    return std::string(method == "ACK" ? "  <send>" : "  <send retrans=\"500\">") + "<![CDATA[\n" + method + " " +
           ruri +
           " SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]\n"
           "To: " +
           to +
           "\n"
           "Call-ID: [call_id]\n"
           "CSeq: " +
           cseq + " " + method +
           "\n"
           "Contact: <sip:sipp@[local_ip]:[local_port]>\n"
           "Max-Forwards: 70\n" +
           extra +
           (body.empty() ? "Content-Length: 0\n\n"
                         : "Content-Type: " + content_type + "\nContent-Length: [len]\n\n" + body) +
           "]]></send>\n";
}

inline std::string sipp_sdp() {
    return "v=0\no=sipp 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\n"
           "m=audio 6000 RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\na=sendrecv\n";
}

// A response SIPp sends to the last request it received.
inline std::string sipp_response(const std::string& status, const std::string& extra = "",
                                 const std::string& body = "") {
    return "  <send><![CDATA[\nSIP/2.0 " + status +
           "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag[call_number]\n[last_Call-ID:]\n"
           "[last_CSeq:]\nContact: <sip:sipp@[local_ip]:[local_port]>\n" +
           extra +
           (body.empty() ? "Content-Length: 0\n\n" : "Content-Type: application/sdp\nContent-Length: [len]\n\n" + body) +
           "]]></send>\n";
}

inline std::string sipp_recv(const std::string& what, bool response, const std::string& actions = "",
                             bool optional = false, bool rrs = false) {
    std::string attrs = std::string(response ? "response" : "request") + "=\"" + what + "\"" +
                        (optional ? " optional=\"true\"" : "") + (rrs ? " rrs=\"true\"" : "");
    if (actions.empty())
        return "  <recv " + attrs + " />\n";
    return "  <recv " + attrs + ">\n    <action>\n" + actions + "    </action>\n  </recv>\n";
}

// An action that fails the scenario unless the regular expression matches the
// whole message.
inline std::string sipp_expect(const std::string& text, const std::string& var) {
    std::string regexp;
    for (char c : text)
        regexp += c == '<'   ? std::string("&lt;")
                  : c == '>' ? std::string("&gt;")
                  : c == '"' ? std::string("&quot;")
                             : std::string(1, c);
    return "      <ereg regexp=\"" + regexp + "\" search_in=\"msg\" check_it=\"true\" assign_to=\"" + var +
           "\"/>\n";
}

inline std::string sipp_pause(int ms) { return "  <pause milliseconds=\"" + std::to_string(ms) + "\" />\n"; }

} // namespace siptest
