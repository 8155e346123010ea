// SIPp callers of the phone for the process tests: they call the phone's line as
// 2002 with one PCMU stream. One is answered and acknowledges the answer, and
// what it does then is the scenario's own; the other is left ringing, may cancel,
// and acknowledges whatever failure ends its call.
#pragma once

#include <string>

namespace qdtest {

// The INVITE (XML of one <send>) of a caller `user` to the phone's line 100, with
// one PCMU stream; `branch` is its Via branch ("[branch]" for SIPp's own).
inline std::string caller_invite(const std::string& user, const std::string& branch) {
    return "  <send><![CDATA[\nINVITE sip:100@[remote_ip]:[remote_port] SIP/2.0\n"
           "Via: SIP/2.0/UDP [local_ip]:[local_port];branch=" +
           branch + "\nFrom: <sip:" + user + "@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]\n" +
           "To: <sip:100@[remote_ip]:[remote_port]>\nCall-ID: [call_id]\nCSeq: 1 INVITE\n"
           "Contact: <sip:" + user + R"(@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Type: application/sdp
Content-Length: [len]

v=0
o=sipp 1 1 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=audio [media_port] RTP/AVP 0
a=rtpmap:0 PCMU/8000
a=sendrecv
]]></send>
)";
}

// The 200 OK (XML of one <send>) to the request just received; with `next`
// the scenario goes on at that label.
inline std::string ok_to_last_request(const std::string& next = std::string()) {
    return std::string("  <send") + (next.empty() ? std::string() : " next=\"" + next + "\"") + R"(><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
)";
}

// The BYE (XML of one <send>) of the caller 2002 that hangs up its answered call.
inline std::string caller_bye() {
    return R"(  <send><![CDATA[
BYE [next_url] SIP/2.0
Via: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]
From: <sip:2002@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]
[last_To:]
Call-ID: [call_id]
CSeq: 2 BYE
Contact: <sip:2002@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Length: 0

]]></send>
)";
}

// The scenario named `name`: the call and its ACK, then `after_ack` (XML of the
// scenario's further steps). With ack_delay_ms the ACK waits that long after the
// 200 (whose retransmissions meanwhile go unanswered); when it is negative no
// ACK is sent at all.
inline std::string answered_caller_scenario(const std::string& name, const std::string& after_ack,
                                            int ack_delay_ms = 0) {
    const std::string pause =
        ack_delay_ms > 0 ? "  <pause milliseconds=\"" + std::to_string(ack_delay_ms) + "\" />\n" : std::string();
    const std::string ack = R"(  <send><![CDATA[
ACK [next_url] SIP/2.0
Via: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]
From: <sip:2002@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]
[last_To:]
Call-ID: [call_id]
CSeq: 1 ACK
Contact: <sip:2002@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Length: 0

]]></send>
)";
    return std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"") + name + "\">\n" +
           caller_invite("2002", "[branch]") + R"(  <recv response="100" optional="true" />
  <recv response="180" optional="true" />
  <recv response="200" rrs="true" />
)" + (ack_delay_ms >= 0 ? pause + ack : std::string()) +
           after_ack + "</scenario>\n";
}

// The scenario named `name` of a caller whose call the phone does not answer: the
// INVITE (one PCMU stream; its Via branch is the caller's own, so that a CANCEL
// and the ACK of a failure name its transaction) and its ringing; then
// `while_ringing` (XML of steps, optional receptions among them, that may go
// to the label "cancel" to cancel the call); then whatever final failure comes
// is acknowledged. A caller that hears nothing more within 20 s ends.
inline std::string ringing_caller_scenario(const std::string& name, const std::string& while_ringing) {
    const std::string via = "Via: SIP/2.0/UDP [local_ip]:[local_port];branch=z9hG4bK[pid]c[call_number]\n";
    const std::string from = "From: <sip:2002@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]\n";
    std::string failures;
    for (const char* code : {"480", "481", "486", "487", "488", "500", "503", "606"})
        failures += std::string("  <recv response=\"") + code + "\" optional=\"true\" next=\"ack\" />\n";
    return std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"") + name + "\">\n" +
           caller_invite("2002", "z9hG4bK[pid]c[call_number]") + R"(  <recv response="100" optional="true" />
)" + failures + R"(  <recv response="603" optional="true" next="ack" />
  <recv response="180" timeout="20000" ontimeout="end" />
)" + while_ringing + failures + R"(  <recv response="603" timeout="20000" ontimeout="end" next="ack" />
  <label id="cancel" />
  <send><![CDATA[
CANCEL sip:100@[remote_ip]:[remote_port] SIP/2.0
)" + via + from + R"(To: <sip:100@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 1 CANCEL
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="200" optional="true" />
)" + failures + R"(  <recv response="603" timeout="20000" ontimeout="end" next="ack" />
  <label id="ack" />
  <send><![CDATA[
ACK sip:100@[remote_ip]:[remote_port] SIP/2.0
)" + via + from + R"([last_To:]
Call-ID: [call_id]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0

]]></send>
  <label id="end" />
</scenario>
)";
}

} // namespace qdtest
