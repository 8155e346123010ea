// test-labels: unit
// Encryption of a line session: the encrypt request by state, the re-INVITE it
// sends, the outcome reported to the screen and the PBX, and the MIKEY messages
// and salt of the call's association.
#include "session_fixture.h"

#include "support/call_table.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

using sessiontest::FakeServices;
using sessiontest::SessionTest;

// Call control's senders as a test sets them.
class EncryptServices : public FakeServices {
public:
    bool SendDialogRequest(SdfCallObject* call, int kind, QDSession* session) override {
        requests.push_back(kind);
        request_calls.push_back(call);
        request_sessions.push_back(session);
        return send_result;
    }
    bool SendPbxNotify(const char* header, const char* body, int kind) override {
        notify_headers.push_back(header);
        notify_bodies.push_back(body);
        notify_kinds.push_back(kind);
        return true;
    }
    void clear() {
        requests.clear();
        request_calls.clear();
        request_sessions.clear();
        notify_headers.clear();
        notify_bodies.clear();
        notify_kinds.clear();
    }

    bool send_result = true;
    std::vector<int> requests;
    std::vector<SdfCallObject*> request_calls;
    std::vector<QDSession*> request_sessions;
    std::vector<std::string> notify_headers;
    std::vector<std::string> notify_bodies;
    std::vector<int> notify_kinds;
};

class EncryptSession : public sessiontest::TestSession {
public:
    using sessiontest::TestSession::TestSession;
    using QDSession::encryption_change_failed_;
    using QDSession::local_mikey_;
    using QDSession::local_params_drawn_;
    using QDSession::local_seq_;
    using QDSession::local_ssrc_;
    using QDSession::requested_encryption_;
};

class SessionEncryptionTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        QDSessionServices::install(&enc);
        SipError err;
        ASSERT_TRUE(InitCallObjectTable(&err));
    }
    void TearDown() override {
        for (SdfCallObject* call : calls) {
            qdtest::remove_from_call_table(call);
            sdf_ivk_uaFreeCallObject(call);
        }
        FreeCallObjectTable();
        QDSessionServices::install(&services);
        SessionTest::TearDown();
    }

    // Gives the session a call in the table.
    SdfCallObject* give_call(QDSession& session) {
        SdfCallObject* call = nullptr;
        SipError err;
        EXPECT_TRUE(sdf_ivk_uaInitCall(&call, &err));
        std::string id = "e" + std::to_string(calls.size()) + "@h";
        EXPECT_TRUE(sdf_ivk_uaSetCallIdInCallObjectKey(call->commonInfo->key, id.c_str(), &err));
        EXPECT_TRUE(qdtest::add_to_call_table(call));
        calls.push_back(call);
        EXPECT_TRUE(session.SetCallObject(call));
        return call;
    }

    static std::string body(const char* encryption, const char* callId, const char* key) {
        return std::string("[event]\nname=korvan.event.phone.action\n[action]\nencryption=") + encryption +
               "\nkv_call_id=" + callId + "\nencryption_key=" + key + "\n";
    }

    EncryptServices enc;
    std::vector<SdfCallObject*> calls;
};

TEST_F(SessionEncryptionTest, EncryptRequestByState) {
    struct Case {
        int state;
        bool encrypted; // before
        bool on;
        bool result;
        std::vector<int> events;
        std::vector<int> requests;
        int requested; // requested change afterwards
        const char* log;
    } cases[] = {
        {S_State_In_Call, false, true, true, {QD_Tel_Encrypt_Setup_Ev_Type}, {4}, 1, "encrypt req state = Yes"},
        {S_State_In_Call, true, false, true, {}, {5}, 2, "encrypt req state = No"},
        {S_State_Dialing, false, true, true, {QD_Tel_Encrypt_On_Ev_Type}, {}, 1, "encrypt req state = Yes"},
        {S_State_Dialing, true, false, true, {QD_Tel_Encrypt_Off_Ev_Type}, {}, 2, "encrypt req state = No"},
        {S_State_Encrypt_Trans, false, true, false, {}, {}, 0,
         "BN_ENCRYPT ignored - session in encription transition state"},
        {S_State_Ringing, false, true, false, {}, {}, 0, "encrypt req state = Yes"},
        {S_State_On_Hold, true, false, false, {}, {}, 0, "encrypt req state = No"},
        {S_State_In_Call, true, true, false, {}, {}, 0, "Session is already encrypted"},
        {S_State_Dialing, false, false, false, {}, {}, 0, "Session is already encrypted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + (c.on ? " on" : " off"));
        EncryptSession session(1);
        give_call(session);
        session.SetState(c.state);
        session.media_encrypted_.store(c.encrypted);
        enc.clear();
        ui.clear();
        EXPECT_EQ(c.result, session.ProcessEncryptRequest(c.on));
        EXPECT_TRUE(traced(c.log));
        EXPECT_EQ(c.events, ui.seen());
        EXPECT_EQ(c.requests, enc.requests);
        EXPECT_EQ(c.requested, session.requested_encryption_);
        if (c.state == S_State_Dialing && c.result) {
            EXPECT_EQ(c.on, session.IsEncrypted());
        }
        if (!c.requests.empty()) {
            EXPECT_EQ(S_State_Encrypt_Trans, session.GetState());
            EXPECT_EQ(&session, enc.request_sessions[0]);
            EXPECT_EQ(c.encrypted, session.IsEncrypted()); // unchanged until the answer
        }
        EXPECT_EQ(c.events.size() == 1 && c.events[0] == QD_Tel_Encrypt_Setup_Ev_Type,
                  session.GetEncryptRequestTime().tv_sec != 0);
    }
}

TEST_F(SessionEncryptionTest, RequestWithoutCallOrSendingFailsIntoError) {
    EncryptSession session(2);
    session.SetState(S_State_In_Call);
    EXPECT_FALSE(session.RequestEncryptMode(true));
    EXPECT_TRUE(traced("RequestEncryptMode: Change encryption for line 2 to On."));
    EXPECT_EQ(S_State_Error, session.GetState());
    EXPECT_TRUE(enc.requests.empty());

    SdfCallObject* call = give_call(session);
    enc.send_result = false;
    session.SetState(S_State_In_Call);
    EXPECT_FALSE(session.RequestEncryptMode(false));
    EXPECT_TRUE(traced("RequestEncryptMode: Change encryption for line 2 to Off."));
    EXPECT_EQ(S_State_Error, session.GetState());
    EXPECT_EQ(2, session.requested_encryption_);

    enc.send_result = true;
    enc.clear();
    session.SetState(S_State_In_Call);
    EXPECT_TRUE(session.RequestEncryptMode(true));
    EXPECT_EQ(S_State_Encrypt_Trans, session.GetState());
    EXPECT_EQ(std::vector<int>{4}, enc.requests);
    EXPECT_EQ(std::vector<SdfCallObject*>{call}, enc.request_calls);
    // A request taken while in a call still counts as taken when sending fails.
    enc.send_result = false;
    session.SetState(S_State_In_Call);
    session.media_encrypted_.store(true);
    EXPECT_TRUE(session.ProcessEncryptRequest(false));
    EXPECT_EQ(S_State_Error, session.GetState());
}

TEST_F(SessionEncryptionTest, OutcomeReportedToTheScreenAndThePbx) {
    struct Case {
        int requested;
        bool on;
        bool encrypted;
        bool byFarEnd;
        int event; // -1: none
        bool failed;
        const char* notified; // "on", "off" or null: no PBX report
    } cases[] = {
        {1, true, false, false, QD_Tel_Encrypt_On_Ev_Type, false, "on"},
        {1, false, false, false, QD_Tel_Encrypt_Rejected_Ev_Type, true, nullptr},
        {2, true, true, false, QD_Tel_Encrypt_Rejected_Ev_Type, true, nullptr},
        {2, false, true, false, QD_Tel_Encrypt_Off_Ev_Type, false, "off"},
        {0, false, true, true, QD_Tel_Encrypt_Far_Off_Ev_Type, false, "off"},
        {0, false, true, false, QD_Tel_Encrypt_Off_Ev_Type, false, "off"},
        {0, false, false, true, -1, false, nullptr},
        {0, false, false, false, QD_Tel_Encrypt_Off_Ev_Type, false, nullptr},
        {0, true, true, true, QD_Tel_Encrypt_On_Ev_Type, false, "on"},
        {0, true, false, true, QD_Tel_Encrypt_On_Ev_Type, false, "on"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.requested) + " " + std::to_string(c.on) + " " + std::to_string(c.encrypted) +
                     " " + std::to_string(c.byFarEnd));
        EncryptSession session(2);
        session.SetCallId(c.byFarEnd ? "" : "17");
        session.requested_encryption_ = c.requested;
        session.media_encrypted_.store(c.encrypted);
        enc.clear();
        ui.clear();
        ut.clear();
        session.NotifyEncrypted(c.on, c.byFarEnd);
        EXPECT_EQ(c.event < 0 ? std::vector<int>{} : std::vector<int>{c.event}, ui.seen());
        EXPECT_EQ(c.failed, session.encryption_change_failed_ != 0);
        if (c.failed) {
            EXPECT_TRUE(traced(std::string("NotifyEncrypted: change encryption request to remote party failed. "
                                           "Encription is ") +
                               (c.encrypted ? "On" : "Off")));
        }
        if (c.notified) {
            ASSERT_EQ(1u, enc.notify_bodies.size());
            // No association was keyed: the key is empty.
            EXPECT_EQ(body(c.notified, c.byFarEnd ? "" : "17", ""), enc.notify_bodies[0]);
            EXPECT_EQ("Event: korvan.event", enc.notify_headers[0]);
            EXPECT_EQ(8, enc.notify_kinds[0]);
        } else {
            EXPECT_TRUE(enc.notify_bodies.empty());
        }
        EXPECT_TRUE(ut.has(std::string("19:") + (c.on ? "ENCRYPT_ON:2" : "ENCRYPT_OFF:2")));
        EXPECT_EQ(c.on, session.IsEncrypted());
        EXPECT_EQ(0, session.requested_encryption_);
    }
    EXPECT_TRUE(traced("NotifyEncrypted: new=1 old=0 req=1"));
}

TEST_F(SessionEncryptionTest, MikeyMessagesAndSalt) {
    EncryptSession caller(1), callee(2);
    EXPECT_TRUE(caller.GetSaltHex().empty());

    QD::String first = caller.CreateMikeyRequest();
    ASSERT_FALSE(first.empty());
    EXPECT_STREQ(first.c_str(), caller.local_mikey_.c_str());
    uint32_t ssrc = caller.local_ssrc_;
    uint16_t seq = caller.local_seq_;
    // A second request before the destination is set announces the same values.
    QD::String second = caller.CreateMikeyRequest();
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(ssrc, caller.local_ssrc_);
    EXPECT_EQ(seq, caller.local_seq_);

    ASSERT_EQ(0, callee.mikey_.process_message(second.c_str()));
    callee.local_ssrc_ = 0x01020304;
    callee.local_seq_ = 77;
    QD::String answer = callee.CreateMikeyResponse();
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(0, callee.local_params_drawn_);
    EXPECT_EQ(0x01020304u, callee.local_ssrc_);
    EXPECT_STREQ(answer.c_str(), callee.local_mikey_.c_str());
    ASSERT_EQ(0, caller.mikey_.process_message(answer.c_str()));
    ASSERT_TRUE(caller.mikey_.is_complete());
    EXPECT_EQ(0x01020304u, caller.mikey_.get_peer_ssrc());

    std::string salt = caller.GetSaltHex().c_str();
    EXPECT_EQ(size_t(caller.mikey_.get_salt_length()) * 2, salt.size());
    EXPECT_EQ(28u, salt.size());
    for (char ch : salt)
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(ch)) || (ch >= 'A' && ch <= 'F')) << salt;
    EXPECT_EQ(salt, callee.GetSaltHex().c_str());

    // The PBX learns only the first six digits; the log never sees the salt.
    caller.SetCallId("17");
    caller.requested_encryption_ = 1;
    caller.NotifyEncrypted(true, false);
    ASSERT_EQ(1u, enc.notify_bodies.size());
    EXPECT_EQ(body("on", "17", salt.substr(0, 6).c_str()), enc.notify_bodies[0]);
    EXPECT_FALSE(traced(salt));
}

} // namespace
