// test-labels: unit
// A session's media: the RTP destination on the real RTP manager (payload-only
// changes, keep-alives, MIKEY keys, SSRC and sequence draws, verify-by-SSRC), the
// media comparisons, the SDP setters of transactions, the call parties, the line
// status codes, the ACK of an answered call and the small RTP operations.
#include "session_media_fixture.h"

#include "rtp/mikey_sa.h"
#include "session/session_parties.h"
#include "sip/call_object_table.h"
#include "sip/sip_network_fixture.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

using namespace sessiontest;

QD::RTPManager* rtp() { return QD::RTPManager::instance(); }

std::string ip_of(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

// ------------------------------------------------------------------ destination

TEST_F(MediaTest, ClearDestinationsDrawNewSsrcAndOnlyPayloadChangesKeepTheSession) {
    MediaSession session(1);
    ASSERT_GE(session.GetRtpChannel(), 0);
    size_t history = QD::RTP_Monitor::instance()->GetHistory().size();

    SdpMediaInfo first = MakeMedia("10.0.0.5", 4000, 0);
    session.SetDestination(first);
    session.SetRemoteAddress(&first);
    QD::RtpDestination d = rtp()->GetDestination(session.GetRtpChannel());
    ASSERT_TRUE(d.set);
    EXPECT_EQ("10.0.0.5", ip_of(d.remote));
    EXPECT_EQ(4000, ntohs(d.remote.sin_port));
    EXPECT_FALSE(d.encrypted);
    EXPECT_FALSE(d.keyed);
    EXPECT_EQ(0, d.payload);
    EXPECT_EQ(101, d.dtmf_payload);
    EXPECT_EQ(0, d.seq);
    uint32_t ssrc1 = 0;
    const unsigned char bytes1[4] = {1, 2, 3, 4};
    std::memcpy(&ssrc1, bytes1, 4);
    EXPECT_EQ(ssrc1, d.ssrc);
    // Peer values are the two rand draws: SSRC first, then the ROC (its low 16 bits).
    EXPECT_EQ(1000u, d.peer_ssrc);
    EXPECT_EQ(1001, d.peer_seq);
    EXPECT_EQ(0, session.rtp_stopped_);
    EXPECT_EQ(0, session.GetPayloadType());
    // Nothing ran before: no record of a finished stream.
    EXPECT_EQ(history, QD::RTP_Monitor::instance()->GetHistory().size());
    EXPECT_TRUE(traced("SetDestination: 10.0.0.5 4000 encrypted=no payload=0"));

    // Same far end, new payload types: only the payload types change.
    SdpMediaInfo recoded = MakeMedia("10.0.0.5", 4000, 8, false, "", "o=- 1 2 IN IP4 10.0.0.5", 3, 96);
    session.SetDestination(recoded);
    d = rtp()->GetDestination(session.GetRtpChannel());
    EXPECT_EQ(8, d.payload);
    EXPECT_EQ(96, d.dtmf_payload);
    EXPECT_EQ(ssrc1, d.ssrc);
    EXPECT_EQ(1000u, d.peer_ssrc);
    EXPECT_EQ(8, rtp()->GetPayload(session.GetRtpChannel(), true));
    EXPECT_TRUE(traced("SetDestination: Change payload type from 0 to 8 for the session=1."));
    EXPECT_TRUE(traced("SetDestination: Change dtmf payload type from 101 to 96 for the session=1."));
    EXPECT_TRUE(traced("SetDestination: completed."));
    // The stored description is the caller's to replace.
    EXPECT_EQ(0, session.GetPayloadType());
    session.SetRemoteAddress(&recoded);
    EXPECT_EQ(8, session.GetPayloadType());
    EXPECT_TRUE(traced("addrdup: set remote address to: 10.0.0.5 4000 encrypted=no payload=8"));

    // A new far end: the running stream is recorded first, then a fresh SSRC.
    SdpMediaInfo moved = MakeMedia("10.0.0.6", 4002, 0);
    session.SetDestination(moved);
    d = rtp()->GetDestination(session.GetRtpChannel());
    EXPECT_EQ("10.0.0.6", ip_of(d.remote));
    EXPECT_EQ(0, d.seq);
    uint32_t ssrc2 = 0;
    const unsigned char bytes2[4] = {5, 6, 7, 8};
    std::memcpy(&ssrc2, bytes2, 4);
    EXPECT_EQ(ssrc2, d.ssrc);
    EXPECT_EQ(history + 1, QD::RTP_Monitor::instance()->GetHistory().size());

    // After the RTP session was stopped the same far end starts it again.
    session.SetRemoteAddress(&moved);
    session.CloseRtpSession();
    EXPECT_EQ(-1, session.GetPayloadType());
    EXPECT_FALSE(rtp()->GetDestination(session.GetRtpChannel()).set);
    session.SetDestination(moved);
    EXPECT_TRUE(rtp()->GetDestination(session.GetRtpChannel()).set);
    EXPECT_EQ(0, session.GetPayloadType());

    // A failing random source falls back to the random device.
    random.fail = true;
    SdpMediaInfo third = MakeMedia("10.0.0.7", 4004, 0);
    session.SetDestination(third);
    EXPECT_TRUE(traced("Cannot read 4 random bytes from /dev/urandom"));
    EXPECT_TRUE(rtp()->GetDestination(session.GetRtpChannel()).set);
}

TEST_F(MediaTest, MikeyKeysTheDestinationAndAnnouncedValuesAreUsedOnce) {
    MediaSession session(1);
    // This side's request announced its SSRC and sequence number.
    session.local_ssrc_ = 0x01020304;
    session.local_seq_ = 0x0506;
    session.local_params_drawn_ = 1;
    QD::String request;
    ASSERT_EQ(0, session.mikey_.create_request(session.local_ssrc_, session.local_seq_, request));

    MIKEY_SA peer;
    peer.set_local_nai("2001@10.0.0.5");
    ASSERT_EQ(0, peer.process_message(request.c_str()));
    QD::String response;
    ASSERT_EQ(0, peer.create_response(0xCAFEBABE, 0x00012345, response));

    SdpMediaInfo answer = MakeMedia("10.0.0.5", 4000, 0, true, response.c_str());
    session.SetDestination(answer);
    EXPECT_TRUE(answer.encrypted);
    QD::RtpDestination d = rtp()->GetDestination(session.GetRtpChannel());
    ASSERT_TRUE(d.keyed);
    EXPECT_TRUE(d.encrypted);
    EXPECT_EQ(0, std::memcmp(d.tek, peer.get_tek(), QD::RTPManager::kSrtpKeyLength));
    EXPECT_EQ(0, std::memcmp(d.salt, peer.get_salt(), QD::RTPManager::kSrtpSaltLength));
    EXPECT_EQ(0xCAFEBABEu, d.peer_ssrc);
    EXPECT_EQ(0x2345, d.peer_seq);
    EXPECT_EQ(0x01020304u, d.ssrc);
    EXPECT_EQ(0x0506, d.seq);
    EXPECT_EQ(0, session.local_params_drawn_);
    EXPECT_STREQ(response.c_str(), session.remote_key_.c_str());
    session.SetRemoteAddress(&answer);

    // A hold description without keys was stored meanwhile; the same keys again
    // on the same far end change nothing.
    SdpMediaInfo hold = MakeMedia("10.0.0.5", 4000, 0, true, "", "o=- 1 2 IN IP4 10.0.0.5", 0);
    session.SetRemoteAddress(&hold);
    int completed = traced_count("SetDestination: completed.");
    session.SetDestination(answer);
    EXPECT_TRUE(traced("SetDestination: no change in destination."));
    EXPECT_EQ(completed, traced_count("SetDestination: completed."));
    EXPECT_EQ(0x01020304u, rtp()->GetDestination(session.GetRtpChannel()).ssrc);

    // A stopped RTP session starts again with the keys it has.
    session.CloseRtpSession();
    session.SetDestination(answer);
    d = rtp()->GetDestination(session.GetRtpChannel());
    EXPECT_TRUE(d.keyed);
    EXPECT_TRUE(answer.encrypted);
    EXPECT_EQ(0, std::memcmp(d.tek, peer.get_tek(), QD::RTPManager::kSrtpKeyLength));
    // Under the keys of one exchange the stream keeps the SSRC it announced (the
    // RTP manager goes on with its packet index), also at a new far address.
    EXPECT_EQ(0x01020304u, d.ssrc);
    EXPECT_EQ(0x0506, d.seq);
    SdpMediaInfo moved = MakeMedia("10.0.0.6", 4010, 0, true, response.c_str());
    session.SetDestination(moved);
    d = rtp()->GetDestination(session.GetRtpChannel());
    EXPECT_TRUE(d.keyed);
    EXPECT_EQ("10.0.0.6", ip_of(d.remote));
    EXPECT_EQ(0x01020304u, d.ssrc);

    // Clear media draws a new SSRC; a new exchange announces another one.
    SdpMediaInfo clear = MakeMedia("10.0.0.6", 4020, 0);
    session.SetDestination(clear);
    EXPECT_NE(0x01020304u, rtp()->GetDestination(session.GetRtpChannel()).ssrc);
}

TEST_F(MediaTest, EncryptedMediaWithoutKeysGoesClear) {
    const struct {
        const char* mikey;
    } rows[] = {{"not base64 at all!"}, {"QUJDREVGR0g="}, {""}};
    uint16_t port = 4000;
    MediaSession session(1);
    for (const auto& r : rows) {
        SdpMediaInfo media = MakeMedia("10.0.0.5", port += 2, 0, true, r.mikey);
        int warnings = traced_count("SetDestination: no keys - encryption turned off");
        session.SetDestination(media);
        EXPECT_FALSE(media.encrypted) << r.mikey;
        EXPECT_EQ(warnings + 1, traced_count("SetDestination: no keys - encryption turned off")) << r.mikey;
        QD::RtpDestination d = rtp()->GetDestination(session.GetRtpChannel());
        EXPECT_FALSE(d.keyed);
        EXPECT_FALSE(d.encrypted);
        EXPECT_EQ(0, d.seq);
    }
}

TEST_F(MediaTest, VerifyBySsrcFollowsTheOriginUser) {
    const struct {
        const char* origin;
        const char* user;
        bool verify;
    } rows[] = {
        {"o=1001-seKV 1 1 IN IP4 10.0.0.5", "1001-seKV", true},
        {"o=box-se-TOV 7 7 IN IP4 10.0.0.5", "box-se-TOV", true},
        {"o=TOV 1 1 IN IP4 10.0.0.5", "TOV", false},
        {"o=KV-SE 1 1 IN IP4 10.0.0.5", "KV-SE", false},
        {"o=a-se 1 1", "a-se", false},
        {"o=a-seKV", "a-seKV", true},
        {"", "", false},
        {"v=0 no origin", "", false},
    };
    MediaSession session(2);
    uint16_t port = 5000;
    for (const auto& r : rows) {
        SdpMediaInfo media = MakeMedia("10.0.0.9", port += 2, 0, false, "", r.origin);
        session.SetDestination(media);
        EXPECT_EQ(r.verify, rtp()->GetDestination(session.GetRtpChannel()).verify_by_ssrc) << r.origin;
        EXPECT_TRUE(traced(std::string("userAtOrigin: ") + r.user + "\n")) << r.origin;
    }
    EXPECT_TRUE(traced("other side supports verifyBySsrc schema"));
    EXPECT_TRUE(traced("other side doesn't support verifyBySsrc schema"));
}

// ------------------------------------------------------------------ comparisons

TEST_F(MediaTest, KeepAliveNeedsTheSameOriginAndMedia) {
    MediaSession session(1);
    SdpMediaInfo stored = MakeMedia("10.0.0.5", 4000, 0, false, "", "o=- 1 1 IN IP4 10.0.0.5");
    SdfCallObject* call = MakeCall(SdpText("o=- 1 1 IN IP4 10.0.0.5"));
    ASSERT_NE(nullptr, call);
    QD::String origin;
    ASSERT_TRUE(GetSdpOriginFromTransaction(0, call, origin));
    ASSERT_FALSE(origin.empty());

    SdpMediaInfo same = stored;
    SdpMediaInfo port = MakeMedia("10.0.0.5", 4002);
    SdpMediaInfo addr = MakeMedia("10.0.0.6", 4000);
    SdpMediaInfo enc = MakeMedia("10.0.0.5", 4000, 0, true);
    const struct {
        bool with_call;
        const char* stored_origin;
        bool has_remote;
        SdpMediaInfo* media;
        bool result;
        const char* why;
    } rows[] = {
        {true, "", true, &same, false, "this is first sdp origin"},
        {true, "o=other", true, &same, false, "sdp origin has changed"},
        {true, origin.c_str(), true, nullptr, false, "null new media addr"},
        {true, origin.c_str(), false, &same, false, "null original media addr"},
        {true, origin.c_str(), true, &port, false, "diff sin_port"},
        {true, origin.c_str(), true, &addr, false, "diff s_addr"},
        {true, origin.c_str(), true, &enc, false, "diff encryption"},
        {true, origin.c_str(), true, &same, true, nullptr},
        // Without a call object only the media count.
        {false, "", true, &same, true, nullptr},
        {false, "", true, &port, false, "diff sin_port"},
    };
    for (const auto& r : rows) {
        session.remote_sdp_origin_ = r.stored_origin;
        delete session.remote_media_;
        session.remote_media_ = r.has_remote ? new SdpMediaInfo(stored) : nullptr;
        int before = r.why ? traced_count(std::string("Not keep alive reInvite: ") + r.why) : 0;
        EXPECT_EQ(r.result, session.IsKeepAlive(r.with_call ? call : nullptr, r.media)) << (r.why ? r.why : "");
        if (r.why) {
            EXPECT_EQ(before + 1, traced_count(std::string("Not keep alive reInvite: ") + r.why));
        }
    }
    EXPECT_TRUE(traced("IsKeepAlive Got sdp origin: null(null)"));
    EXPECT_TRUE(traced("IsKeepAlive Got sdp origin: " + std::string(origin.c_str()) + "(o=other)"));
    sdf_ivk_uaFreeCallObject(call);

    // Same description: all of port, address, encryption, MIKEY text and payload.
    SdpMediaInfo a = MakeMedia("10.0.0.5", 4000, 0, true, "QUJD");
    SdpMediaInfo variants[] = {MakeMedia("10.0.0.5", 4002, 0, true, "QUJD"),
                               MakeMedia("10.0.0.6", 4000, 0, true, "QUJD"),
                               MakeMedia("10.0.0.5", 4000, 0, false, "QUJD"),
                               MakeMedia("10.0.0.5", 4000, 0, true, "QUJE"),
                               MakeMedia("10.0.0.5", 4000, 8, true, "QUJD")};
    SdpMediaInfo copy = a;
    copy.origin = "o=changed";
    copy.direction = 0;
    EXPECT_TRUE(session.IsSameMediaDescription(&a, &copy));
    for (const auto& v : variants)
        EXPECT_FALSE(session.IsSameMediaDescription(&a, &v));
    EXPECT_FALSE(session.IsSameMediaDescription(nullptr, &a));
    EXPECT_FALSE(session.IsSameMediaDescription(&a, nullptr));
    EXPECT_FALSE(session.IsSameMediaDescription(nullptr, nullptr));
}

// ------------------------------------------------------------------ transaction setters

TEST_F(MediaTest, TransactionSettersWriteTheLocalMedia) {
    MediaSession session(2);
    SdfCallObject* bare = nullptr;
    SipError err;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&bare, &err));
    int missing = traced_count("Unable to get message body from transaction. Session 2.");
    EXPECT_FALSE(session.SetLocalMediaPortInSrvTran(bare));
    EXPECT_FALSE(session.SetLocalMediaProtoInSrvTran(bare));
    EXPECT_FALSE(session.SetLocalMediaAddrInSrvTran(bare));
    EXPECT_FALSE(session.SetLocalMediaPortInClientTran(bare));
    EXPECT_FALSE(session.SetLocalMediaAddrInClientTran(nullptr));
    EXPECT_EQ(missing + 5, traced_count("Unable to get message body from transaction. Session 2."));
    sdf_ivk_uaFreeCallObject(bare);

    uint16_t port = session.GetLocalRtpPort();
    ASSERT_NE(0, port);
    std::string portText = std::to_string(port);
    SdfCallObject* call = MakeCall(SdpText("o=- 1 1 IN IP4 10.0.0.5", "10.0.0.5", 4000), true);
    ASSERT_NE(nullptr, call);
    EXPECT_TRUE(session.SetLocalMediaPortInSrvTran(call));
    EXPECT_TRUE(session.SetLocalMediaAddrInSrvTran(call));
    EXPECT_TRUE(session.SetLocalMediaProtoInSrvTran(call));
    SdpMediaInfo answer = AnswerMedia(call->uasTransaction);
    EXPECT_EQ(port, ntohs(answer.address.sin_port));
    EXPECT_EQ("10.1.2.3", ip_of(answer.address));
    EXPECT_FALSE(answer.encrypted);
    EXPECT_TRUE(traced("SetLocalMediaPortInSrvTran: " + portText));
    EXPECT_TRUE(traced("SetLocalMediaAddrInSrvTran: 10.1.2.3"));
    EXPECT_TRUE(traced("SetLocalMediaProtoInSrvTran: RTP/AVP"));

    // Encrypted media: the protocol and the port of the encrypted pair.
    session.media_encrypted_.store(true);
    EXPECT_TRUE(session.SetLocalMediaProtoInSrvTran(call));
    EXPECT_TRUE(AnswerMedia(call->uasTransaction).encrypted);
    EXPECT_TRUE(session.SetLocalMediaPortInClientTran(call));
    EXPECT_TRUE(session.SetLocalMediaAddrInClientTran(call));
    SdpMediaInfo offer = AnswerMedia(call->uacTransaction);
    EXPECT_EQ(port + QD::RTPManager::kEncryptedPortOffset, ntohs(offer.address.sin_port));
    EXPECT_EQ("10.1.2.3", ip_of(offer.address));
    EXPECT_TRUE(traced("SetLocalMediaPortInClientTran: " + std::to_string(port + 1000)));
    EXPECT_TRUE(traced("SetLocalMediaAddrInClientTran: 10.1.2.3"));
    sdf_ivk_uaFreeCallObject(call);
}

// ------------------------------------------------------------------ parties

TEST_F(MediaTest, DisplayNamesAndUserParts) {
    const struct {
        const char* display;
        const char* address;
        const char* name;
    } rows[] = {
        {"\"Bob\"", "2001@pbx", "Bob"},
        {"Bob Smith", "2001@pbx", "Bob Smith"},
        {"ext call: Alice", "2001@pbx", " Alice"},
        {"EXT CALL:Carol", "2001@pbx", "Carol"},
        {"E:Dave", "2001@pbx", "Dave"},
        {"\"e:Eve\"", "2001@pbx", "Eve"},
        {"anonymous", "2002@pbx", "2002"},
        {"\"Anonymous\"", "2003@pbx", "2003"},
        {"", "2004@pbx", "2004"},
        {nullptr, "2005@pbx", "2005"},
        {nullptr, "nouser", ""},
        {nullptr, nullptr, ""},
        {"\"", "2006@pbx", "2006"},
        {"\"\"", "2007@pbx", "2007"},
        {"Al%20Bo", "x@pbx", "Al Bo"},
        {nullptr, "J%C3%BCrgen@pbx", "J\xC3\xBCrgen"},
        {"Ann \"x\"", "1@pbx", "Ann "},
        // Escapes of a quoted string: the character escaped, with or without the
        // string's quotes.
        {"\"Ann \\\"x\\\"\"", "1@pbx", "Ann \"x\""},
        {"Ann \\\"x\\\"", "1@pbx", "Ann \"x\""},
        {"\"C:\\\\Desk\"", "1@pbx", "C:\\Desk"},
        {"\"e:Ann \\\"x\\\"\"", "1@pbx", "Ann \"x\""},
    };
    for (const auto& r : rows) {
        SdfNameInfo info{const_cast<char*>(r.display), const_cast<char*>(r.address), 0, nullptr, nullptr};
        QD::String out("stale");
        GetPartyName(out, &info, true);
        EXPECT_STREQ(r.name, out.c_str()) << (r.display ? r.display : "null");
    }
    QD::String out;
    GetPartyName(out, nullptr, true);
    EXPECT_TRUE(out.empty());
    SdfNameInfo raw{const_cast<char*>("Al%20Bo"), const_cast<char*>("x@y"), 0, nullptr, nullptr};
    GetPartyName(out, &raw, false);
    EXPECT_STREQ("Al%20Bo", out.c_str());

    // Bounded: 511 bytes at most, however long the text.
    std::string longName(600, 'n');
    ExtractDisplayName(out, longName.c_str());
    EXPECT_EQ(511u, out.length());
    ExtractDisplayName(out, ("\"" + longName + "\"").c_str());
    EXPECT_EQ(510u, out.length());
    std::string longUser(600, 'u');
    ExtractUserPart(out, (longUser + "@h").c_str());
    EXPECT_EQ(511u, out.length());
    ExtractDisplayName(out, nullptr);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(kNoExternalCallMarker, FindExternalCallMarker(nullptr));
    EXPECT_EQ(kNoExternalCallMarker, FindExternalCallMarker("Bob"));
    EXPECT_EQ(2u, FindExternalCallMarker("E:x"));
    EXPECT_EQ(9u, FindExternalCallMarker("Ext Call:x"));
}

TEST_F(MediaTest, RemoteAndLocalParties) {
    MediaSession session(1);
    const struct {
        const char* display;
        const char* address;
        uint16_t port;
        const char* name;
        const char* number;
    } rows[] = {
        {"\"Bob\"", "2001@10.0.0.5", 0, "Bob", "2001@10.0.0.5"},
        {nullptr, "2002@10.0.0.5", 5060, "2002", "2002@10.0.0.5:5060"},
        {nullptr, "10.0.0.5", 0, "10.0.0.5", "10.0.0.5"},
        {"Anonymous", "anonymous@anonymous.invalid", 0, "anonymous", "anonymous@anonymous.invalid"},
        {nullptr, "3001@pbx", 0, "Carol Book", "3001@pbx"},
        {nullptr, "a%40b@pbx", 5062, "a@b", "a@b@pbx:5062"},
    };
    media_services.book["3001@pbx"] = "Carol Book";
    for (const auto& r : rows) {
        SdfNameInfo info{const_cast<char*>(r.display), const_cast<char*>(r.address), r.port, nullptr, nullptr};
        session.SetRemoteParty(&info);
        number_entry remote = session.GetRemoteParty();
        EXPECT_STREQ(r.name, remote.name.c_str()) << r.address;
        EXPECT_STREQ(r.number, remote.GetNumber().c_str()) << r.address;
        EXPECT_TRUE(traced(std::string("Remote Party set. Name: ") + r.name + ", Number: " + r.number));
    }
    session.SetRemoteParty(nullptr);
    EXPECT_STREQ("a@b", session.GetRemoteParty().name.c_str());

    // Without an outbound proxy the whole address is the local number.
    SdfNameInfo local{const_cast<char*>("\"Desk\""), const_cast<char*>("1001@10.1.2.3"), 5060, nullptr, nullptr};
    session.SetLocalParty(&local);
    number_entry own = session.GetLocalParty();
    EXPECT_STREQ("Desk", own.name.c_str());
    EXPECT_STREQ("1001@10.1.2.3", own.GetNumber().c_str());
    EXPECT_TRUE(traced("Local Party set. Name: Desk, Number: 1001@10.1.2.3"));
    session.SetLocalParty(nullptr);
}

TEST_F(MediaTest, LocalNumberBehindAnOutboundProxyIsTheUserPart) {
    {
        sip_config_WA sip;
        sip->current_proxy_addr = "px.example";
        sip->current_proxy_port = 5090;
    }
    siptest::TestHost host;
    host.local_ip = "10.1.2.3";
    SipNetworkHost* previous = SetSipNetworkHost(&host);
    host.profiles.reset(new QDProfileManager);
    ASSERT_STREQ("px.example", host.profiles->GetOutboundProxyAddress(0).c_str());
    {
        MediaSession session(1);
        SdfNameInfo local{const_cast<char*>("Desk"), const_cast<char*>("1001@10.1.2.3"), 5060, nullptr, nullptr};
        session.SetLocalParty(&local);
        EXPECT_STREQ("1001", session.GetLocalParty().GetNumber().c_str());
        EXPECT_TRUE(traced("Local Party set. Name: Desk, Number: 1001\n"));
    }
    SetSipNetworkHost(previous);
    host.profiles.reset();
}

// ------------------------------------------------------------------ line status

TEST_F(MediaTest, LineStatusCodeOfEveryState) {
    MediaSession session(1);
    MediaSession monitor(2);
    const struct {
        int state;
        int code;
    } plain[] = {
        {S_State_Uninitialized, 0}, {S_State_Idle, 0},           {S_State_Idle_Reserved, 0},
        {S_State_Error, 15},        {S_State_Dialing, 2},        {S_State_Trying, 1},
        {S_State_Ringing, 9},       {S_State_Early_Media, 8},    {S_State_In_Call, 3},
        {S_State_On_Hold, 11},      {S_State_Trans_To_On_Hold, 3}, {S_State_Trans_To_Off_Hold, 11},
        {S_State_Far_End_Hold, 3},  {S_State_Conference_Hold, 11}, {S_State_Encrypt_Trans, 3},
        {S_State_Call_End, 4},      {42, 15},
    };
    for (const auto& r : plain) {
        session.SetState(r.state);
        EXPECT_EQ(r.code, session.GetLineStatusCode()) << r.state;
    }
    session.SetState(S_State_Trying);
    session.ringing_reported_ = 1;
    EXPECT_EQ(10, session.GetLineStatusCode());

    // Transferred line on hold.
    media_services.transferred_line = 1;
    for (int state : {S_State_On_Hold, S_State_Trans_To_Off_Hold}) {
        session.SetState(state);
        EXPECT_EQ(12, session.GetLineStatusCode());
    }
    session.SetState(S_State_Conference_Hold);
    EXPECT_EQ(11, session.GetLineStatusCode());
    media_services.transferred_line = 0;

    // Call end by the last failure code.
    session.SetState(S_State_Call_End);
    const struct {
        int failure, code;
    } ends[] = {{0, 4}, {1, 5}, {2, 6}, {3, 6}, {13, 6}, {8, 7}, {5, 15}, {12, 15}};
    for (const auto& e : ends) {
        session.last_failure_code_ = e.failure;
        EXPECT_EQ(e.code, session.GetLineStatusCode()) << e.failure;
    }

    // Conference: 13, unless a silently monitored call is linked to this line.
    set_conference(1, true);
    media_services.conf_lines = 2;
    monitor.SetPeerSession(&session);
    monitor.SetConfLegFlag(false);
    const struct {
        QDSession* linked;
        QDSession* peer;
        bool ui;
        int lines;
        int code;
    } conf[] = {
        {nullptr, &session, false, 2, 13}, {&monitor, &session, false, 2, 3}, {&monitor, &monitor, false, 2, 13},
        {&monitor, &session, true, 2, 13}, {&monitor, &session, false, 3, 13},
    };
    for (int state : {S_State_In_Call, S_State_Trans_To_On_Hold, S_State_Far_End_Hold, S_State_Encrypt_Trans}) {
        session.SetState(state);
        for (const auto& c : conf) {
            media_services.linked = c.linked;
            monitor.SetPeerSession(c.peer);
            monitor.SetConfLegFlag(c.ui);
            media_services.conf_lines = c.lines;
            EXPECT_EQ(c.code, session.GetLineStatusCode()) << state << " " << c.lines;
        }
    }
    media_services.linked = nullptr;
    set_conference(1, false);

    // A page: 14, or 4 once ended.
    session.hook_line_status_ = QDSession::HOOK_LINE_PAGE;
    session.SetState(S_State_In_Call);
    EXPECT_EQ(14, session.GetLineStatusCode());
    session.SetState(S_State_Call_End);
    EXPECT_EQ(4, session.GetLineStatusCode());
}

// ------------------------------------------------------------------ ACK

TEST_F(MediaTest, AckConnectsARingingCall) {
    for (bool withSdp : {true, false}) {
        MediaSession session(1);
        SdfNameInfo caller{const_cast<char*>("\"Bob\""), const_cast<char*>("2001@10.0.0.5"), 0, nullptr, nullptr};
        session.SetRemoteParty(&caller);
        session.SetActive(1);
        session.SetState(S_State_Ringing);
        ui.clear();
        ut.clear();
        SdpMediaInfo media = MakeMedia("10.0.0.5", 4000);
        session.NotifyCallAcknowledged(nullptr, withSdp ? &media : nullptr);
        EXPECT_EQ(S_State_In_Call, session.GetState());
        EXPECT_TRUE(session.IsTalkTimeRunning());
        EXPECT_NE(0, session.GetConnectTime().tv_sec);
        EXPECT_EQ(1, ui.count(QD_Tel_Connected_Ev_Type));
        EXPECT_EQ(number_entry::RECEIVED, session.call_log_kind_);
        ASSERT_FALSE(media_services.received_log.empty());
        EXPECT_EQ("2001@10.0.0.5", media_services.received_log.back());
        EXPECT_EQ(1234, session.call_log_time_.tv_sec);
        EXPECT_EQ(QDbaseSession::MEDIA_SENDING | QDbaseSession::MEDIA_RECEIVING, session.GetMediaFlags());
        if (withSdp) {
            EXPECT_TRUE(ut.has("5:1:" + std::string(media.dump().c_str())));
            EXPECT_EQ((std::vector<std::pair<bool, bool>>{{false, false}}), session.encrypted_reports);
            EXPECT_TRUE(rtp()->GetDestination(session.GetRtpChannel()).set);
            EXPECT_EQ(0, session.GetPayloadType());
        } else {
            EXPECT_TRUE(ut.has("5:1:"));
            EXPECT_TRUE(session.encrypted_reports.empty());
        }
        session.SetActive(0);
    }

    // A conference line connects without the connected event; a second ACK only
    // refreshes the media.
    MediaSession session(2);
    set_conference(2, true);
    session.SetState(S_State_Ringing);
    ui.clear();
    session.NotifyCallAcknowledged(nullptr, nullptr);
    EXPECT_EQ(0, ui.count(QD_Tel_Connected_Ev_Type));
    EXPECT_EQ(S_State_In_Call, session.GetState());
    size_t logged = media_services.received_log.size();
    ut.clear();
    session.NotifyCallAcknowledged(nullptr, nullptr);
    EXPECT_EQ(logged, media_services.received_log.size());
    EXPECT_TRUE(ut.seen().empty());
    // Not active: no media; in conference hold media starts anyway.
    EXPECT_EQ(0, session.GetMediaFlags());
    session.SetState(S_State_Conference_Hold);
    session.NotifyCallAcknowledged(nullptr, nullptr);
    EXPECT_TRUE(session.GetMediaFlags() & QDbaseSession::MEDIA_SENDING);
    set_conference(2, false);
}

TEST_F(MediaTest, AckWhoseEncryptionFailedFollowsThePolicy) {
    const struct {
        int mode;
        bool active;
        int failures;
        int byes;
        int requests;
    } rows[] = {
        // Always or never: the call ends with one BYE.
        {2, true, 1, 0, 0},
        {2, false, 1, 1, 0},
        {3, true, 1, 0, 0},
        {3, false, 1, 1, 0},
        // Normally on or off: ask for clear media.
        {0, true, 0, 0, 1},
        {1, false, 0, 0, 1},
    };
    for (const auto& r : rows) {
        {
            sip_config_WA sip;
            sip->encryption_mode = r.mode;
        }
        MediaServices fresh;
        QDSessionServices::install(&fresh);
        MediaSession session(1);
        session.fail_encryption = true;
        if (r.active)
            session.SetActive(1);
        session.SetState(S_State_Ringing);
        SdpMediaInfo media = MakeMedia("10.0.0.5", 4000);
        session.NotifyCallAcknowledged(nullptr, &media);
        EXPECT_EQ(0, session.encryption_change_failed_);
        EXPECT_EQ(size_t(r.failures), session.failures.size()) << r.mode << r.active;
        if (r.failures) {
            EXPECT_EQ(12, session.failures[0]);
            EXPECT_EQ(nullptr, session.failure_calls[0]);
            // Media does not start for a call that ends.
            EXPECT_EQ(0, session.GetMediaFlags());
        }
        EXPECT_EQ(r.byes, int(std::count(fresh.sent.begin(), fresh.sent.end(), "BYE"))) << r.mode << r.active;
        EXPECT_EQ(size_t(r.requests), session.encrypt_requests.size());
        if (r.requests) {
            EXPECT_FALSE(session.encrypt_requests[0]);
        }
        session.SetActive(0);
        QDSessionServices::install(&media_services);
    }
}

// ------------------------------------------------------------------ small operations

TEST_F(MediaTest, StatisticsPayloadCallObjectAndRtpCallbacks) {
    MediaSession session(1);
    std::vector<RtpInfo> records;
    EXPECT_FALSE(session.GetRtpStatistics(records));
    EXPECT_EQ(-1, session.GetPayloadType());
    SdpMediaInfo media = MakeMedia("10.0.0.5", 4000, 18);
    session.SetDestination(media);
    session.SetRemoteAddress(&media);
    EXPECT_TRUE(session.GetRtpStatistics(records));
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(1, records[0].line_);
    EXPECT_EQ("10.0.0.5", ip_of(records[0].remote_addr_));
    EXPECT_EQ(18, session.GetPayloadType());
    session.CloseRtpSession();
    EXPECT_FALSE(session.GetRtpStatistics(records));
    EXPECT_EQ(1u, records.size());
    EXPECT_EQ(-1, session.GetPayloadType());

    // Only the auxiliary call counts as the same call object.
    SdfCallObject* call = MakeCall("");
    SdfCallObject* other = MakeCall("");
    ASSERT_TRUE(call && other);
    SipError err;
    ASSERT_TRUE(sdf_ivk_uaSetCallIdInCallObjectKey(other->commonInfo->key, "other@x", &err));
    ASSERT_TRUE(sdf_ivk_uaSetCallIdInCallObjectKey(call->commonInfo->key, "aux@x", &err));
    ASSERT_TRUE(session.SetCallObject(call));
    EXPECT_FALSE(session.IsSameCallObject(call));
    SdfCallObjectKey* key = nullptr;
    ASSERT_TRUE(sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &key, &err));
    session.SetAuxCallObjectKey(key);
    EXPECT_TRUE(session.IsSameCallObject(call));
    EXPECT_FALSE(session.IsSameCallObject(other));
    EXPECT_FALSE(session.IsSameCallObject(nullptr));
    session.Release();
    sdf_ivk_uaFreeCallObject(call);
    sdf_ivk_uaFreeCallObject(other);

    ut.clear();
    session.NotifyDtmf('5');
    session.NotifyDtmf('#');
    EXPECT_TRUE(traced("DTMF notification: 5"));
    EXPECT_TRUE(ut.has("26:DTMF:5"));
    EXPECT_TRUE(ut.has("26:DTMF:#"));
    ut.connected = false;
    session.NotifyDtmf('7');
    EXPECT_FALSE(ut.has("26:DTMF:7"));
    session.NotifySilence();
    EXPECT_TRUE(traced("Internal silence notification is not implemented."));
}

// The RTP monitor reads statistics from other threads while the dispatch thread
// sets and stops destinations; run under the tsan preset.
TEST_F(MediaTest, StatisticsReadersDuringDestinationChanges) {
    MediaSession session(1);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            std::vector<RtpInfo> records;
            if (session.GetRtpStatistics(records)) {
                EXPECT_EQ(1u, records.size());
            }
            int payload = session.GetPayloadType();
            EXPECT_TRUE(payload == -1 || payload == 0 || payload == 8);
            ++reads;
        }
    });
    for (int i = 0; i < 200; ++i) {
        SdpMediaInfo media = MakeMedia("10.0.0.5", uint16_t(4000 + 2 * (i % 50)), i % 2 ? 8 : 0);
        session.SetDestination(media);
        session.SetRemoteAddress(&media);
        if (i % 3 == 0)
            session.CloseRtpSession();
    }
    while (reads.load() < 10)
        std::this_thread::yield();
    stop = true;
    reader.join();
}

} // namespace
