// What the user of the phone in the call tests on the wire would see and what
// the phone's far ends do, shared by the tests that follow a call to the end:
// - LedPanel: the LED manager fed with what call control posts to the screen;
// - describe / is_idle: the line table, hooks, controller, sessions and LEDs in
//   one line, and whether they are all at rest;
// - SIPp pieces of a far end the phone calls: it answers, takes the phone's hold
//   and retrieve, and hangs up when the test lets it.
#pragma once

#include "e2e/e2e_scenarios.h"
#include "e2e/phone_harness.h"

#include "drivers/led.h"
#include "ui/led_manager.h"
#include "ui/ui_manager.h"

#include <memory>
#include <mutex>
#include <string>

namespace e2e {

// The LED manager fed with what call control posts to the screen, beside the
// phone's recorder: the LEDs as the phone would show them.
class LedPanel : public QD::UIEventSink {
public:
    explicit LedPanel(Phone& phone) : phone_(phone) {
        ui_.reset(new QD::UIManagerImpl()); // installs itself as the sink
        leds_.reset(new QD::LEDManager(ui_.get(), &driver_));
        QD::SetUIEventSink(this);
    }
    ~LedPanel() {
        QD::SetUIEventSink(&phone_.ui);
        leds_.reset();
        ui_.reset();
    }
    void PostUIEvent(QDEvent* event, bool front) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            leds_->notifyEvent(event);
        }
        phone_.ui.PostUIEvent(event, front);
    }
    std::string led(int index) {
        std::lock_guard<std::mutex> lock(mutex_);
        return leds_->GetLed(index).c_str();
    }

private:
    Phone& phone_;
    std::mutex mutex_;
    TLed driver_;
    std::unique_ptr<QD::UIManagerImpl> ui_;
    std::unique_ptr<QD::LEDManager> leds_;
};

constexpr int kSpeakerLed = 4;

inline QDMediaHookController& lines() { return *QDMediaHookController::instance(); }

inline std::string describe(Phone& phone, LedPanel& leds) {
    QDMediaHookController& l = lines();
    return "lines " + std::to_string(l.GetLineState(1)) + "/" + std::to_string(l.GetLineState(2)) + " special " +
           std::to_string(l.GetLineSpecialState(1)) + "/" + std::to_string(l.GetLineSpecialState(2)) + " hooks " +
           std::to_string(l.GetHookFlags()) + " controller " + phone.ctl().GetStateName() + " sessions " +
           std::to_string(phone.state(1)) + "/" + std::to_string(phone.state(2)) + " LEDs " + leds.led(0) + "/" +
           leds.led(1) + " speaker " + leds.led(kSpeakerLed);
}

// The phone at rest: both lines free, no hook off, both sessions idle, the line
// and speaker LEDs dark.
inline bool is_idle(Phone& phone, LedPanel& leds) {
    QDMediaHookController& l = lines();
    return l.GetLineState(1) == LS_IDLE && l.GetLineState(2) == LS_IDLE && l.GetLineSpecialState(1) == LSS_IDLE &&
           l.GetLineSpecialState(2) == LSS_IDLE && l.GetHookFlags() == 0 &&
           phone.ctl().GetState() == SM_State_Idle && phone.state(1) == S_State_Idle &&
           phone.state(2) == S_State_Idle && leds.led(0) == "OOOO" && leds.led(1) == "OOOO" &&
           leds.led(kSpeakerLed) == "OOOO";
}

// ---- A far end the phone calls directly.

// Answers the phone's INVITE; keeps its From and To for a request of its own.
inline std::string answers_call() {
    return "  <recv request=\"INVITE\">\n    <action>\n"
           "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"phone\" />\n"
           "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"To:\" assign_to=\"me\" />\n"
           "    </action>\n  </recv>\n" +
           send_response("180 Ringing") + send_response("200 OK", "", far_sdp()) + recv_request("ACK");
}
// A re-INVITE of the phone that holds (sendonly) or retrieves the call, answered
// with the far end's SDP of that version.
inline std::string takes_reinvite(bool hold, int version) {
    return recv_request("INVITE", {hold ? "a=sendonly" : "c=IN IP4 127\\.0\\.0\\.1"}) +
           send_response("200 OK", "", far_sdp(version, hold ? "recvonly" : "sendrecv"), false) + recv_request("ACK");
}
// A request of the far end in the dialog of the call it answered (answers_call),
// with its CSeq; extra header lines and a body with its content type.
inline std::string far_request(const std::string& method, int cseq, const std::string& extra = "",
                               const std::string& body = "", const std::string& content_type = "") {
    return "  <send retrans=\"500\"><![CDATA[\n" + method +
           " sip:1001@127.0.0.1:5062 SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From:[$me];tag=[pid]SIPpTag[call_number]\nTo:[$phone]\nCall-ID: [call_id]\nCSeq: " +
           std::to_string(cseq) + " " + method + "\nContact: <sip:sipp@[local_ip]:[local_port]>\nMax-Forwards: 70\n" +
           extra +
           (body.empty() ? "Content-Length: 0\n\n" : "Content-Type: " + content_type + "\nContent-Length: [len]\n\n" + body) +
           "]]></send>\n";
}
// The far end hangs up once the test lets it go on (trigger_sipp).
inline std::string hangs_up() { return recv_request("OPTIONS") + far_request("BYE", 1) + recv_response("200"); }
inline std::string far_end(const std::string& name, const std::string& body) {
    return scenario(name, body + "  <Reference variables=\"phone,me\" />\n" + reference_all(body));
}

} // namespace e2e
