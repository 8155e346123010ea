// SIPp scenario files of the call-control tests on the wire (scenarios/ beside
// the tests) and small readers of what the peers and the phone exchanged.
#pragma once

#include "e2e/phone_harness.h"
#include "rtp/mikey_sa.h"

#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace e2e {

// The text of a scenario of tests/e2e/scenarios.
inline std::string scenario_file(const std::string& name) {
    const std::string text = read_all(std::string(QD_SOURCE_DIR) + "/tests/e2e/scenarios/" + name);
    EXPECT_FALSE(text.empty()) << "no scenario " << name;
    return text;
}

// SIPp keys of a caller scenario: the extra header line of its INVITE ("[xhdr]").
inline std::vector<std::string> caller_keys(const std::string& header = "Subject: e2e") {
    return {"-key", "xhdr", header};
}

// SIPp options of a PBX scenario: the registration, the subscription (and the
// call the phone places through the proxy) are calls of their own (their
// Call-IDs differ).
inline std::vector<std::string> pbx_keys(int calls) { return {"-m", std::to_string(calls)}; }

// Registration with the PBX and its subscription, confirmed by its NOTIFY.
inline void register_with_pbx(Phone& phone) {
    phone.start_registration(true, false, 100);
    ASSERT_TRUE(eventually([&] { return phone.ctl().IsSipUp(); }, 15000)) << "not registered";
    ASSERT_TRUE(eventually(
        [&] { return phone.mgr().HasSubscription() && phone.mgr().GetSubscriptionState() == SUB_STATE_ACTIVE; }, 15000))
        << "no PBX subscription";
}

// The tag parameter of a From or To value; empty when it has none.
inline std::string tag_of(const std::string& value) {
    const size_t at = value.find(";tag=");
    if (at == std::string::npos)
        return "";
    const size_t end = value.find_first_of(";> \r\n", at + 5);
    return value.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
}

// The messages of the trace entries that begin with the mark and whose message
// starts with the text, each up to the next such entry.
inline std::vector<std::string> traced_messages(const std::string& trace, const std::string& mark,
                                                const std::string& start) {
    std::vector<std::string> out;
    for (size_t pos = trace.find(mark); pos != std::string::npos; pos = trace.find(mark, pos + 1)) {
        const size_t msg = trace.find('\n', pos);
        if (msg == std::string::npos)
            break;
        size_t begin = msg + 1;
        while (begin < trace.size() && trace[begin] == ' ')
            ++begin;
        if (trace.compare(begin, start.size(), start) != 0)
            continue;
        const size_t next = trace.find(mark, begin);
        out.push_back(trace.substr(begin, next == std::string::npos ? std::string::npos : next - begin));
    }
    return out;
}

// The messages the phone sent (its "Sending message to" trace lines) that start
// with the text.
inline std::vector<std::string> phone_sent(const std::string& trace, const std::string& start) {
    return traced_messages(trace, "Sending message to ", start);
}

// The datagrams the phone read (its "Got a message on UDP from" trace lines) that
// start with the text, each copy as it came.
inline std::vector<std::string> phone_received(const std::string& trace, const std::string& start) {
    return traced_messages(trace, "Got a message on UDP from ", start);
}

// The requests the phone sent that start with the text, each once (a peer slow
// to answer draws retransmissions under load).
inline std::vector<std::string> phone_requests(const std::string& trace, const std::string& start) {
    return once_each(phone_sent(trace, start));
}

// The phone's requests of a call (its Call-ID) that start with the text, each once.
inline std::vector<std::string> requests_of(const std::string& trace, const std::string& start,
                                            const std::string& call_id) {
    std::vector<std::string> out;
    for (const std::string& msg : phone_requests(trace, start))
        if (header_of(msg, "Call-ID") == call_id)
            out.push_back(msg);
    return out;
}

// Receives the phone's request of that method and keeps the header values that
// answers sent after another request (SIPp's [last_...] would name that one)
// repeat: in the variables prefix + "via", "from", "to" and "cseq".
inline std::string keeps_request(const std::string& method, const std::string& prefix = "") {
    std::string x = "  <recv request=\"" + method + "\">\n    <action>\n";
    for (const char* header : {"Via", "From", "To", "CSeq"}) {
        std::string name = header;
        for (char& ch : name)
            ch = char(std::tolower(static_cast<unsigned char>(ch)));
        x += "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"" + std::string(header) +
             ":\" check_it=\"true\" assign_to=\"" + prefix + name + "\" />\n";
    }
    return x + "    </action>\n  </recv>\n";
}
inline std::string keeps_invite(const std::string& prefix = "") { return keeps_request("INVITE", prefix); }

// An answer to the request SIPp received (its header values kept by
// keeps_request without a prefix), with the To tag given (none added when
// empty: a request inside a dialog has its own) and a Contact only when given
// (a 3xx without one has no target); so it may follow another request.
inline std::string tagged_answer(const std::string& status, const std::string& tag, const std::string& contact = "",
                                 const std::string& sdp = "") {
    return "  <send><![CDATA[\nSIP/2.0 " + status + "\nVia: [$via]\nFrom: [$from]\nTo: [$to]" +
           (tag.empty() ? "" : ";tag=" + tag) + "\nCall-ID: [call_id]\nCSeq: [$cseq]\n" +
           (contact.empty() ? "" : "Contact: " + contact + "\n") +
           (sdp.empty() ? "Content-Length: 0\n\n" : "Content-Type: application/sdp\nContent-Length: [len]\n\n" + sdp) +
           "]]></send>\n";
}

// The value of an SDP attribute line ("a=keymgmt-data:") of a message; empty when absent.
inline std::string sdp_value(const std::string& msg, const std::string& prefix) {
    const size_t at = msg.find("\n" + prefix);
    if (at == std::string::npos)
        return "";
    const size_t begin = at + 1 + prefix.size();
    const size_t end = msg.find_first_of("\r\n", begin);
    return msg.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The encrypt key in the call of line 1 switches SRTP on: the phone's re-INVITE
// offers "RTP/SAVP" with its MIKEY request; the responder answers it and the
// answer goes to the far end's scenario, which waits for the file "mikey.txt"
// (tests/e2e/scenarios/pbx_encryption_on_off.xml); the call is then reported
// encrypted. `trace` reads the phone's trace.
inline void encrypt_by_mikey(Phone& phone, Peer& far_end, MIKEY_SA& responder,
                             const std::function<std::string()>& trace) {
    phone.press(BN_ENCRYPT);
    std::vector<std::string> offers;
    ASSERT_TRUE(eventually([&] {
        offers = phone_sent(trace(), "INVITE ");
        return !offers.empty() && !sdp_value(offers.back(), "a=keymgmt-data:").empty();
    })) << "no re-INVITE with MIKEY";
    EXPECT_NE(std::string::npos, offers.back().find(" RTP/SAVP ")) << offers.back();
    EXPECT_EQ("MIKEY", sdp_value(offers.back(), "a=keymgmt-prot:"));
    responder.set_local_nai("2000@127.0.0.1");
    ASSERT_EQ(0, responder.process_message(sdp_value(offers.back(), "a=keymgmt-data:").c_str()));
    QD::String answer;
    ASSERT_EQ(0, responder.create_response(0x12345678, 0, answer));
    ASSERT_TRUE(responder.get_salt());
    {
        std::ofstream(far_end.file("mikey.tmp")) << answer.c_str();
        ASSERT_EQ(0, std::rename(far_end.file("mikey.tmp").c_str(), far_end.file("mikey.txt").c_str()));
    }
    ASSERT_TRUE(eventually([&] { return phone.ui.count(QD_Tel_Encrypt_On_Ev_Type) == 1; }, 15000))
        << "encryption not reported on";
    EXPECT_TRUE(phone.wait_state(1, S_State_In_Call));
    EXPECT_TRUE(eventually([&] { return phone.session(1)->IsEncrypted(); }));
}

// Sends one datagram from an ephemeral port of 127.0.0.1 to the port.
inline bool send_datagram(uint16_t port, const std::string& text) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const ssize_t n = ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    return n == ssize_t(text.size());
}

// Lets a SIPp scenario that waits in "<recv request="OPTIONS"/>" go on: a request
// on its call (Call-ID) that nobody answers.
inline bool trigger_sipp(uint16_t port, const std::string& call_id, int n) {
    const std::string text = "OPTIONS sip:go@127.0.0.1:" + std::to_string(port) +
                             " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK-go" + std::to_string(n) +
                             "\r\nFrom: <sip:test@127.0.0.1:9>;tag=go\r\nTo: <sip:sipp@127.0.0.1>\r\nCall-ID: " +
                             call_id + "\r\nCSeq: " + std::to_string(n) +
                             " OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    return send_datagram(port, text);
}

// The Refer-To of an attended transfer to C at target: C's dialog (as C's SIPp
// trace shows it) in the Replaces part.
inline std::string refer_to_replacing(const std::string& target, const std::string& c_trace) {
    const std::vector<std::string> invites = sipp_messages_starting(c_trace, "INVITE ");
    const std::vector<std::string> oks = sipp_messages_starting(c_trace, "SIP/2.0 200");
    if (invites.empty() || oks.empty())
        return "(C got no call)";
    // C's Call-ID and tags escaped as a URI header's value ("@" as "%40"; SIPp's
    // hold nothing else a header value may not carry raw).
    auto escaped = [](const std::string& text) {
        std::string out;
        for (char ch : text)
            out += ch == '@' ? std::string("%40") : std::string(1, ch);
        return out;
    };
    return target + "?Replaces=" + escaped(header_of(invites[0], "Call-ID")) + "%3Bto-tag%3D" +
           escaped(tag_of(header_of(oks[0], "To"))) + "%3Bfrom-tag%3D" + escaped(tag_of(header_of(invites[0], "From")));
}

// The phone answers B's call on line 1 with the handset.
inline void answer_b(Phone& phone) {
    ASSERT_TRUE(phone.wait_state(1, S_State_Ringing)) << "B's call does not ring";
    phone.off_hook();
    ASSERT_TRUE(phone.wait_state(1, S_State_In_Call)) << "B's call not answered";
}

// Starts the transfer of the call of a line (B's on line 1): the call goes on
// hold, the free line becomes the consultation line.
inline void start_transfer(Phone& phone, int line = 1) {
    phone.mgr().PostEvent(new HookEvent(BN_TRANS, nullptr, -1));
    ASSERT_TRUE(phone.wait_state(line, S_State_On_Hold)) << "the call of line " << line << " not held for the transfer";
}

// Attended transfer of B's call: held, the consultation call to target answered,
// then the transfer key completes.
inline void transfer_after_consultation(Phone& phone, const char* target) {
    ASSERT_NO_FATAL_FAILURE(start_transfer(phone));
    phone.mgr().PostEvent(new HookEvent(BN_NONE, target, -1));
    ASSERT_TRUE(phone.wait_state(2, S_State_In_Call)) << "the consultation call is not answered";
    phone.mgr().PostEvent(new HookEvent(BN_TRANS, nullptr, -1));
}

// Blind transfer of the call of a line (B's on line 1): held, the number dialled
// on the consultation line (the other one), then the transfer key completes.
inline void transfer_to_dialled(Phone& phone, const char* number, int line = 1) {
    ASSERT_NO_FATAL_FAILURE(start_transfer(phone, line));
    phone.mgr().PostEvent(new HookEvent(BN_NONE, nullptr, -1));
    ASSERT_TRUE(phone.wait_state(3 - line, S_State_Dialing)) << "the consultation line does not dial";
    phone.mgr().PostEvent(new HookEvent(BN_TRANS, number, -1));
}

} // namespace e2e
