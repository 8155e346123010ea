// test-labels: peer netns slow
// Mid-call SIP from the far end on the wire: SIPp on 127.0.0.1:5071 calls the
// phone, the handset answers, then SIPp sends re-INVITEs in the dialog: the same
// SDP again is a keep-alive (200), a new origin version with "a=sendonly" puts
// the phone on hold (200 with connection address 0.0.0.0), the next version with
// sendrecv retrieves it (200 with the own address), a new "P-Asserted-Identity"
// renames the far end; the BYE gets 200. With "always encrypted" set during the
// call an unencrypted offer is refused with 606 and the call goes on. A far end
// that leaves the phone's retrieve re-INVITE unanswered makes the transaction
// time out, which releases the line. Bad input (garbage, an oversized datagram,
// an unknown method, a wrong Content-Length) gets an answer or silence, and the
// next call works.
#include "e2e/phone_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using namespace e2e;

class FarEndE2E : public E2ETest {};

const char* const kPhone = "127.0.0.1:5062";

// 100, 180, the 200 and the ACK of an incoming call answered by the handset.
std::string answered() {
    return recv_response("100", " optional=\"true\"") + recv_response("180") +
           recv_response("200", " rrs=\"true\"") + far_ack();
}

// A re-INVITE of the far end (CSeq n) answered 200, whose text must match the
// checks, then its ACK.
std::string reinvite(int cseq, const std::string& sdp, const std::vector<std::string>& checks,
                     const std::string& extra = "") {
    std::string x = far_in_dialog("INVITE", cseq, extra, sdp);
    x += "  <recv response=\"200\">\n    <action>\n";
    int i = 0;
    for (const std::string& c : checks)
        x += "      <ereg regexp=\"" + c + "\" search_in=\"msg\" check_it=\"true\" assign_to=\"r" + std::to_string(cseq) +
             "_" + std::to_string(i++) + "\"/>\n";
    x += "    </action>\n  </recv>\n";
    return x + far_ack(std::to_string(cseq));
}

TEST_F(FarEndE2E, KeepAliveHoldRetrieveAndNewIdentity) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    QD_RUN_IN_NETNS([&] {
        Phone phone;
        std::string body = far_invite("Bob") + answered() + pause_ms(300) +
                           reinvite(2, far_sdp(1), {"c=IN IP4 127\\.0\\.0\\.1"}) + pause_ms(300) +
                           reinvite(3, far_sdp(2, "sendonly"), {"c=IN IP4 0\\.0\\.0\\.0"}) + pause_ms(300) +
                           reinvite(4, far_sdp(3), {"c=IN IP4 127\\.0\\.0\\.1"}) + pause_ms(300) +
                           reinvite(5, far_sdp(4), {"m=audio 20000 RTP/AVP"},
                                    "P-Asserted-Identity: \"Carol\" <sip:2001@127.0.0.1>\n") +
                           pause_ms(300) + far_in_dialog("BYE", 6) + recv_response("200");
        SippPeer caller("caller", scenario("caller", body + reference_all(body)), kFarPort, kPhone);
        ASSERT_TRUE(caller.started());
        ASSERT_TRUE(phone.wait_state(1, S_State_Ringing));
        phone.off_hook();
        ASSERT_TRUE(phone.wait_state(1, S_State_In_Call));
        EXPECT_EQ(0, caller.finish());
        EXPECT_TRUE(wait_traced("Ignoring keep alive packet."));
        EXPECT_TRUE(wait_traced("Far end put us on-hold. Session 1."));
        EXPECT_TRUE(wait_traced("Audio source changed (possible far end off-hold). Session 1."));
        EXPECT_TRUE(wait_traced("Received new display name:"));
        EXPECT_TRUE(eventually([&] { return phone.state(1) == S_State_Idle; }));
        const std::vector<std::string> oks = sipp_messages_starting(caller.messages(), "SIP/2.0 200");
        for (const std::string& ok : oks)
            EXPECT_TRUE(content_length_fits(ok)) << ok;
    });
}

// "Always encrypted" set during the call: an unencrypted offer is refused with
// 606 and the call stays up.
TEST_F(FarEndE2E, OfferAgainstTheEncryptionPolicyIsRefused) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    QD_RUN_IN_NETNS([&] {
        Phone phone;
        // re-INVITE (index 6 of the scenario), 606 (7), ACK (8) on its branch.
        const std::string ack606 =
            "  <send><![CDATA[\nACK sip:1001@[remote_ip]:[remote_port] SIP/2.0\n"
            "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch-2]\n"
            "From: <sip:2000@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]\n[last_To:]\n"
            "Call-ID: [call_id]\nCSeq: 2 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n";
        const std::string body = far_invite("Bob") + answered() + pause_ms(1500) +
                                 far_in_dialog("INVITE", 2, "", far_sdp(2)) + recv_response("606") + ack606 +
                                 pause_ms(500) + far_in_dialog("BYE", 3) + recv_response("200");
        SippPeer caller("caller", scenario("caller", body), kFarPort, kPhone);
        ASSERT_TRUE(caller.started());
        ASSERT_TRUE(phone.wait_state(1, S_State_Ringing));
        phone.off_hook();
        ASSERT_TRUE(phone.wait_state(1, S_State_In_Call));
        {
            sip_config_WA sip;
            sip->encryption_mode = 2;
        }
        EXPECT_TRUE(wait_traced("NotifyReInvite: remote party tried to change conference encryption."));
        EXPECT_EQ(S_State_In_Call, phone.state(1));
        EXPECT_EQ(0, caller.finish());
    });
}

// The far end answers the hold but never the retrieve: the transaction times
// out and the line is released.
TEST_F(FarEndE2E, UnansweredRetrieveTimesOutAndReleasesTheLine) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    QD_RUN_IN_NETNS([&] {
        Phone phone;
        const std::string body = recv_request("INVITE", {}, " rrs=\"true\"") + send_response("180 Ringing") +
                                 send_response("200 OK", "", far_sdp()) + recv_request("ACK") +
                                 recv_request("INVITE") + send_response("200 OK", "", far_sdp(2)) +
                                 recv_request("ACK") + recv_request("INVITE") + pause_ms(40000);
        SippPeer proxy("proxy", scenario("proxy", body), kProxyPort);
        ASSERT_TRUE(proxy.started());
        phone.off_hook("2001");
        ASSERT_TRUE(phone.wait_state(1, S_State_In_Call));
        phone.press(BN_HOLD);
        ASSERT_TRUE(phone.wait_state(1, S_State_On_Hold));
        phone.press(BN_HOLD);
        ASSERT_TRUE(phone.wait_state(1, S_State_Trans_To_Off_Hold));
        EXPECT_TRUE(wait_traced("Retransmission timeout. Far end not responding.", 1, 45000));
        EXPECT_TRUE(eventually([&] { return phone.state(1) == S_State_Idle; }));
        proxy.stop();
    });
}

// Bad input from a peer: answered or dropped, and the next call works.
// Datagrams no phone should choke on: garbage, 5000 bytes of nothing, an INVITE
// whose Content-Length exceeds its body, an unknown method, a negative length.
std::vector<std::string> bad_datagrams() {
    const std::string head = "Via: SIP/2.0/UDP 127.0.0.1:5099;branch=z9hG4bKbad1\r\n"
                             "From: <sip:2000@127.0.0.1:5099>;tag=b1\r\nTo: <sip:1001@127.0.0.1:5062>\r\n"
                             "Call-ID: bad-1@127.0.0.1\r\nMax-Forwards: 70\r\n";
    return {
        std::string(5000, 'x'),
        "INVITE sip:1001@127.0.0.1:5062 SIP/2.0\r\n" + head +
            "CSeq: 1 INVITE\r\nContact: <sip:2000@127.0.0.1:5099>\r\nContent-Type: application/sdp\r\n"
            "Content-Length: 9999\r\n\r\nv=0\r\n",
        "FROBNICATE sip:1001@127.0.0.1:5062 SIP/2.0\r\n" + head + "CSeq: 1 FROBNICATE\r\nContent-Length: 0\r\n\r\n",
        "INVITE sip:1001@127.0.0.1:5062 SIP/2.0\r\nContent-Length: -5\r\n\r\n",
        std::string("\0\1\2\3SIP/2.0 200 OK\r\n\r\n", 23),
    };
}

TEST_F(FarEndE2E, BadInputIsSurvived) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    QD_RUN_IN_NETNS([&] {
        Phone phone;
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPhonePort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::vector<std::string> datagrams = bad_datagrams();
        for (const std::string& d : datagrams)
            ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::close(fd);
        // The next call is answered as usual.
        SippPeer caller("caller",
                        scenario("caller", far_invite("Bob") + answered() + pause_ms(300) + far_in_dialog("BYE", 2) +
                                               recv_response("200")),
                        kFarPort, kPhone);
        ASSERT_TRUE(caller.started());
        ASSERT_TRUE(phone.wait_state(1, S_State_Ringing));
        phone.off_hook();
        EXPECT_EQ(0, caller.finish());
        EXPECT_TRUE(eventually([&] { return phone.state(1) == S_State_Idle; }));
        EXPECT_TRUE(phone.mgr().IsActive());
    });
}

} // namespace
