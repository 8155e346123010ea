// test-labels: peer netns slow
// Call encryption on the wire. Calls start clear (encryption mode 1); the
// encrypt key in a call sends a re-INVITE offering "RTP/SAVP" with the phone's
// MIKEY request ("a=keymgmt-prot:MIKEY", "a=keymgmt-data:"). SIPp as party B
// (5071) answers once with "RTP/SAVP" and a real MIKEY response, which the test
// computes from the phone's request, and once with "RTP/AVP", after which the
// phone drops encryption by a second re-INVITE. A SIPp PBX (5070: registrar with
// "Server: Korvan KV 9.1" and the "korvan.event" subscription) receives the
// phone's encryption reports, "encryption=on" with the first six hexadecimal
// digits of the key salt and "encryption=off" with an empty key.
#include "e2e/phone_harness.h"

#include "e2e/e2e_scenarios.h"
#include "rtp/mikey_sa.h"

#include <cstdio>

namespace {

using namespace e2e;

class EncryptionE2E : public E2ETest {
protected:
    void configure() override {
        sip_config_WA sip;
        sip->encryption_mode = 1; // calls start clear, the key switches
        sip->register_w_proxy = true;
    }
};

// Registration with the PBX and its subscription, confirmed by its NOTIFY.
void register_with_pbx(Phone& phone) {
    phone.start_registration(true, false, 100);
    ASSERT_TRUE(eventually([&] { return phone.ctl().IsSipUp(); }, 15000)) << "not registered";
    ASSERT_TRUE(eventually(
        [&] { return phone.mgr().HasSubscription() && phone.mgr().GetSubscriptionState() == SUB_STATE_ACTIVE; }, 15000))
        << "no PBX subscription";
}

void answer_b(Phone& phone) {
    ASSERT_TRUE(phone.wait_state(1, S_State_Ringing)) << "B's call does not ring";
    phone.off_hook();
    ASSERT_TRUE(phone.wait_state(1, S_State_In_Call)) << "B's call not answered";
}

// Hexadecimal digits (upper case) of the bytes.
std::string hex(const unsigned char* bytes, unsigned length) {
    std::string out;
    char two[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        out += two;
    }
    return out;
}

TEST_F(EncryptionE2E, EncryptKeySwitchesSrtpOnByMikeyAndOffAgainAndThePbxIsTold) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    QD_RUN_IN_NETNS([&] {
        SippPeer pbx("PBX", scenario_file("pbx_encryption.xml"), kProxyPort);
        ASSERT_TRUE(pbx.started());
        Phone phone(Phone::Options{false});
        ASSERT_NO_FATAL_FAILURE(register_with_pbx(phone));
        SippPeer b("B", scenario_file("encryption_on_off_b.xml"), kFarPort, "127.0.0.1:5062", caller_keys());
        ASSERT_TRUE(b.started());
        ASSERT_NO_FATAL_FAILURE(answer_b(phone));
        phone.ui.clear();

        phone.press(BN_ENCRYPT);
        // B waits for its MIKEY response: made here from the phone's request.
        std::vector<std::string> offers;
        ASSERT_TRUE(eventually([&] {
            offers = phone_sent(trace_text(), "INVITE ");
            return !offers.empty() && !sdp_value(offers.back(), "a=keymgmt-data:").empty();
        })) << "no re-INVITE with MIKEY";
        EXPECT_NE(std::string::npos, offers.back().find(" RTP/SAVP ")) << offers.back();
        EXPECT_EQ("MIKEY", sdp_value(offers.back(), "a=keymgmt-prot:"));
        MIKEY_SA responder;
        responder.set_local_nai("2000@127.0.0.1");
        ASSERT_EQ(0, responder.process_message(sdp_value(offers.back(), "a=keymgmt-data:").c_str()));
        QD::String answer;
        ASSERT_EQ(0, responder.create_response(0x12345678, 0, answer));
        ASSERT_TRUE(responder.get_salt());
        {
            std::ofstream(b.file("mikey.tmp")) << answer.c_str();
            ASSERT_EQ(0, std::rename(b.file("mikey.tmp").c_str(), b.file("mikey.txt").c_str()));
        }
        ASSERT_TRUE(eventually([&] { return phone.ui.count(QD_Tel_Encrypt_On_Ev_Type) == 1; }, 15000))
            << "encryption not reported on";
        EXPECT_TRUE(phone.wait_state(1, S_State_In_Call));
        EXPECT_EQ(1, phone.ui.count(QD_Tel_Encrypt_Setup_Ev_Type));
        EXPECT_TRUE(phone.session(1)->IsEncrypted());
        EXPECT_TRUE(phone.ut.has("19:ENCRYPT_ON:1"));

        phone.press(BN_ENCRYPT);
        ASSERT_TRUE(eventually([&] { return phone.ui.count(QD_Tel_Encrypt_Off_Ev_Type) == 1; }, 15000))
            << "encryption not reported off";
        EXPECT_FALSE(phone.session(1)->IsEncrypted());
        EXPECT_EQ(1, phone.ui.count(QD_Tel_Encrypt_Setup_Ev_Type)) << "switching off is not announced";
        EXPECT_EQ(0, b.finish());
        EXPECT_EQ(0, pbx.finish());

        // The reports as the PBX got them: the salt's first six digits, then none.
        const std::vector<std::string> reports = sipp_messages_starting(pbx.messages(), "NOTIFY ");
        ASSERT_EQ(3u, reports.size()) << pbx.messages();
        const std::string salt = hex(responder.get_salt(), responder.get_salt_length());
        for (const auto& row : {std::make_pair(1, "[event]\nname=korvan.event.phone.action\n[action]\nencryption=on\n"
                                                  "kv_call_id=\nencryption_key=" + salt.substr(0, 6) + "\n"),
                                std::make_pair(2, std::string("[event]\nname=korvan.event.phone.action\n[action]\n"
                                                              "encryption=off\nkv_call_id=\nencryption_key=\n"))}) {
            const std::string& msg = reports[row.first];
            EXPECT_EQ("korvan.event", header_of(msg, "Event"));
            EXPECT_NE(std::string::npos, msg.find("\n\n" + row.second)) << msg;
        }
        // Neither the key nor the whole salt ever reaches the log.
        EXPECT_EQ(std::string::npos, trace_text().find(salt));
        EXPECT_EQ(std::string::npos, trace_text().find(hex(responder.get_tek(), responder.get_tek_length())));
    });
}

// B answers the encrypted offer in the clear: the change is reported refused,
// the phone drops encryption by re-INVITE, and the PBX hears of no encryption.
TEST_F(EncryptionE2E, ClearAnswerIsReportedRefusedAndFollowedByAClearReInvite) {
    E2E_REQUIRE_PROGRAM(kSippPath);
    QD_RUN_IN_NETNS([&] {
        SippPeer pbx("PBX", scenario_file("pbx_subscription.xml"), kProxyPort);
        ASSERT_TRUE(pbx.started());
        Phone phone(Phone::Options{false});
        ASSERT_NO_FATAL_FAILURE(register_with_pbx(phone));
        SippPeer b("B", scenario_file("encryption_refused_b.xml"), kFarPort, "127.0.0.1:5062", caller_keys());
        ASSERT_TRUE(b.started());
        ASSERT_NO_FATAL_FAILURE(answer_b(phone));
        phone.ui.clear();
        phone.press(BN_ENCRYPT);
        ASSERT_EQ(0, b.finish());
        EXPECT_EQ(1, phone.ui.count(QD_Tel_Encrypt_Setup_Ev_Type));
        EXPECT_EQ(1, phone.ui.count(QD_Tel_Encrypt_Rejected_Ev_Type));
        EXPECT_EQ(0, phone.ui.count(QD_Tel_Encrypt_On_Ev_Type));
        EXPECT_TRUE(wait_traced("NotifyEncrypted: change encryption request to remote party failed. Encription is Off"));
        const std::vector<std::string> invites = sipp_messages_starting(b.messages(), "INVITE ");
        ASSERT_EQ(2u, invites.size());
        EXPECT_NE(std::string::npos, invites[1].find(" RTP/AVP ")) << invites[1];
        EXPECT_EQ(std::string::npos, invites[1].find("keymgmt")) << invites[1];
        EXPECT_EQ(0, pbx.finish());
        EXPECT_EQ(std::string::npos, pbx.messages().find("korvan.event.phone.action"));
    });
}

} // namespace
