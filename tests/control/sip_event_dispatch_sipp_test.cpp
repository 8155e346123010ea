// test-labels: unit peer
// New calls from SIPp on loopback through the whole of call control: the session
// manager started on 127.0.0.1, the real decoder, session controller, line
// sessions and line table, the test thread in the role of "SIP_dispatch". The
// phone turns calls away (do not disturb, forwarding, encryption policy, no free
// line) without a provisional answer first, or offers them with 100 and 180 (SIPp
// then cancels), or answers at once on the speaker when the PBX asks; the PBX's
// "Korvan-Data" counts only when the INVITE comes from the registered proxy
// (127.0.0.1; SIPp on 127.0.0.2 stands for anybody else).
// The toolkit's handle count at the end shows every call object released exactly
// once.
#include "audio/audio_manager.h"
#include "control/media_hook_controller.h"
#include "control/line_table_reset.h"
#include "control/proxy_registration.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_telephony_event.h"
#include "core/ui_event_sink.h"
#include "session/session.h"
#include "session/session_fixture.h"
#include "sip/sip_call_fixture.h"
#include "sip/sip_decoder.h"
#include "support/fake_hardware.h"
#include "support/rtp_sender.h"

namespace {

using namespace siptest;

const char* const kProxy = "127.0.0.1";
const char* const kStranger = "127.0.0.2";

class SipEventDispatchSippTest : public SipCallTest {
protected:
    void configure() override {
        start_port_ = rtp_pool_->base();
        sip_config_WA sip;
        sip->fwd_address = "sip:5000@10.0.0.9";
        sip->encryption_mode = 0;
    }
    void SetUp() override {
        SipCallTest::SetUp();
        for (const char* group : {"SS", "am"})
            ESL_Debug_Manager::instance()->set_group_config(group, {true, 5, 35}, true);
        previous_sink_ = QD::SetUIEventSink(&ui_);
        reset_lines();
        AudioManager::instance()->Initialize();
        mgr().BringSipUp();
        mgr().Registration().primaryStatus.Set(SIP_REGISTRATION_OK, kProxy);
    }
    void TearDown() override {
        run(300);
        reset_lines();
        SipCallTest::TearDown();
        QD::SetUIEventSink(previous_sink_);
    }
    static void reset_lines() { controltest::reset_line_table(); }
    QDSessionController& ctl() { return *mgr().GetSessionController(); }

    // "SIP_dispatch" for up to ms or until done() holds: datagrams to the decoder,
    // SIP events to the controller's dispatcher, keys, hooks and timers to theirs.
    void run(int ms, const std::function<bool()>& done = [] { return false; }) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end && !done()) {
            QDEvent* event = mgr().TakeEvent(20);
            if (!event)
                continue;
            if (auto* datagram = dynamic_cast<NetworkEvent*>(event)) {
                mgr().GetMsgDecoder()->DecodeSipMessage(datagram);
            } else if (auto* sip = dynamic_cast<SipEvent*>(event)) {
                if (sip->IsInvalidated())
                    ctl().ProcessInvalidatedTransaction(sip);
                else
                    ctl().QDDispatchSipEvent(sip);
            } else if (dynamic_cast<ButtonEvent*>(event) || dynamic_cast<HookEvent*>(event)) {
                ctl().DispatchHWEvent(event);
            } else if (auto* timer = dynamic_cast<SessionEvent*>(event)) {
                ctl().ProcessTimerEvent(timer);
            } else if (auto* timeout = dynamic_cast<SipTransactionTimeoutEvent*>(event)) {
                timeout->Handle();
            }
            event->release();
        }
    }
    int run_until_exit(qdtest::SippProcess& sipp, int ms) {
        int code = -1;
        run(ms, [&] {
            code = sipp.wait(0);
            return code >= 0;
        });
        return code;
    }

    uint16_t start_port_ = 0;
    qdtest::FakeHardware hardware_;
    sessiontest::UiRecorder ui_;
    QD::UIEventSink* previous_sink_ = nullptr;
};

// SIPp's CANCEL of its ringing INVITE, answered 200 and then 487, which it acknowledges.
std::string cancel_ringing() {
    return "  <send><![CDATA[\nCANCEL sip:1001@[remote_ip]:[remote_port] SIP/2.0\n[last_Via:]\n"
           "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]\n"
           "To: <sip:1001@[remote_ip]:[remote_port]>\nCall-ID: [call_id]\nCSeq: 1 CANCEL\n"
           "Max-Forwards: 70\nContent-Length: 0\n\n]]></send>\n" +
           sipp_recv("200", true) + sipp_recv("487", true) + sipp_request("ACK", "1", true);
}

// SIPp's SDP offer: 0 G.711 on RTP/AVP, 1 on RTP/SAVP, 2 only a codec the phone
// does not have.
std::string offer(int media) {
    if (media == 2)
        return "v=0\no=sipp 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\n"
               "m=audio 6000 RTP/AVP 96\na=rtpmap:96 opus/48000/2\n";
    std::string sdp = sipp_sdp();
    if (media == 1)
        sdp.replace(sdp.find("RTP/AVP"), 7, "RTP/SAVP");
    return sdp;
}

TEST_F(SipEventDispatchSippTest, NewCallsAreTurnedAwayOrOffered) {
    auto final_only = [&](const std::string& status, const std::string& actions = "") {
        return sipp_recv(status, true, actions) + sipp_request("ACK", "1", false);
    };
    const std::string rings = sipp_recv("100", true) + sipp_recv("180", true) + cancel_ringing();
    const std::string answered = sipp_recv("100", true) + sipp_recv("180", true) +
                                 sipp_recv("200", true, "", false, true) + sipp_request("ACK", "1", true) +
                                 sipp_pause(200) + sipp_request("BYE", "2", true) + sipp_recv("200", true);
    struct Case {
        const char* name;
        bool dnd;
        uint8_t forward;
        int policy;
        int media;            // -1 no SDP, else offer()'s kind
        bool busy;            // no free line
        std::string headers;  // extra INVITE headers
        const char* sender;
        std::string answer;   // what SIPp expects
        const char* traced;   // a line the phone logs, or null
    };
    const Case cases[] = {
        {"do not disturb", true, FWD_NONE, 0, -1, false, "", kProxy, final_only("603"), nullptr},
        {"third party through dnd and forwarding", true, FWD_ALL, 0, -1, false,
         "Korvan-Data: call_type=third_party\n", kProxy, rings, nullptr},
        {"third party from anybody else", true, FWD_NONE, 0, -1, false, "Korvan-Data: call_type=third_party\n",
         kStranger, final_only("603"), nullptr},
        {"third party conference is forwarded", false, FWD_ALL, 0, -1, false,
         "Korvan-Data: call_type=third_party_conference\n", kProxy,
         final_only("302", sipp_expect("Contact: *<sip:5000@10\\.0\\.0\\.9>", "c")) +
             "  <Reference variables=\"c\" />\n",
         "Process unconditional call forward, isThirdPartyCall = false"},
        {"clear offer, encryption always", false, FWD_NONE, 2, 0, false, "", kProxy, final_only("606"),
         "Reject call: incomming call does not match encryption policy"},
        // Answered by the SIP layer before call control hears of it.
        {"no common media", false, FWD_NONE, 0, 2, false, "", kProxy, final_only("606"), "Media matching failed."},
        {"no offer, encryption always", false, FWD_NONE, 2, -1, false, "", kProxy, rings, nullptr},
        {"no free line", false, FWD_NONE, 0, -1, true, "", kProxy, final_only("486"), nullptr},
        {"speaker answer from anybody else keeps ringing", false, FWD_NONE, 0, -1, false,
         "Korvan-Data: answer_call=speaker\n", kStranger, rings,
         "INVITE from 127.0.0.2, not the registered proxy: its PBX indications are ignored."},
        // Last: the speaker stays off hook.
        {"speaker answer from the proxy answers at once", false, FWD_NONE, 0, -1, false,
         "Korvan-Data: answer_call=speaker\n", kProxy, answered, "Hook Info: BN_SPEAKER. DNIS: NULL"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.dnd != ctl().IsDndOn())
            ctl().ToggleFeatureBits(1);
        if ((c.forward != FWD_NONE) != ctl().IsForwardOn())
            ctl().ToggleFeatureBits(2);
        ctl().SetForwardMode(c.forward);
        {
            sip_config_WA sip;
            sip->encryption_mode = c.policy;
        }
        QDMediaHookController* lines = QDMediaHookController::instance();
        for (uint8_t line = 1; line <= 2; ++line)
            lines->SetLineState(line, c.busy ? LS_ACTIVE : LS_IDLE, false);
        const int before = c.traced ? traced_count(c.traced) : 0;
        const std::string name = "in" + std::to_string(n++);
        auto sipp = this->sipp(name,
                               sipp_request("INVITE", "1", false, c.headers, c.media < 0 ? "" : offer(c.media)) +
                                   c.answer,
                               qdtest::free_loopback_udp_port(), c.sender);
        EXPECT_EQ(0, run_until_exit(*sipp, 10000)) << sipp_output(name) << sipp_messages(name);
        run(300);
        if (c.traced) {
            EXPECT_EQ(before + 1, traced_count(c.traced));
        }
        for (uint8_t line = 1; line <= 2; ++line)
            lines->SetLineState(line, LS_IDLE, false);
    }
}

} // namespace
