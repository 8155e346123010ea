// test-labels: unit
// Mid-call SIP of a session: far-end re-INVITEs (keep-alives, hold in each
// direction, retrieve, encryption refused by the policy or the conference, MIKEY
// in the answer, a new display name), the 2xx to the session's own re-INVITEs
// (hold, transfer hold, retrieve, encryption change), the far end's BYE and the
// transaction time-out.
#include "session_media_fixture.h"

#include "core/qd_button.h"
#include "core/qd_hook_state.h"
#include "rtp/mikey_sa.h"

#include <algorithm>

namespace {

using namespace sessiontest;

constexpr const char* kOrigin = "o=- 1 1 IN IP4 10.0.0.5";

// Hook and key events a session is handed.
class HookSession : public MediaSession {
public:
    explicit HookSession(signed char line) : MediaSession(line) {}
    void NotifyHookEvent(HookEvent* event) override { hooks.emplace_back(event->GetType(), event->GetState()); }
    std::vector<std::pair<int, int>> hooks;
};

class FixedHookState : public QD::HookStateProvider {
public:
    int currentHookState() override { return 1; }
};

class ReInviteTest : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        sip_config_WA sip;
        sip->encryption_mode = QDSession::ENCRYPT_NORMALLY_ON;
    }

    // An active line-1 call talking to 10.0.0.5:4000 (clear, sendrecv) whose stored
    // origin is that of the first SDP.
    void Connect(MediaSession& session, bool encrypted = false) {
        session.SetActive(1);
        session.SetState(S_State_In_Call);
        SdpMediaInfo media = MakeMedia("10.0.0.5", 4000, 0, encrypted, "", StoredOrigin().c_str());
        SdpMediaInfo stored = media;
        session.SetDestination(media);
        session.SetRemoteAddress(&stored);
        session.media_encrypted_.store(encrypted);
        session.remote_sdp_origin_ = StoredOrigin().c_str();
        session.StartMedia();
        media_services.sent.clear();
    }
    // The origin text as the SIP layer reads it from an SDP with kOrigin.
    std::string StoredOrigin() {
        if (stored_origin.empty()) {
            SdfCallObject* call = MakeCall(SdpText(kOrigin));
            QD::String origin;
            GetSdpOriginFromTransaction(0, call, origin);
            stored_origin = origin.c_str();
            sdf_ivk_uaFreeCallObject(call);
        }
        return stored_origin;
    }
    // The media description of an SDP as the SIP layer reads it from the call.
    static SdpMediaInfo MediaOf(SdfCallObject* call) {
        SdpMediaInfo media;
        SipMsgBody* body = nullptr;
        if (GetMessageBodyFromCurrentMessage(call->uasTransaction, SipSdpBody, &body) && body)
            FillSdpMediaInfoFromMsgBody(&media, body, 0);
        return media;
    }
    std::vector<std::string> sent() { return media_services.sent; }

    std::string stored_origin;
};

constexpr uint8_t kBoth = QDbaseSession::MEDIA_SENDING | QDbaseSession::MEDIA_RECEIVING;

// ------------------------------------------------------------------ far-end re-INVITE

TEST_F(ReInviteTest, ReInviteTable) {
    const struct {
        const char* name;
        std::string origin;
        const char* ip;
        uint16_t port;
        const char* direction;
        const char* answer;
        int state;
        uint8_t flags;
        bool rtp_running;
        const char* line;
    } rows[] = {
        {"keep-alive", kOrigin, "10.0.0.5", 4000, "", "200", S_State_In_Call, kBoth, true, "Ignoring keep alive packet."},
        {"sendonly", "o=- 1 2 IN IP4 10.0.0.5", "10.0.0.5", 4000, "sendonly", "200 hold", S_State_Far_End_Hold,
         QDbaseSession::MEDIA_RECEIVING, true, "Far end put us on-hold. Session 1."},
        {"recvonly", "o=- 1 2 IN IP4 10.0.0.5", "10.0.0.5", 4000, "recvonly", "200 hold", S_State_Far_End_Hold,
         QDbaseSession::MEDIA_SENDING, true, "Far end put us on-hold. Session 1."},
        {"inactive", "o=- 1 2 IN IP4 10.0.0.5", "10.0.0.5", 4000, "inactive", "200 hold", S_State_Far_End_Hold, 0,
         false, "Far end put us on-hold. Session 1."},
        {"zero address", "o=- 1 2 IN IP4 10.0.0.5", "0.0.0.0", 4000, "", "200 hold", S_State_Far_End_Hold, 0, false,
         "Far end put us on-hold. Session 1."},
        {"port 0", "o=- 1 2 IN IP4 10.0.0.5", "10.0.0.5", 0, "", "200 hold", S_State_Far_End_Hold, kBoth, true,
         "Far end put us on-hold. Session 1."},
        {"new address", "o=- 1 2 IN IP4 10.0.0.5", "10.0.0.6", 4002, "", "200", S_State_In_Call, kBoth, true,
         "Audio source changed (possible far end off-hold). Session 1."},
    };
    for (const auto& r : rows) {
        MediaSession session(1);
        Connect(session);
        ut.clear();
        int destinations = traced_count("SetDestination: ");
        SdfCallObject* call = MakeCall(SdpText(r.origin, r.ip, r.port, "RTP/AVP", r.direction));
        SdpMediaInfo media = MediaOf(call);
        session.NotifyReInvite(call, &media);
        EXPECT_EQ(std::vector<std::string>{r.answer}, sent()) << r.name;
        EXPECT_EQ(r.state, session.GetState()) << r.name;
        EXPECT_EQ(r.flags, session.GetMediaFlags()) << r.name;
        EXPECT_EQ(!r.rtp_running, bool(session.rtp_stopped_)) << r.name;
        EXPECT_TRUE(traced(r.line)) << r.name;
        EXPECT_TRUE(traced("NotifyReInvite: Session 1; State: S_State_In_Call")) << r.name;
        // The answer carries the local media.
        SdpMediaInfo answer = AnswerMedia(call->uasTransaction);
        EXPECT_EQ(session.GetLocalRtpPort(), ntohs(answer.address.sin_port)) << r.name;
        if (std::string(r.name) == "keep-alive") {
            EXPECT_EQ(destinations, traced_count("SetDestination: "));
            EXPECT_TRUE(ut.seen().empty());
            EXPECT_TRUE(session.encrypted_reports.empty());
        } else {
            // The description is stored and its origin kept.
            EXPECT_EQ(r.port, session.remote_media_ ? ntohs(session.remote_media_->address.sin_port) : -1) << r.name;
            EXPECT_STRNE(StoredOrigin().c_str(), session.remote_sdp_origin_.c_str()) << r.name;
        }
        if (r.state == S_State_Far_End_Hold) {
            EXPECT_TRUE(ut.has("19:ON_HOLD:1")) << r.name;
            EXPECT_TRUE(ut.has(std::string("81:") + r.ip + ":" + std::to_string(r.port))) << r.name;
            EXPECT_TRUE(session.encrypted_reports.empty()) << r.name;
        }
        if (std::string(r.name) == "new address") {
            EXPECT_EQ((std::vector<std::pair<bool, bool>>{{false, true}}), session.encrypted_reports);
            EXPECT_EQ("10.0.0.6", std::string(inet_ntoa(
                                      QD::RTPManager::instance()->GetDestination(session.GetRtpChannel()).remote.sin_addr)));
        }
        sdf_ivk_uaFreeCallObject(call);
        session.SetActive(0);
    }
}

TEST_F(ReInviteTest, FarEndHoldAndRetrieve) {
    MediaSession session(1);
    Connect(session);
    SdfCallObject* hold = MakeCall(SdpText("o=- 1 2 IN IP4 10.0.0.5", "10.0.0.5", 4000, "RTP/AVP", "inactive"));
    SdpMediaInfo held = MediaOf(hold);
    session.NotifyReInvite(hold, &held);
    ASSERT_EQ(S_State_Far_End_Hold, session.GetState());
    EXPECT_EQ(0, session.GetMediaFlags());

    // Retrieve on the same address and port: the media runs again.
    ut.clear();
    media_services.sent.clear();
    SdfCallObject* retrieve = MakeCall(SdpText("o=- 1 3 IN IP4 10.0.0.5", "10.0.0.5", 4000));
    SdpMediaInfo back = MediaOf(retrieve);
    session.NotifyReInvite(retrieve, &back);
    EXPECT_EQ(S_State_In_Call, session.GetState());
    EXPECT_EQ(std::vector<std::string>{"200"}, sent());
    EXPECT_TRUE(ut.has("19:OFF_HOLD:1"));
    EXPECT_EQ(kBoth, session.GetMediaFlags());
    EXPECT_FALSE(session.rtp_stopped_);
    EXPECT_TRUE(QD::RTPManager::instance()->GetDestination(session.GetRtpChannel()).set);
    EXPECT_EQ((std::vector<std::pair<bool, bool>>{{false, true}}), session.encrypted_reports);
    sdf_ivk_uaFreeCallObject(hold);
    sdf_ivk_uaFreeCallObject(retrieve);

    // A held line that is not active stays silent after the retrieve.
    MediaSession second(2);
    second.SetState(S_State_Far_End_Hold);
    SdfCallObject* call = MakeCall(SdpText("o=- 5 5 IN IP4 10.0.0.8", "10.0.0.8", 4100));
    SdpMediaInfo media = MediaOf(call);
    second.NotifyReInvite(call, &media);
    EXPECT_EQ(S_State_In_Call, second.GetState());
    EXPECT_EQ(0, second.GetMediaFlags());
    sdf_ivk_uaFreeCallObject(call);
    session.SetActive(0);
}

TEST_F(ReInviteTest, EncryptionRefusedByPolicyOrConference) {
    const struct {
        int mode;
        bool conference, conference_encrypted, call_encrypted, offer_encrypted;
        bool refused;
    } rows[] = {
        {2, false, false, false, false, true},  // always on, clear offer
        {3, false, false, true, true, true},    // never on, encrypted offer
        {0, true, false, false, true, true},    // conference clear, offer encrypted
        {0, true, true, true, false, true},     // conference encrypted, offer clear
        {0, false, false, false, false, false}, // normally on, clear offer
        {0, true, false, false, false, false},  // conference clear, offer clear
    };
    for (const auto& r : rows) {
        {
            sip_config_WA sip;
            sip->encryption_mode = r.mode;
        }
        MediaSession session(1);
        Connect(session, r.call_encrypted);
        set_conference(1, r.conference);
        media_services.conference_encrypted = r.conference_encrypted;
        int warnings = traced_count("NotifyReInvite: remote party tried to change conference encryption.");
        SdfCallObject* call = MakeCall(SdpText("o=- 1 2 IN IP4 10.0.0.5", "10.0.0.6", 4002,
                                               r.offer_encrypted ? "RTP/SAVP" : "RTP/AVP"));
        SdpMediaInfo media = MediaOf(call);
        ASSERT_EQ(r.offer_encrypted, media.encrypted);
        session.NotifyReInvite(call, &media);
        if (r.refused) {
            EXPECT_EQ(std::vector<std::string>{"606 INVITE"}, sent()) << r.mode << r.conference;
            EXPECT_EQ(warnings + 1,
                      traced_count("NotifyReInvite: remote party tried to change conference encryption."));
            EXPECT_EQ(S_State_In_Call, session.GetState());
            // The call's audio goes on towards the old destination.
            EXPECT_EQ(kBoth, session.GetMediaFlags());
            EXPECT_EQ(4000, ntohs(QD::RTPManager::instance()->GetDestination(session.GetRtpChannel()).remote.sin_port));
            EXPECT_TRUE(session.encrypted_reports.empty());
        } else {
            EXPECT_EQ(std::vector<std::string>{"200"}, sent()) << r.mode << r.conference;
        }
        set_conference(1, false);
        sdf_ivk_uaFreeCallObject(call);
        session.SetActive(0);
    }
}

TEST_F(ReInviteTest, MikeyInTheAnswer) {
    // Without SDP on an encrypted call: a new MIKEY offer in the 200.
    {
        MediaSession session(1);
        Connect(session, true);
        SdfCallObject* call = MakeCall("");
        session.NotifyReInvite(call, nullptr);
        EXPECT_EQ(std::vector<std::string>{"200"}, sent());
        EXPECT_EQ(1, session.mikey_requests);
        EXPECT_STREQ("UkVRVUVTVA==", AnswerMedia(call->uasTransaction).mikey.c_str());
        EXPECT_TRUE(traced("Audio source changed (possible far end off-hold). Session 1."));
        sdf_ivk_uaFreeCallObject(call);
        session.SetActive(0);
    }
    // Without SDP on a clear call: no MIKEY.
    {
        MediaSession session(1);
        Connect(session, false);
        SdfCallObject* call = MakeCall("");
        session.NotifyReInvite(call, nullptr);
        EXPECT_EQ(std::vector<std::string>{"200"}, sent());
        EXPECT_EQ(0, session.mikey_requests);
        sdf_ivk_uaFreeCallObject(call);
        session.SetActive(0);
    }
    // An encrypted offer with a MIKEY request: the association answers in the 200.
    {
        MediaSession session(1);
        Connect(session, false);
        MIKEY_SA peer;
        peer.set_local_nai("2001@10.0.0.5");
        QD::String request;
        ASSERT_EQ(0, peer.create_request(0x11111111, 0, request));
        SdfCallObject* call = MakeCall(SdpText("o=- 1 2 IN IP4 10.0.0.5", "10.0.0.6", 4002, "RTP/SAVP"));
        SdpMediaInfo media = MediaOf(call);
        media.mikey = request;
        session.NotifyReInvite(call, &media);
        EXPECT_EQ(std::vector<std::string>{"200"}, sent());
        EXPECT_EQ(1, session.mikey_responses);
        EXPECT_STREQ("UkVTUE9OU0U=", AnswerMedia(call->uasTransaction).mikey.c_str());
        EXPECT_TRUE(QD::RTPManager::instance()->GetDestination(session.GetRtpChannel()).keyed);
        EXPECT_EQ((std::vector<std::pair<bool, bool>>{{true, true}}), session.encrypted_reports);
        sdf_ivk_uaFreeCallObject(call);
        session.SetActive(0);
    }
    // Encrypted keep-alive: the local MIKEY text again, or 488 without one.
    for (bool saved : {true, false}) {
        MediaSession session(1);
        Connect(session, true);
        session.local_mikey_ = saved ? "U0FWRUQ=" : "";
        SdfCallObject* call = MakeCall(SdpText(kOrigin, "10.0.0.5", 4000, "RTP/SAVP"));
        SdpMediaInfo media = MediaOf(call);
        session.NotifyReInvite(call, &media);
        EXPECT_TRUE(traced("Ignoring keep alive packet."));
        if (saved) {
            EXPECT_EQ(std::vector<std::string>{"200"}, sent());
            EXPECT_STREQ("U0FWRUQ=", AnswerMedia(call->uasTransaction).mikey.c_str());
        } else {
            EXPECT_EQ(std::vector<std::string>{"488 INVITE"}, sent());
            EXPECT_TRUE(traced("Can't response keep alive reInvite, saved miKey is empty"));
        }
        EXPECT_EQ(S_State_In_Call, session.GetState());
        sdf_ivk_uaFreeCallObject(call);
        session.SetActive(0);
    }
}

TEST_F(ReInviteTest, AssertedIdentityRenamesTheFarEnd) {
    MediaSession session(1);
    Connect(session);
    SdfCallObject* call = MakeCall(SdpText("o=- 1 2 IN IP4 10.0.0.5", "10.0.0.5", 4000));
    SipError err;
    ASSERT_TRUE(sdf_ivk_uaSetNameInfo(call->commonInfo->key->from, "Alice", "2001@127.0.0.1", 0, "sip", &err));
    ASSERT_TRUE(sdf_ivk_uaSetNameInfo(call->commonInfo->key->to, nullptr, "1001@10.1.2.3", 0, "sip", &err));
    media_services.headers["P-Asserted-Identity"] = "  \"Bob\" <sip:2001@127.0.0.1>  ";
    SdpMediaInfo media = MediaOf(call);
    session.NotifyReInvite(call, &media);
    EXPECT_TRUE(traced("Received new display name:\"Bob\" <sip:2001@127.0.0.1>\n"));
    number_entry remote = session.GetRemoteParty();
    EXPECT_STREQ("Bob", remote.name.c_str());
    EXPECT_STREQ("2001@127.0.0.1", remote.GetNumber().c_str());
    EXPECT_EQ(std::vector<std::string>{"200"}, sent());

    // On a call this phone placed the far end is the To party.
    call->commonInfo->key->caller = true;
    media_services.headers["P-Asserted-Identity"] = "\"Carol\" <sip:3001@127.0.0.1>";
    media_services.sent.clear();
    SdfCallObject* again = MakeCall(SdpText("o=- 1 3 IN IP4 10.0.0.5", "10.0.0.5", 4000));
    std::swap(again->commonInfo, call->commonInfo);
    media = MediaOf(again);
    session.NotifyReInvite(again, &media);
    EXPECT_STREQ("Carol", session.GetRemoteParty().name.c_str());
    EXPECT_STREQ("1001@10.1.2.3", session.GetRemoteParty().GetNumber().c_str());
    std::swap(again->commonInfo, call->commonInfo);

    // A party that cannot be read is logged and the answer still goes out.
    SdfNameInfo* from = call->commonInfo->key->from;
    call->commonInfo->key->from = nullptr;
    call->commonInfo->key->caller = false;
    media_services.sent.clear();
    SdfCallObject* third = MakeCall(SdpText("o=- 1 4 IN IP4 10.0.0.5", "10.0.0.5", 4000));
    std::swap(third->commonInfo, call->commonInfo);
    media = MediaOf(third);
    session.NotifyReInvite(third, &media);
    EXPECT_TRUE(traced("Error while processing P-Asserted-Identity: Couldn't GetFromInfoFromCallObject"));
    EXPECT_EQ(std::vector<std::string>{"200"}, sent());
    std::swap(third->commonInfo, call->commonInfo);
    call->commonInfo->key->from = from;

    // An empty header changes nothing.
    media_services.headers["P-Asserted-Identity"] = "   ";
    media_services.sent.clear();
    SdfCallObject* fourth = MakeCall(SdpText("o=- 1 5 IN IP4 10.0.0.5", "10.0.0.5", 4000));
    media = MediaOf(fourth);
    int names = traced_count("Received new display name:");
    session.NotifyReInvite(fourth, &media);
    EXPECT_EQ(names, traced_count("Received new display name:"));
    EXPECT_EQ(std::vector<std::string>{"200"}, sent());
    for (SdfCallObject* c : {call, again, third, fourth})
        sdf_ivk_uaFreeCallObject(c);
    session.SetActive(0);
}

// ------------------------------------------------------------------ own re-INVITE answered

TEST_F(ReInviteTest, OwnHoldAccepted) {
    FixedHookState hookState;
    QD::HookStateProvider* previousHook = QD::SetHookStateProvider(&hookState);
    const struct {
        int transferred;
        bool consult_held;
        bool consult_started;
    } rows[] = {{0, false, false}, {1, false, true}, {1, true, false}, {2, false, false}};
    for (const auto& r : rows) {
        MediaSession session(1);
        HookSession consult(2);
        media_services.sessions[2] = &consult;
        media_services.transferred_line = r.transferred;
        media_services.consult_line = 2;
        media_services.held_lines.clear();
        if (r.consult_held)
            media_services.held_lines.insert(2);
        media_services.toggled_holds.clear();
        session.SetState(S_State_Trans_To_On_Hold);
        ui.clear();
        SdfCallObject* call = MakeCall("");
        session.NotifyReInviteAccepted(call, nullptr);
        EXPECT_EQ(std::vector<std::string>{"ACK"}, sent());
        EXPECT_EQ(std::vector<int>{1}, media_services.toggled_holds);
        EXPECT_EQ(1, session.holds_completed);
        EXPECT_TRUE(traced("encrypted: 0"));
        EXPECT_EQ(r.consult_started, consult.IsActive()) << r.transferred << r.consult_held;
        if (r.consult_started) {
            EXPECT_EQ((std::vector<std::pair<int, int>>{{BN_HOOK, 1}}), consult.hooks);
            EXPECT_EQ(1, std::count(ui.types.begin(), ui.types.end(), -1)); // the key for the dialling screen
            EXPECT_TRUE(traced("NotifyReInviteAccepted: transferred line: 1, consult line: 2"));
        } else {
            EXPECT_TRUE(consult.hooks.empty());
        }
        if (r.consult_held) {
            EXPECT_TRUE(traced("Consult line is already exists and it is on hold, so do not activate it"));
        }
        media_services.sent.clear();
        media_services.sessions.clear();
        sdf_ivk_uaFreeCallObject(call);
        consult.SetActive(0);
    }
    media_services.transferred_line = 0;
    QD::SetHookStateProvider(previousHook);
}

TEST_F(ReInviteTest, OwnRetrieveAcceptedAndOtherStates) {
    MediaSession session(1);
    session.SetState(S_State_Trans_To_Off_Hold);
    SdfCallObject* call = MakeCall(SdpText("o=- 7 8 IN IP4 10.0.0.5"), true);
    SdpMediaInfo media = MakeMedia("10.0.0.5", 4000, 0, false, "", "o=from-media 1 1 IN IP4 10.0.0.5");
    session.NotifyReInviteAccepted(call, &media);
    EXPECT_EQ(std::vector<std::string>{"ACK"}, sent());
    EXPECT_EQ(std::vector<bool>{true}, session.retrieves_completed);
    EXPECT_STREQ("o=from-media 1 1 IN IP4 10.0.0.5", session.remote_sdp_origin_.c_str());
    EXPECT_TRUE(traced("Got sdp origin from client transaction: o=from-media 1 1 IN IP4 10.0.0.5"));
    EXPECT_NE(nullptr, session.remote_media_);

    // Without SDP the origin comes from the client transaction.
    media_services.sent.clear();
    session.SetState(S_State_Trans_To_Off_Hold);
    session.NotifyReInviteAccepted(call, nullptr);
    QD::String clientOrigin;
    GetSdpOriginFromTransaction(1, call, clientOrigin);
    EXPECT_STREQ(clientOrigin.c_str(), session.remote_sdp_origin_.c_str());
    EXPECT_EQ((std::vector<bool>{true, false}), session.retrieves_completed);

    // Any other state: the ACK only (and the remote address from the SDP).
    for (int state : {S_State_In_Call, S_State_Far_End_Hold, S_State_Ringing}) {
        media_services.sent.clear();
        session.SetState(state);
        SdpMediaInfo other = MakeMedia("10.0.0.9", 4010);
        session.NotifyReInviteAccepted(call, &other);
        EXPECT_EQ(std::vector<std::string>{"ACK"}, sent());
        EXPECT_EQ(state, session.GetState());
        EXPECT_EQ(4010, ntohs(session.remote_media_->address.sin_port));
    }
    EXPECT_EQ(0, session.holds_completed);
    sdf_ivk_uaFreeCallObject(call);
}

TEST_F(ReInviteTest, OwnEncryptionChangeAccepted) {
    const struct {
        int requested;
        bool offer_encrypted;
        bool fails;
        bool conference;
        bool stored;
        std::vector<bool> conf_steps;
        std::vector<bool> requests;
        const char* failed_text;
    } rows[] = {
        {1, true, false, false, true, {}, {}, nullptr},
        {2, false, false, false, true, {}, {}, nullptr},
        {1, true, false, true, true, {true}, {}, nullptr},
        {0, true, false, true, false, {}, {}, nullptr},
        {1, false, true, false, true, {}, {false}, "Failed to change encryption line 1 to On."},
        {2, true, true, false, false, {}, {false}, "Failed to change encryption line 1 to Off."},
        {1, false, true, true, true, {false}, {}, "Failed to change encryption line 1 to On."},
    };
    for (const auto& r : rows) {
        MediaSession session(1);
        Connect(session);
        set_conference(1, r.conference);
        media_services.conf_encrypt_steps.clear();
        session.SetState(S_State_Encrypt_Trans);
        session.requested_encryption_ = r.requested;
        session.fail_encryption = r.fails;
        int destinations = traced_count("SetDestination: ");
        SdfCallObject* call = MakeCall("");
        SdpMediaInfo media = MakeMedia("10.0.0.6", 4002, 0, r.offer_encrypted);
        MIKEY_SA peer;
        if (r.offer_encrypted) {
            // The answer keys the request this side sent.
            QD::String request, response;
            ASSERT_EQ(0, session.mikey_.create_request(1, 2, request));
            peer.set_local_nai("2001@10.0.0.5");
            ASSERT_EQ(0, peer.process_message(request.c_str()));
            ASSERT_EQ(0, peer.create_response(3, 4, response));
            media.mikey = response;
        }
        session.NotifyReInviteAccepted(call, &media);
        EXPECT_EQ(std::vector<std::string>{"ACK"}, sent()) << r.requested << r.offer_encrypted;
        EXPECT_EQ(S_State_In_Call, session.GetState());
        EXPECT_EQ(r.stored, traced_count("SetDestination: ") > destinations) << r.requested << r.offer_encrypted;
        EXPECT_EQ((std::vector<std::pair<bool, bool>>{{r.offer_encrypted, false}}), session.encrypted_reports);
        EXPECT_EQ(r.conf_steps, media_services.conf_encrypt_steps) << r.requested << r.offer_encrypted;
        EXPECT_EQ(r.requests, session.encrypt_requests) << r.requested << r.offer_encrypted;
        EXPECT_EQ(0, session.encryption_change_failed_);
        if (r.failed_text) {
            EXPECT_TRUE(traced(r.failed_text));
        }
        EXPECT_EQ(kBoth, session.GetMediaFlags());
        EXPECT_EQ(4002, ntohs(session.remote_media_->address.sin_port));
        set_conference(1, false);
        sdf_ivk_uaFreeCallObject(call);
        session.SetActive(0);
    }
}

// ------------------------------------------------------------------ BYE and time-out

TEST_F(ReInviteTest, FarEndByeTable) {
    const struct {
        const char* name;
        int disconnect_mode;
        int call_type;
        int kvpc_answer;
        bool active, conference, ui_flag;
        bool hook_posted, busy, far_end_event, released;
    } rows[] = {
        {"clear at once", 2, CT_NONE, 0, true, false, true, true, false, false, false},
        {"third party", 0, CT_THIRD_PARTY, 1, true, false, true, true, false, false, false},
        {"third party, no answer mode", 0, CT_THIRD_PARTY, 0, true, false, true, false, true, true, false},
        {"busy and timer", 1, CT_NONE, 0, true, false, true, false, true, false, false},
        {"show and wait", 0, CT_NONE, 0, true, false, true, false, true, true, false},
        {"monitored", 0, CT_NONE, 0, true, false, false, false, false, false, false},
        {"not active", 0, CT_NONE, 0, false, false, true, false, false, false, true},
        {"conference", 0, CT_NONE, 0, true, true, true, false, false, false, true},
    };
    for (const auto& r : rows) {
        {
            audio_info_WA audio;
            audio->int_call_disconnect = r.disconnect_mode;
            audio->kvpc_call_answer = r.kvpc_answer;
        }
        MediaServices fresh;
        QDSessionServices::install(&fresh);
        if (r.conference)
            fresh.conference.insert(1);
        MediaSession session(1);
        SdfCallObject* call = MakeCall("");
        ASSERT_TRUE(session.SetCallObject(call));
        if (r.active)
            session.SetActive(1);
        session.SetState(S_State_In_Call);
        session.StartTalkTime();
        session.call_type_.store(r.call_type);
        session.SetConfLegFlag(r.ui_flag);
        ui.clear();
        ut.clear();
        session.NotifyCallReleased(call);
        EXPECT_TRUE(traced("Session 1: NotifyCallReleased")) << r.name;
        EXPECT_FALSE(session.IsTalkTimeRunning()) << r.name;
        EXPECT_EQ(std::vector<SdfCallObject*>{call}, fresh.deleted) << r.name;
        EXPECT_EQ(r.released ? S_State_Idle : S_State_Call_End, session.GetState()) << r.name;
        EXPECT_EQ(size_t(r.hook_posted ? 1 : 0), fresh.posted.size()) << r.name;
        if (r.hook_posted) {
            auto* hook = dynamic_cast<HookEvent*>(fresh.posted[0]);
            ASSERT_NE(nullptr, hook);
            EXPECT_EQ(BN_CALL1, hook->GetType());
            EXPECT_EQ(-1, hook->GetState());
            EXPECT_EQ(nullptr, hook->GetDnis());
        }
        EXPECT_EQ(r.busy, session.GetTone() == BusyTone && (session.GetMediaFlags() & QDbaseSession::MEDIA_TONE))
            << r.name;
        EXPECT_EQ(r.far_end_event ? 1 : 0, ui.count(QD_Tel_FarEndDisconnect_Ev_Type)) << r.name;
        if (r.far_end_event) {
            EXPECT_NE(0, session.call_end_time_);
        }
        EXPECT_EQ(r.active && !r.conference, ut.has("7:Far:1")) << r.name;
        if (!r.released) {
            EXPECT_TRUE(session.rtp_stopped_);
        }
        QDSessionServices::install(&media_services);
        sdf_ivk_uaFreeCallObject(call);
        session.SetActive(0);
    }
}

TEST_F(ReInviteTest, ByeOnTheAuxiliaryCallLeavesTheOwnCall) {
    MediaSession session(1);
    Connect(session);
    SdfCallObject* own = MakeCall("");
    SdfCallObject* aux = MakeCall("");
    SipError err;
    ASSERT_TRUE(sdf_ivk_uaSetCallIdInCallObjectKey(own->commonInfo->key, "own@x", &err));
    ASSERT_TRUE(sdf_ivk_uaSetCallIdInCallObjectKey(aux->commonInfo->key, "aux@x", &err));
    ASSERT_TRUE(session.SetCallObject(own));
    SdfCallObjectKey* key = nullptr;
    ASSERT_TRUE(sdf_ivk_uaGetCallObjectKeyFromCallObject(aux, &key, &err));
    session.SetAuxCallObjectKey(key);
    session.NotifyCallReleased(aux);
    EXPECT_TRUE(traced("Freeing aux call object."));
    // The session's own call is not reported released.
    EXPECT_FALSE(traced("NotifyCallReleased"));
    EXPECT_EQ(nullptr, session.GetAuxCallObjectKey());
    EXPECT_NE(nullptr, session.GetCallObjectKey());
    EXPECT_EQ(std::vector<SdfCallObject*>{aux}, media_services.deleted);
    EXPECT_EQ(S_State_In_Call, session.GetState());
    EXPECT_EQ(kBoth, session.GetMediaFlags());
    session.SetActive(0);
    session.Release();
    sdf_ivk_uaFreeCallObject(own);
    sdf_ivk_uaFreeCallObject(aux);
}

TEST_F(ReInviteTest, TransactionTimeoutReleasesTheLine) {
    const struct {
        int transferred, active_line;
        bool with_call;
        int cancels, idles;
    } rows[] = {{1, 0, true, 1, 1}, {0, 0, false, 0, 1}, {2, 2, true, 0, 0}};
    for (const auto& r : rows) {
        MediaServices fresh;
        fresh.transferred_line = r.transferred;
        fresh.active_line = r.active_line;
        QDSessionServices::install(&fresh);
        MediaSession session(1);
        session.SetState(S_State_Trans_To_Off_Hold);
        SdfCallObject* call = MakeCall("");
        session.NotifyRetransmissionTimeout(r.with_call ? call : nullptr);
        EXPECT_TRUE(traced("Retransmission timeout. Far end not responding."));
        EXPECT_EQ(r.cancels, fresh.consult_cancels);
        EXPECT_EQ(std::vector<int>{1}, fresh.resets);
        EXPECT_EQ(r.idles, fresh.controller_idles);
        EXPECT_EQ(S_State_Idle, session.GetState());
        EXPECT_EQ(r.with_call ? std::vector<SdfCallObject*>{call} : std::vector<SdfCallObject*>{}, fresh.deleted);
        QDSessionServices::install(&media_services);
        sdf_ivk_uaFreeCallObject(call);
    }
}

} // namespace
