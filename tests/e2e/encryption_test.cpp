// test-labels: peer netns slow
// Call encryption on the wire. Calls start clear (encryption mode 1); the
// encrypt key in a call sends a re-INVITE offering "RTP/SAVP" with the phone's
// MIKEY request ("a=keymgmt-prot:MIKEY", "a=keymgmt-data:"). The far end answers
// once with "RTP/SAVP" and a real MIKEY response, which the test computes from
// the phone's request, and once with "RTP/AVP", after which the phone drops
// encryption by a second re-INVITE. The PBX (registrar with "Server: Korvan KV
// 9.1" and the "korvan.event" subscription) receives the phone's encryption
// reports, "encryption=on" with the first six hexadecimal digits of the key salt
// and "encryption=off" with an empty key.
// Behind the registration every request goes to the proxy in use, so one SIPp on
// 5070 plays registrar, PBX and the far end of the call the phone places to 2001.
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

// The phone calls 2001 (at the proxy) on line 1; the screen's record starts
// after the call's own report that it is clear.
void call_2001(Phone& phone) {
    phone.off_hook("2001");
    ASSERT_TRUE(phone.wait_state(1, S_State_In_Call)) << "the call to 2001 is not answered";
    ASSERT_TRUE(eventually([&] { return phone.ui.count(QD_Tel_Encrypt_Off_Ev_Type) == 1; }))
        << "the answered call is not reported clear";
    phone.ui.clear();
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
        SippPeer pbx("PBX", scenario_file("pbx_encryption_on_off.xml"), kProxyPort, "", pbx_keys(3));
        ASSERT_TRUE(pbx.started());
        Phone phone(Phone::Options{false});
        ASSERT_NO_FATAL_FAILURE(register_with_pbx(phone));
        ASSERT_NO_FATAL_FAILURE(call_2001(phone));

        // The far end waits for its MIKEY response: made here from the phone's request.
        MIKEY_SA responder;
        ASSERT_NO_FATAL_FAILURE(encrypt_by_mikey(phone, pbx, responder, [&] { return trace_text(); }));
        EXPECT_EQ(1, phone.ui.count(QD_Tel_Encrypt_Setup_Ev_Type));
        EXPECT_TRUE(eventually([&] { return phone.session(1)->IsEncrypted(); }));
        EXPECT_TRUE(phone.ut.has("19:ENCRYPT_ON:1"));

        phone.press(BN_ENCRYPT);
        ASSERT_TRUE(eventually([&] { return phone.ui.count(QD_Tel_Encrypt_Off_Ev_Type) == 1; }, 15000))
            << "encryption not reported off";
        EXPECT_TRUE(eventually([&] { return !phone.session(1)->IsEncrypted(); }));
        EXPECT_EQ(1, phone.ui.count(QD_Tel_Encrypt_Setup_Ev_Type)) << "switching off is not announced";
        phone.on_hook();
        EXPECT_EQ(0, pbx.finish());

        // The reports as the PBX got them: the salt's first six digits, then none.
        const std::string salt = hex(responder.get_salt(), responder.get_salt_length());
        const std::string on = "[event]\nname=korvan.event.phone.action\n[action]\nencryption=on\nkv_call_id=\n"
                               "encryption_key=" + salt.substr(0, 6) + "\n";
        const std::string off = "[event]\nname=korvan.event.phone.action\n[action]\nencryption=off\nkv_call_id=\n"
                                "encryption_key=\n";
        int reports = 0;
        for (const std::string& msg : sipp_messages_starting(pbx.messages(), "NOTIFY ")) {
            if (msg.find("korvan.event.phone.action") == std::string::npos)
                continue;
            EXPECT_EQ("korvan.event", header_of(msg, "Event"));
            EXPECT_NE(std::string::npos, msg.find("\r\n\r\n" + (reports == 0 ? on : off))) << msg;
            ++reports;
        }
        EXPECT_EQ(2, reports) << pbx.messages();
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
        SippPeer pbx("PBX", scenario_file("pbx_encryption_refused.xml"), kProxyPort, "", pbx_keys(3));
        ASSERT_TRUE(pbx.started());
        Phone phone(Phone::Options{false});
        ASSERT_NO_FATAL_FAILURE(register_with_pbx(phone));
        ASSERT_NO_FATAL_FAILURE(call_2001(phone));
        phone.press(BN_ENCRYPT);
        ASSERT_TRUE(eventually([&] { return phone.ui.count(QD_Tel_Encrypt_Off_Ev_Type) == 1; }, 15000))
            << "no clear re-INVITE answered";
        phone.on_hook();
        ASSERT_EQ(0, pbx.finish());
        EXPECT_EQ(1, phone.ui.count(QD_Tel_Encrypt_Setup_Ev_Type));
        EXPECT_EQ(1, phone.ui.count(QD_Tel_Encrypt_Rejected_Ev_Type));
        EXPECT_EQ(0, phone.ui.count(QD_Tel_Encrypt_On_Ev_Type));
        EXPECT_TRUE(wait_traced("NotifyEncrypted: change encryption request to remote party failed. Encription is Off"));
        const std::vector<std::string> invites = sipp_messages_starting(pbx.messages(), "INVITE ");
        ASSERT_EQ(3u, invites.size());
        EXPECT_NE(std::string::npos, invites[2].find(" RTP/AVP ")) << invites[2];
        EXPECT_EQ(std::string::npos, invites[2].find("keymgmt")) << invites[2];
        EXPECT_EQ(std::string::npos, pbx.messages().find("korvan.event.phone.action"));
    });
}

} // namespace
