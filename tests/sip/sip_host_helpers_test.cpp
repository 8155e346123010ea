// test-labels: unit
// The SIP helpers that reach call control's side through the network host: the Via
// of an outgoing request behind a NAT, the switch of the profiles between the
// primary and the backup proxy, and the remote media of the answer to an INVITE.
#include "config/config_guards.h"
#include "sip/sdp_media.h"
#include "sip/sip_headers.h"
#include "sip_message_fixture.h"
#include "sip_network_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

class SipHostHelpersTest : public siptest::SipNetworkTest, public siptest::MessageStore {
protected:
    void SetUp() override {
        SipNetworkTest::SetUp();
        {
            sip_config_WA sip;
            sip->device_id = "1001";
            sip->phone_sip_port = 5060;
            sip->current_proxy_addr = "10.0.0.5";
            sip->current_proxy_port = 5060;
        }
        host.local_ip = "192.0.2.10";
        host.profiles.reset(new QDProfileManager);
    }
    void TearDown() override {
        release_all();
        SipNetworkTest::TearDown();
    }

    // "address:port" of the outbound proxy of profile i ("none" without one).
    std::string profile_proxy(int i) {
        SdfTransportInfo* proxy = host.profiles->GetProfile(i)->outboundProxy;
        if (!proxy || !proxy->address)
            return "none";
        return std::string(proxy->address) + ":" + std::to_string(proxy->port);
    }

    static bool using_backup() {
        sip_config_RA sip;
        return sip->using_backup_proxy;
    }
};

TEST_F(SipHostHelpersTest, ViaOfAnOutgoingRequestWithRportAndBehindANat) {
    struct Case {
        bool rport;
        bool stun;
        bool initData;
        bool result;
        const char* via;       // top Via afterwards
        const char* transport; // the call's own transport afterwards
    } cases[] = {
        {false, false, true, true, "Via: SIP/2.0/UDP 10.0.0.1:5080;branch=z9hG4bK776", "192.0.2.10:5060"},
        {true, false, true, true, "Via: SIP/2.0/UDP 10.0.0.1:5080;rport;branch=z9hG4bK776", "192.0.2.10:5060"},
        {true, true, true, true, "Via: SIP/2.0/UDP 203.0.113.7:10000;rport;branch=z9hG4bK776", "203.0.113.7:10000"},
        {false, true, false, false, "Via: SIP/2.0/UDP 203.0.113.7:10000;branch=z9hG4bK776", "none"},
    };
    host.public_ip = "203.0.113.7";
    host.public_port = 10000;
    for (const Case& c : cases) {
        {
            sip_config_WA sip;
            sip->add_rport = c.rport;
        }
        host.stun = c.stun;
        SdfCallObject* call = new_call();
        if (c.initData) {
            ESL_Guard<ESL_Mutex> guard(host.profiles->GetLock());
            ASSERT_TRUE(SetInitDataInCallObject(call, host.profiles->GetProfile(0), nullptr));
        }
        SipMessage* msg = decode(request("INVITE", ""));
        put(call->uacTransaction, msg);
        EXPECT_EQ(c.result, CheckVIAHdr(call)) << c.via;
        EXPECT_EQ(c.via, header_text(msg, SipHdrTypeVia));
        std::string transport = "none";
        if (call->initData && call->initData->transport && call->initData->transport->address)
            transport = std::string(call->initData->transport->address) + ":" +
                        std::to_string(call->initData->transport->port);
        EXPECT_EQ(c.transport, transport) << c.via;
    }
    // The profile's own transport stays local.
    EXPECT_STREQ("192.0.2.10", host.profiles->GetProfile(0)->transport->address);
    EXPECT_TRUE(traced("CheckVIAHdr: returns result=true"));

    // Nothing to prepare without a request.
    EXPECT_TRUE(CheckVIAHdr(new_call()));
}

TEST_F(SipHostHelpersTest, ProfilesSwitchBetweenPrimaryAndBackupProxy) {
    SdfCallObject* before = new_call();
    {
        ESL_Guard<ESL_Mutex> guard(host.profiles->GetLock());
        ASSERT_TRUE(SetInitDataInCallObject(before, host.profiles->GetProfile(0), nullptr));
    }

    EXPECT_FALSE(SwitchProxy(false));
    EXPECT_TRUE(traced("[WARN] Can't switch to backup proxy (null IP)"));
    EXPECT_FALSE(using_backup());
    EXPECT_EQ("10.0.0.5:5060", profile_proxy(0));

    {
        sip_config_WA sip;
        sip->backup_proxy_addr = "10.0.0.6";
        sip->backup_proxy_port = 5070;
    }
    const std::string registration = profile_proxy(3);
    const std::string backup = profile_proxy(4);
    ASSERT_TRUE(SwitchProxy(false));
    EXPECT_TRUE(traced("[INFO] Switching to backup proxy 10.0.0.6"));
    EXPECT_TRUE(using_backup());
    for (int i = 0; i <= 2; ++i)
        EXPECT_EQ("10.0.0.6:5070", profile_proxy(i)) << "profile " << i;
    EXPECT_EQ(registration, profile_proxy(3));
    EXPECT_EQ(backup, profile_proxy(4));
    EXPECT_STREQ("10.0.0.5", before->initData->outboundProxy->address) << "an existing call keeps its proxy";

    ASSERT_TRUE(SwitchProxy(true));
    EXPECT_TRUE(traced("[INFO] Switching to primary proxy 10.0.0.5"));
    EXPECT_FALSE(using_backup());
    for (int i = 0; i <= 2; ++i)
        EXPECT_EQ("10.0.0.5:5060", profile_proxy(i)) << "profile " << i;

    {
        sip_config_WA sip;
        sip->current_proxy_addr = "";
    }
    EXPECT_FALSE(SwitchProxy(true));
    EXPECT_TRUE(traced("[WARN] Can't switch to primary proxy (null IP)"));
}

TEST_F(SipHostHelpersTest, RemoteMediaOfTheAnswerToAnInvite) {
    {
        audio_info_WA audio;
        audio->codec = 2;
    }
    auto answer = [&](const std::string& sdp) {
        std::string text = "SIP/2.0 200 OK\n"
                           "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK1\n"
                           "From: <sip:1001@192.0.2.10>;tag=a\nTo: <sip:200@10.0.0.2>;tag=b\n"
                           "Call-ID: m1\nCSeq: 1 INVITE\nContact: <sip:200@10.0.0.2>\n";
        if (sdp.empty())
            return text + "Content-Length: 0\n\n";
        return text + "Content-Type: application/sdp\nContent-Length: " + std::to_string(wire_size(sdp)) +
               "\n\n" + sdp;
    };
    const std::string remote = "v=0\no=far 5 7 IN IP4 10.0.0.2\ns=-\nc=IN IP4 10.0.0.2\nt=0 0\n"
                               "m=audio 0 RTP/SAVP 0\n"
                               "m=audio 4000 RTP/AVP 18 0 101\na=rtpmap:0 PCMU/8000\na=rtpmap:18 G729/8000\n"
                               "a=rtpmap:101 telephone-event/8000\na=fmtp:101 0-15\na=ptime:30\n";

    SdfCallObject* call = new_call();
    SipMessage* msg = decode(answer(remote));
    put(call->uacTransaction, msg);
    SdpMediaInfo* info = GetMediaAddressFromTransaction(call);
    ASSERT_NE(nullptr, info);
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &info->address.sin_addr, dotted, sizeof dotted);
    EXPECT_STREQ("10.0.0.2", dotted);
    EXPECT_EQ(4000, ntohs(info->address.sin_port));
    EXPECT_EQ(18, info->payload);
    EXPECT_EQ(101, info->dtmf_payload);
    EXPECT_EQ(30, info->ptime);
    EXPECT_FALSE(info->encrypted);
    EXPECT_STREQ("o=far 5 7 IN IP4 10.0.0.2", info->origin.c_str());
    delete info;

    // The answer was trimmed to the chosen payload (the configured G.729) and kept as
    // the session SDP and as the body the ACK carries; the received message is as it
    // came.
    EXPECT_TRUE(traced("Selected payload = 18"));
    SipMsgBody* session = nullptr;
    ASSERT_TRUE(sdf_ivk_uaGetMsgBody(call, "uat-session-sdp", 0, &session, nullptr));
    SdpMessage* sdp = nullptr;
    ASSERT_TRUE(sip_getSdpFromMsgBody(session, &sdp, nullptr));
    uint32_t count = 0;
    sdp_getMediaCount(sdp, &count, nullptr);
    EXPECT_EQ(1u, count);
    SdpMedia* media = nullptr;
    ASSERT_TRUE(sdp_getMediaAtIndex(sdp, &media, 0, nullptr));
    const char* formats = nullptr;
    sdp_getFormatFromMedia(media, &formats, nullptr);
    EXPECT_STREQ("18 101", formats);
    sip_freeSdpMedia(media);
    sip_freeSdpMessage(sdp);
    sip_freeSipMsgBody(session);
    EXPECT_EQ(1u, call->uacTransaction->bodies.size);
    QD::String origin;
    ASSERT_TRUE(GetSdpOriginFromTransaction(1, call, origin));
    EXPECT_STREQ("o=far 5 7 IN IP4 10.0.0.2", origin.c_str());

    // No common media: the record is still read.
    SdfCallObject* odd = new_call();
    put(odd->uacTransaction, decode(answer("v=0\no=far 5 7 IN IP4 10.0.0.2\ns=-\nc=IN IP4 10.0.0.2\nt=0 0\n"
                                           "m=audio 4000 RTP/AVP 3\n")));
    info = GetMediaAddressFromTransaction(odd);
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(-1, info->payload);
    delete info;
    EXPECT_TRUE(traced("[ERR] Media matching failed while getting media address"));

    // No SDP, or no profiles: no record.
    SdfCallObject* bare = new_call();
    put(bare->uacTransaction, decode(answer("")));
    EXPECT_EQ(nullptr, GetMediaAddressFromTransaction(bare));
    EXPECT_TRUE(traced("[INFO] SDP body is not present while getting media address"));
    host.profiles.reset();
    EXPECT_EQ(nullptr, GetMediaAddressFromTransaction(call));
    EXPECT_TRUE(traced("[ERR] Setting profile in call object failed while getting media address"));
}

} // namespace
