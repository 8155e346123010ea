// A SIPp caller of the phone for the process tests: it calls the phone's line as
// 2002 with one PCMU stream, is answered and acknowledges the answer. What it does
// then is the scenario's own.
#pragma once

#include <string>

namespace qdtest {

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
           R"(  <send><![CDATA[
INVITE sip:100@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]
From: <sip:2002@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]
To: <sip:100@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:2002@[local_ip]:[local_port]>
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
  <recv response="100" optional="true" />
  <recv response="180" optional="true" />
  <recv response="200" rrs="true" />
)" + (ack_delay_ms >= 0 ? pause + ack : std::string()) +
           after_ack + "</scenario>\n";
}

} // namespace qdtest
