// test-labels: unit
// Call sessions: the session model (states, names, the stable set), the media path
// of a line on the real audio manager's port matrix, DTMF, timers, the status
// dump, construction on the real RTP manager, release, finding the call object,
// encryption policy, activation, mute and the small accessors.
#include "session_fixture.h"

#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/terminal.h"
#include "sip/call_object_table.h"
#include "sip/sdp_media.h"
#include "support/pty.h"

#include <atomic>
#include <functional>
#include <memory>
#include <future>
#include <thread>
#include <unistd.h>

namespace {

using namespace sessiontest;

// ------------------------------------------------------------------ the model

TEST_F(SessionTest, FreeWhileItHoldsNoCallKey) {
    QDSession session(2);
    EXPECT_EQ(2, session.GetLine());
    EXPECT_TRUE(session.IsFree());
    SdfCallObject* call = nullptr;
    SipError err;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&call, &err));
    ASSERT_TRUE(session.SetCallObject(call));
    EXPECT_FALSE(session.IsFree());
    // The session keeps the key only: no reference on the call.
    EXPECT_EQ(1, sdf_ivk_uaGetRefCount(call));
    session.SetCallObjectKey(nullptr);
    EXPECT_TRUE(session.IsFree());
    ASSERT_TRUE(session.SetCallObject(call)); // released with the session
    sdf_ivk_uaFreeCallObject(call);
    EXPECT_FALSE(session.SetCallObject(nullptr));
}

TEST_F(SessionTest, AudioSettingsSteerNewAndEndedCalls) {
    EXPECT_EQ(0, QDSession::AutoAnswerMode(CALL_KIND_EXTERNAL));
    {
        audio_info_WA audio;
        audio->kvpc_call_answer = 1;
        audio->int_call_answer = 2;
        audio->ext_call_answer = 3;
        audio->int_call_disconnect = 1;
        audio->distinctive_ring = true;
        audio->stutter_tone = true;
    }
    EXPECT_EQ(1, QDSession::AutoAnswerMode(CALL_KIND_DESKTOP));
    EXPECT_EQ(2, QDSession::AutoAnswerMode(CALL_KIND_INTERNAL));
    EXPECT_EQ(3, QDSession::AutoAnswerMode(CALL_KIND_EXTERNAL));
    EXPECT_TRUE(QDSession::RingsDistinct(CALL_KIND_EXTERNAL));
    EXPECT_FALSE(QDSession::RingsDistinct(CALL_KIND_INTERNAL));
    EXPECT_EQ(1, QDSession::AfterRemoteHangupMode());
    EXPECT_TRUE(QDSession::UsesSpecialDialTone(true));
    EXPECT_FALSE(QDSession::UsesSpecialDialTone(false));
    {
        audio_info_WA audio;
        audio->stutter_tone = false;
    }
    EXPECT_FALSE(QDSession::UsesSpecialDialTone(true));
}

TEST_F(SessionTest, NamesAndTheStableSet) {
    QDSession session(1);
    const struct {
        int state;
        const char* name;
        bool stable;
    } states[] = {
        {-1, "Unknown", true},
        {0, "S_State_Uninitialized", true},
        {1, "S_State_Idle", true},
        {2, "S_State_Idle_Reserved", true},
        {3, "S_State_Error", true},
        {4, "S_State_Dialing", false},
        {5, "S_State_Trying", false},
        {6, "S_State_Ringing", false},
        {7, "Unknown", false},
        {8, "S_State_In_Call", true},
        {9, "S_State_Call_End", false},
        {10, "S_State_On_Hold", true},
        {11, "S_State_Trans_To_On_Hold", false},
        {12, "S_State_Trans_To_Off_Hold", false},
        {13, "S_State_Far_End_Hold", true},
        {14, "S_State_Conference_Hold", true},
        {15, "S_State_Encrypt_Trans", false},
        {16, "Unknown", true},
    };
    for (const auto& s : states) {
        session.SetState(s.state);
        EXPECT_STREQ(s.name, session.GetStateName()) << s.state;
        EXPECT_EQ(s.stable, session.IsStable()) << s.state;
    }
    EXPECT_STREQ("CT_NONE", GetCallTypeName(0));
    EXPECT_STREQ("CT_THIRD_PARTY", GetCallTypeName(1));
    EXPECT_STREQ("CT_THIRD_PARTY_CONF", GetCallTypeName(2));
    EXPECT_STREQ("Unknown", GetCallTypeName(3));
    EXPECT_STREQ("Unknown", GetCallTypeName(-1));

    std::string digits;
    for (int i = 0; i < 12; ++i)
        digits += KeyIndexToDtmfChar(i);
    EXPECT_EQ("1234567890*#", digits);
    EXPECT_EQ(0, KeyIndexToDtmfChar(12));
    EXPECT_EQ(0, KeyIndexToDtmfChar(-1));
}

TEST_F(SessionTest, ReserveOnlyFromIdleAndRestoreIsIdempotent) {
    QDSession session(1);
    ASSERT_EQ(S_State_Idle, session.GetState());
    session.Reserve();
    EXPECT_EQ(S_State_Idle_Reserved, session.GetState());
    EXPECT_EQ(S_State_Uninitialized, session.GetPreviousState()); // untouched by Reserve
    session.SetState(S_State_Ringing);
    session.Reserve();
    EXPECT_EQ(S_State_Ringing, session.GetState());

    session.SetState(S_State_In_Call);
    session.RestorePreviousState();
    EXPECT_EQ(S_State_Ringing, session.GetState());
    session.RestorePreviousState();
    EXPECT_EQ(S_State_Ringing, session.GetState());
    EXPECT_EQ(S_State_Ringing, session.GetPreviousState());
}

// ------------------------------------------------------------------ media path

// One row: the phone's mute setting, the line's conference membership and state,
// what is done, the media flags afterwards, the sources of some destinations and
// a line the log must hold. Ports are (port, index) as the audio manager takes them.
struct Port {
    int32_t port, index, source;
};
struct MediaRow {
    const char* name;
    bool muted;
    bool conference;
    int state;
    std::function<void(QDSession&)> act;
    uint8_t flags;
    std::vector<Port> ports;
    const char* logged;
};

TEST_F(SessionTest, MediaOperationsDriveThePortMatrix) {
    auto sending = [](QDSession& s) { s.SetSending(0); };
    const MediaRow rows[] = {
        {"send", false, false, S_State_In_Call, sending, 0x02, {{RTP0, 0, ANALOG}}, "Session 1 started sending."},
        {"send twice", false, false, S_State_In_Call,
         [](QDSession& s) {
             s.SetSending(0);
             s.SetSending(0);
         },
         0x02, {{RTP0, 0, ANALOG}}, "SetSending ignored: session 1 is already sending."},
        {"send muted", true, false, S_State_In_Call, sending, 0x08, {{RTP0, 0, TONE}},
         "SetSending set request flag: session 1 is muted."},
        {"send muted in conference", true, true, S_State_In_Call, sending, 0x08, {{RTP0, 0, MIXER0}}, nullptr},
        {"send in conference", false, true, S_State_In_Call, sending, 0x02,
         {{RTP0, 0, MIXER0}, {MIXER_ANALOG, 0, ANALOG}}, "DEBUG: SetSending (line 1 == in_conference)"},
        {"send in held conference", false, true, S_State_Conference_Hold, sending, 0x02,
         {{RTP0, 0, MIXER0}, {MIXER_ANALOG, 0, IDLE}}, nullptr},
        {"send test mode", false, false, S_State_In_Call, [](QDSession& s) { s.StartTestSending(true); }, 0,
         {{RTP0, 0, IDLE}}, "Sending is not implemented yet for test mode."},
        {"stop sending when not sending", false, false, S_State_In_Call, [](QDSession& s) { s.ResetSending(0); },
         0, {{RTP0, 0, IDLE}}, "ResetSending ignored: session 1 is not sending."},
        {"stop sending", false, false, S_State_In_Call,
         [](QDSession& s) {
             s.SetSending(0);
             s.ResetSending(0);
         },
         0, {{RTP0, 0, IDLE}}, "Session 1 stopped sending."},
        {"stop test sending in conference", false, true, S_State_In_Call,
         [](QDSession& s) {
             s.SetSending(0);
             s.StopTestSending();
         },
         0, {{RTP0, 0, IDLE}, {MIXER_ANALOG, 0, IDLE}}, nullptr},
        {"receive", false, false, S_State_In_Call, [](QDSession& s) { s.SetRecving(0); }, 0x04,
         {{ANALOG, 0, RTP0}}, "Session 1 started receiving."},
        {"receive twice", false, false, S_State_In_Call,
         [](QDSession& s) {
             s.SetRecving(0);
             s.SetRecving(0);
         },
         0x04, {{ANALOG, 0, RTP0}}, "SetRecving ignored: session 1 is already receiving."},
        {"receive on the mixer path", false, false, S_State_In_Call, [](QDSession& s) { s.StartTestReceiving(true); },
         0x04, {{MIXER0, 0, RTP0}, {ANALOG, 0, MIXER_ANALOG}}, "DEBUG: SetRecving (line 1 == in_conference)"},
        {"receive in held conference", false, true, S_State_Conference_Hold,
         [](QDSession& s) { s.SetRecving(0); }, 0x04, {{MIXER0, 0, RTP0}, {ANALOG, 0, IDLE}}, nullptr},
        {"stop receiving when not receiving", false, false, S_State_In_Call,
         [](QDSession& s) { s.ResetRecving(0); }, 0, {}, "ResetRecving ignored: session 1 is not receiving."},
        {"stop test receiving", false, false, S_State_In_Call,
         [](QDSession& s) {
             s.StartTestReceiving(false);
             s.StopTestReceiving();
         },
         0, {{ANALOG, 0, IDLE}}, "Session 1 stopped receiving."},
        {"stop transmission keeps requests", true, false, S_State_In_Call,
         [](QDSession& s) {
             s.StartMedia();
             s.StopTransmission();
         },
         0x08, {{RTP0, 0, IDLE}, {ANALOG, 0, IDLE}}, "Session 1 stopped transmission."},
        {"reset media clears everything", true, false, S_State_In_Call,
         [](QDSession& s) {
             s.StartTone(DialTone);
             s.SetSending(0);
             s.SetRecvRequest();
             s.ResetMedia();
         },
         0, {{RTP0, 0, IDLE}, {ANALOG, 0, IDLE}}, "ResetMedia for session 1"},
        {"tone", false, false, S_State_Dialing, [](QDSession& s) { s.StartTone(DialTone); }, 0x20,
         {{ANALOG, 0, TONE}}, "Session 1 started tone 2."},
        {"tone in conference", false, true, S_State_In_Call, [](QDSession& s) { s.StartTone(HoldTone); }, 0x20,
         {{MIXER0, 0, TONE}, {ANALOG, 0, IDLE}}, nullptr},
        {"tone stopped", false, false, S_State_Dialing,
         [](QDSession& s) {
             s.StartTone(DialTone);
             s.StopTone();
         },
         0, {{ANALOG, 0, IDLE}}, "Tone is active for session 1. Disconnecting source."},
        {"sending stops the tone", false, false, S_State_Dialing,
         [](QDSession& s) {
             s.StartTone(RingBackTone);
             s.StartMedia();
         },
         0x06, {{ANALOG, 0, RTP0}, {RTP0, 0, ANALOG}}, "Session 1 stopped tone."},
        {"request flags", false, false, S_State_In_Call,
         [](QDSession& s) {
             s.SetMediaRequests();
             s.ClearSendRequest();
         },
         0x10, {}, nullptr},
    };
    for (const MediaRow& row : rows) {
        SCOPED_TRACE(row.name);
        clear_audio_ports();
        set_muted(row.muted);
        set_conference(1, row.conference);
        {
            QDSession session(1);
            ASSERT_EQ(0, session.GetRtpChannel());
            session.SetState(row.state);
            size_t before = trace_text().size();
            row.act(session);
            EXPECT_EQ(row.flags, session.GetMediaFlags());
            for (const Port& p : row.ports)
                EXPECT_EQ(p.source, audio->GetSource(AudioManager::PortIndex(p.port, p.index)).port)
                    << AudioManager::PortName(p.port) << "+" << p.index;
            if (row.logged) {
                EXPECT_NE(std::string::npos, trace_text().find(row.logged, before)) << row.logged;
            }
        }
    }
}

TEST_F(SessionTest, MuteTurnsSendingIntoARequestAndBack) {
    QDSession session(1);
    session.SetActive(1);
    session.SetSending(0);
    ASSERT_EQ(ANALOG, audio->GetSource(RTP0).port);

    set_muted(true);
    session.Mute();
    EXPECT_EQ(0x08, session.GetMediaFlags());
    EXPECT_EQ(TONE, audio->GetSource(RTP0).port);
    EXPECT_TRUE(ut.has("19:MUTE:1"));
    EXPECT_TRUE(traced("AudioManager::ReplaceSrc <ANALOG> to <TONE:Silence> for dst <RTP0>"));
    EXPECT_TRUE(traced("Session 1 muted."));

    set_muted(false);
    session.Mute();
    EXPECT_EQ(0x02, session.GetMediaFlags());
    EXPECT_EQ(ANALOG, audio->GetSource(RTP0).port);
    EXPECT_TRUE(ut.has("19:UNMUTE:1"));
    EXPECT_TRUE(traced("Session 1 unmuted."));

    // An inactive session keeps the request when unmuted; a conference line drops
    // the conference input instead of its RTP port.
    QDSession second(2);
    set_conference(2, true);
    set_muted(true);
    second.SetSending(0);
    ASSERT_EQ(0x08, second.GetMediaFlags());
    ASSERT_TRUE(audio->Connect(ANALOG, 0, MIXER0, 2));
    set_muted(false);
    second.SetMuteState();
    EXPECT_EQ(0x08, second.GetMediaFlags());
    EXPECT_FALSE(audio->IsConnected(MIXER_ANALOG, 0));
    EXPECT_EQ(MIXER1, audio->GetSource(RTP1).port);
}

TEST_F(SessionTest, SwapMixerVsAnalogReroutesAJoiningLine) {
    QDSession session(1);
    session.SetState(S_State_In_Call);
    session.StartMedia();
    session.StartTone(HoldTone);
    ASSERT_EQ(ANALOG, audio->GetSource(RTP0).port);

    set_conference(1, true);
    session.SwapMixerVsAnalog();
    EXPECT_EQ(MIXER0, audio->GetSource(RTP0).port);
    EXPECT_EQ(RTP0, audio->GetSource(MIXER0).port);
    EXPECT_EQ(ANALOG, audio->GetSource(MIXER_ANALOG).port);
    EXPECT_EQ(0x06, session.GetMediaFlags()); // the tone moved, then receiving stopped it
    EXPECT_TRUE(traced("SwapMixerVsAnalog called for session 1."));

    set_conference(1, false);
    session.SwapMixerVsAnalog();
    EXPECT_EQ(ANALOG, audio->GetSource(RTP0).port);
    EXPECT_EQ(RTP0, audio->GetSource(ANALOG).port);
    EXPECT_FALSE(audio->IsConnected(MIXER_ANALOG, 0));
}

TEST_F(SessionTest, DtmfIsSentWhileSendingMutedOrForced) {
    const struct {
        bool muted, sending, force, sent;
    } rows[] = {
        {false, true, false, true},  {false, false, false, false}, {false, false, true, true},
        {true, false, false, true},  {true, false, true, true},
    };
    QDSession session(1);
    for (const auto& r : rows) {
        set_muted(r.muted);
        session.ResetMedia();
        if (r.sending)
            session.SetSending(0);
        size_t before = trace_text().size();
        session.SendDtmf('5', r.force);
        std::string text = trace_text().substr(before);
        EXPECT_EQ(r.sent, text.find("Session 1 send dtmf 5.") != std::string::npos)
            << r.muted << r.sending << r.force;
        EXPECT_EQ(!r.sent, text.find("Session 1 is not sending: ignoring dtmf.") != std::string::npos);
        // The RTP manager was asked.
        EXPECT_EQ(r.sent, text.find("KoRTPManager::SendDTMF Id=0 dtmf=53") != std::string::npos);
    }
}

TEST_F(SessionTest, ClearedNotificationFlagSilencesTheSession) {
    QDSession session(1);
    session.SetState(S_State_In_Call);
    session.SetConfLegFlag(false);
    ui.clear();
    session.HandleMediaNotification(new TelephonyEvent(QD_Tel_Ringing_Ev_Type, &session, 0), false);
    session.HandleMediaNotification(nullptr, false);
    EXPECT_TRUE(ui.seen().empty());
    session.StartTone(DialTone);
    EXPECT_EQ(0, session.GetMediaFlags());
    EXPECT_FALSE(audio->IsConnected(ANALOG, 0));
    session.SetRecving(0);
    EXPECT_EQ(0, session.GetMediaFlags());
    EXPECT_TRUE(traced("ResetRecving ignored: session 1 is not receiving."));

    session.SetConfLegFlag(true);
    session.HandleMediaNotification(new TelephonyEvent(QD_Tel_Ringing_Ev_Type, &session, 0), true);
    EXPECT_EQ(std::vector<int>{QD_Tel_Ringing_Ev_Type}, ui.seen());
    EXPECT_EQ(std::vector<bool>{true}, ui.fronts);
}

// ------------------------------------------------------------------ timers, status

TEST_F(SessionTest, CallTimerStartsAndFreezes) {
    TestSession session(1);
    EXPECT_EQ(0, session.GetCallTimerMs());
    session.SetState(S_State_Trying);
    session.UpdateCallTimer();
    int32_t started = session.call_timer_;
    EXPECT_GE(started, int32_t(time(nullptr)) - 1);
    session.call_timer_ = started - 7; // seven seconds ago
    EXPECT_GE(session.GetCallTimerMs(), 7000);
    session.connect_time_.tv_sec = time(nullptr) - 5; // answered, then ended in the call
    session.SetState(S_State_Call_End);
    session.UpdateCallTimer();
    int32_t frozen = session.GetCallTimerMs();
    EXPECT_GE(frozen, 7000);
    EXPECT_LT(frozen, 60000);
    session.call_timer_ = frozen / 1000; // stays the same however long it waits
    EXPECT_EQ(frozen, session.GetCallTimerMs());

    // Never connected (a refused call): no time at all, not the clock's seconds.
    session.connect_time_ = timeval{0, 0};
    session.SetState(S_State_Trying);
    session.UpdateCallTimer();
    session.SetState(S_State_Call_End); // refused while trying: the timer was never frozen
    EXPECT_EQ(0, session.GetCallTimerMs());
    session.MarkCallEnd();
    EXPECT_EQ(0, session.GetCallDurationMs());
    session.call_end_time_ = 0; // still running
    EXPECT_EQ(0, session.GetCallDurationMs());

    session.connect_time_.tv_sec = time(nullptr) - 20;
    session.MarkCallEnd();
    session.call_end_time_ = int32_t(session.connect_time_.tv_sec) + 12;
    EXPECT_EQ(12000, session.GetCallDurationMs());
}

TEST_F(SessionTest, StatusIsLoggedAndReportedOnEveryStateChange) {
    QDSession session(2);
    ut.clear();
    session.SetState(S_State_Dialing);
    EXPECT_TRUE(traced("Session 2; State: S_State_Dialing; Active: no, Call Type: CT_NONE"));
    EXPECT_EQ(std::vector<std::string>{"44:LINE:2,S_State_Dialing,no"}, ut.seen());

    ut.connected = false;
    session.SetState(S_State_Trying);
    EXPECT_EQ(1u, ut.seen().size());
}

TEST_F(SessionTest, StatusPrintedOnTheTestTerminal) {
    qdtest::PtyPair pty;
    ASSERT_TRUE(pty.open());
    FILE* in = fdopen(dup(pty.slave), "r");
    FILE* out = fdopen(dup(pty.slave), "w");
    ASSERT_TRUE(in && out);
    {
        TTerminal term(in, out);
        QDSession session(1);
        session.SetState(S_State_Ringing);
        session.DumpStatus(true);
        std::string printed = pty.read_until("Call Type: CT_NONE");
        EXPECT_NE(std::string::npos, printed.find("Session 1; State: S_State_Ringing; Active: no; Call Type: CT_NONE"))
            << printed;
    }
    fclose(in);
    fclose(out);
}

// ------------------------------------------------------------------ construction

TEST_F(SessionTest, ConstructionTakesTheLineChannelAndIdentity) {
    TestSession one(1);
    auto two = std::make_unique<TestSession>(2);
    EXPECT_EQ(0, one.GetRtpChannel());
    EXPECT_EQ(1, two->GetRtpChannel());
    EXPECT_EQ(S_State_Idle, one.GetState());
    EXPECT_EQ("1001@10.1.2.3", one.mikey_.get_local_nai());
    EXPECT_TRUE(traced("Session 1; State: S_State_Idle; Active: no, Call Type: CT_NONE"));
    EXPECT_EQ(start_port, one.GetLocalRtpPort(false));
    EXPECT_EQ(start_port + 1002, two->GetLocalRtpPort(true));
    EXPECT_EQ(start_port, one.GetLocalRtpPort());
    EXPECT_EQ("10.1.2.3", std::string(one.GetLocalRtpAddress().c_str()));
    EXPECT_STREQ("RTP/AVP", one.GetMediaProtocol(false).c_str());
    EXPECT_STREQ("RTP/SAVP", one.GetMediaProtocol(true).c_str());
    one.media_encrypted_ = true;
    EXPECT_STREQ("RTP/SAVP", one.GetMediaProtocol().c_str());
    {
        sip_config_WA sip;
        sip->sdp_protocol.reset();
    }
    EXPECT_TRUE(one.GetMediaProtocol(false).empty());

    // No third channel: the line runs without media and the other lines keep theirs.
    TestSession three(3);
    EXPECT_EQ(-1, three.GetRtpChannel());
    EXPECT_TRUE(traced("Session 3 has no RTP channel"));
    three.SetState(S_State_In_Call);
    three.StartMedia();
    EXPECT_EQ(0x06, three.GetMediaFlags());
    EXPECT_FALSE(audio->IsConnected(RTP0, 0));
    EXPECT_FALSE(audio->IsConnected(RTP1, 0));
    EXPECT_EQ(0, three.GetLocalRtpPort(false));
    three.rtp_stopped_ = 0;
    three.Release();
    EXPECT_TRUE(QD::RTP_Monitor::instance()->GetHistory().empty());
    EXPECT_EQ(0, traced_count("CloseSession: Id="));

    // A deleted session gives its channel back.
    two.reset();
    two = std::make_unique<TestSession>(2);
    EXPECT_EQ(1, two->GetRtpChannel());
}

// ------------------------------------------------------------------ release

TEST_F(SessionTest, ReleaseTwiceReportsTwiceAndFreesOnce) {
    TestSession session(1);
    SdfCallObjectKey* key = nullptr;
    SdfCallObjectKey* aux = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitCallObjectKey(&key, nullptr));
    ASSERT_TRUE(sdf_ivk_uaInitCallObjectKey(&aux, nullptr));
    sdf_ivk_uaAddRefCallObjectKey(key); // the test's own reference shows the session's free
    sdf_ivk_uaAddRefCallObjectKey(aux);
    session.SetCallObjectKey(key);
    session.SetAuxCallObjectKey(aux);

    number_entry party;
    party.SetNumber("2002");
    party.name = "Far";
    session.SetRemotePartyEntry(party);
    session.local_party_ = party;
    session.call_log_kind_ = 1;
    session.ring_start_time_ = timeval{100, 1};
    session.connect_time_ = timeval{200, 2};
    session.hold_time_ = timeval{300, 3};
    session.SetCallId("pbx-7");
    session.SetSupervisorUri("sip:sup@pbx");
    session.SetActive(1);
    session.SetState(S_State_In_Call);
    session.StartTalkTime();
    session.StartMedia();
    session.rtp_stopped_ = 0; // media ran
    session.SetState(S_State_Error);
    ui.clear();
    ut.clear();

    session.Release();
    session.Release();

    EXPECT_EQ(1, key->refCount.load());
    EXPECT_EQ(1, aux->refCount.load());
    sdf_ivk_uaFreeCallObjectKey(key);
    sdf_ivk_uaFreeCallObjectKey(aux);
    EXPECT_TRUE(session.IsFree());
    EXPECT_EQ(2, ui.count(QD_Tel_Disconnected_Ev_Type));
    EXPECT_EQ(2, ui.count(QD_Tel_Encrypt_Off_Ev_Type));
    EXPECT_EQ(4u, ui.seen().size());
    EXPECT_EQ(std::vector<int>{1}, services.resets); // from S_State_Error only
    EXPECT_EQ(1, services.talk_starts);
    EXPECT_EQ(1, services.talk_stops);
    ASSERT_EQ(1u, services.call_ends.size());
    EXPECT_EQ(1, services.call_ends[0].first);
    EXPECT_EQ(200, services.call_ends[0].second);
    ASSERT_EQ(1u, QD::RTP_Monitor::instance()->GetHistory().size());
    EXPECT_EQ(1, QD::RTP_Monitor::instance()->GetHistory()[0].line_);
    EXPECT_EQ(1, traced_count("CloseSession: Id=0"));
    EXPECT_TRUE(ut.has("7:1"));

    EXPECT_EQ(S_State_Idle, session.GetState());
    EXPECT_FALSE(session.IsActive());
    EXPECT_EQ(0, session.GetMediaFlags());
    EXPECT_TRUE(session.GetRemoteParty().GetNumber().empty());
    EXPECT_TRUE(session.GetRemoteParty().name.empty());
    EXPECT_TRUE(session.GetLocalParty().GetNumber().empty());
    EXPECT_EQ(5, session.call_log_kind_);
    EXPECT_EQ(100, session.GetRingStartTime().tv_sec);
    EXPECT_EQ(200, session.GetConnectTime().tv_sec);
    EXPECT_EQ(300, session.GetHoldTime().tv_sec);
    EXPECT_TRUE(session.GetCallId().empty());
    EXPECT_TRUE(session.GetSupervisorUri().empty());
    EXPECT_TRUE(session.GetConfLegFlag());
    EXPECT_FALSE(audio->IsConnected(RTP0, 0));
}

// ------------------------------------------------------------------ the call object

TEST_F(SessionTest, FindCallObjectGoesThroughTheTable) {
    SipError err;
    ASSERT_TRUE(InitCallObjectTable(&err));
    SdfCallObject* call = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&call, &err));
    ASSERT_TRUE(sdf_ivk_uaSetCallIdInCallObjectKey(call->commonInfo->key, "abc@host", &err));
    SdfCallObjectKey* table_key = nullptr;
    ASSERT_TRUE(sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &table_key, &err));
    {
        CallObjectTableGuard guard;
        ASSERT_TRUE(sdf_ivk_uaHashAdd(GetCallObjectTable(), call, NewCallObjectHashKey(table_key, nullptr, &err),
                                      &err));
    }

    QDSession session(1);
    EXPECT_EQ(nullptr, session.FindCallObject(false));
    ASSERT_TRUE(session.SetCallObject(call));
    EXPECT_EQ(call, session.FindCallObject(false));

    // Without an auxiliary key the table is not even locked.
    std::promise<void> locked, done;
    std::thread holder([&] {
        CallObjectTableGuard guard;
        locked.set_value();
        done.get_future().wait();
    });
    locked.get_future().wait();
    auto result = std::async(std::launch::async, [&] { return session.FindCallObject(true); });
    EXPECT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
    done.set_value();
    holder.join();
    EXPECT_EQ(nullptr, result.get());

    // A call the table no longer holds is not found.
    {
        CallObjectTableGuard guard;
        CallObjectHashKey lookup{session.GetCallObjectKey(), nullptr};
        ASSERT_TRUE(sdf_ivk_uaHashRemove(GetCallObjectTable(), &lookup, &err));
    }
    EXPECT_EQ(nullptr, session.FindCallObject(false));
    FreeCallObjectTable();
}

TEST_F(SessionTest, MikeyTextGoesIntoTheServerTransactionBody) {
    QDSession session(2);
    session.SetMikeyMsgInSrvTran(nullptr, nullptr);
    EXPECT_TRUE(traced("Null mikey message"));

    SdfCallObject* call = nullptr;
    SipError err;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&call, &err));
    session.SetMikeyMsgInSrvTran(call, "QQ==");
    EXPECT_TRUE(traced("Unable to get message body from transaction. Session 2."));

    std::string sdp = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
                      "m=audio 1962 RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    SdpMessage* parsed = nullptr;
    ASSERT_TRUE(sdp_decodeMessage(sdp.data(), sdp.size(), &parsed, &err));
    SipMsgBody* body = nullptr;
    ASSERT_TRUE(sip_initSipMsgBody(&body, SipSdpBody, &err));
    ASSERT_TRUE(sip_setSdpInMsgBody(body, parsed, &err));
    sip_freeSdpMessage(parsed);
    ASSERT_TRUE(sdf_listAppend(&call->uasTransaction->bodies, body, &err));
    session.SetMikeyMsgInSrvTran(call, "QUJD");
    EXPECT_TRUE(traced("SetMikeyMsgInSrvTran: done"));
    SdpMediaInfo info;
    ASSERT_EQ(0, FillSdpMediaInfoFromMsgBody(&info, body, -1));
    EXPECT_STREQ("QUJD", info.mikey.c_str());
    sdf_ivk_uaFreeCallObject(call);
}

// ------------------------------------------------------------------ policies and flags

TEST_F(SessionTest, EncryptionPolicyFollowsTheConference) {
    const struct {
        int mode;
        bool conference, encrypted;
        int policy;
    } rows[] = {
        {3, false, false, 3}, {0, false, true, 0}, {1, false, false, 1},
        {0, true, true, 2},   {2, true, false, 3}, {3, true, true, 2},
    };
    QDSession session(1);
    for (const auto& r : rows) {
        {
            sip_config_WA sip;
            sip->encryption_mode = r.mode;
        }
        set_conference(1, r.conference);
        services.conference_encrypted = r.encrypted;
        EXPECT_EQ(r.policy, session.GetEncryptionPolicy()) << r.mode << r.conference << r.encrypted;
        EXPECT_TRUE(traced("GetEncryptionPolicy: line 1 policy " + std::to_string(r.policy) + " \n"));
    }
}

TEST_F(SessionTest, ActivationReportsOnlyChanges) {
    TestSession session(1);
    ui.clear();
    ut.clear();
    session.SetActive(1);
    EXPECT_TRUE(session.IsActive());
    EXPECT_EQ(std::vector<int>{QD_Tel_Line_Activated_Ev_Type}, ui.seen());
    EXPECT_TRUE(ut.has("19:ACTIV:1"));

    ui.clear();
    ut.clear();
    int dumps = traced_count("Session 1; State:");
    session.SetActive(1);
    EXPECT_TRUE(ui.seen().empty());
    EXPECT_FALSE(ut.has("19:ACTIV:1"));
    EXPECT_EQ(dumps + 1, traced_count("Session 1; State:"));

    session.SetState(S_State_Ringing);
    session.StartTone(RingInt);
    session.SetActive(0);
    EXPECT_FALSE(session.IsActive());
    EXPECT_TRUE(ut.has("19:DEACT:1"));
    EXPECT_EQ(0, session.GetMediaFlags());
    EXPECT_EQ(1, session.second_call_rings);
    EXPECT_TRUE(traced("Session 1; State: S_State_Ringing; Active: no, Call Type: CT_NONE"));
    session.SetActive(0);
    EXPECT_EQ(1, session.second_call_rings);
}

TEST_F(SessionTest, SmallAccessors) {
    TestSession session(1);
    const struct {
        int hook_id, status;
    } hooks[] = {{0, 1}, {1, 2}, {2, 4}, {3, 0}, {7, 0}};
    for (const auto& h : hooks) {
        HookEvent event(BN_SPEAKER, nullptr, HookEvent::HookId(h.hook_id));
        EXPECT_EQ(h.status, session.GetHookLineStatus(&event)) << h.hook_id;
    }
    EXPECT_EQ(0, session.GetHookLineStatus(nullptr));
    session.SetHookLineStatusValue(QDSession::HOOK_LINE_PAGE);
    EXPECT_TRUE(session.IsPageCall());

    // The call id reports to the PBX only for a conference line, and never when empty.
    session.SetCallId("a1");
    set_conference(1, true);
    session.SetCallId("");
    EXPECT_TRUE(services.status_updates.empty());
    session.SetCallId("b2");
    EXPECT_EQ(std::vector<bool>{false}, services.status_updates);
    EXPECT_STREQ("b2", session.GetCallId().c_str());

    // Talk time runs once however often it is started or stopped.
    session.StopTalkTime();
    session.StartTalkTime();
    session.StartTalkTime();
    EXPECT_TRUE(session.IsTalkTimeRunning());
    session.StopTalkTime();
    session.StopTalkTime();
    EXPECT_EQ(1, services.talk_starts);
    EXPECT_EQ(1, services.talk_stops);
    EXPECT_EQ(1u, services.call_ends.size());

    EXPECT_FALSE(session.IsEncrypted());
    EXPECT_EQ(CT_NONE, session.GetCallType());
    EXPECT_EQ(nullptr, session.GetPeerSession());
    session.SetPeerSession(&session);
    EXPECT_EQ(&session, session.GetPeerSession());
}

// Readers on other threads (the UI, the terminal) see whole values while the
// dispatch thread changes the session; run under the tsan preset. The reader
// reads what the line view, the LED manager and the console show: the line's
// status code (a paging call's too), its busy sub-state, the parties and the
// times.
TEST_F(SessionTest, ReadersOnOtherThreadsDuringChanges) {
    QDSession session(1);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            number_entry remote = session.GetRemoteParty();
            int state = session.GetState();
            EXPECT_TRUE(state >= 0 && state <= 15);
            (void)session.IsActive();
            (void)session.GetMediaFlags();
            (void)session.GetConfLegFlag();
            (void)session.GetStateName();
            (void)session.GetCallTimerMs();
            (void)remote.GetNumber();
            const int code = session.GetLineStatusCode();
            EXPECT_TRUE(code >= 0 && code <= 15) << code;
            (void)session.IsPageCall();
            (void)session.GetSubState();
            (void)session.GetCallDurationMs();
            (void)session.GetLocalParty();
            (void)session.GetConnectTime();
            (void)session.GetHoldTime();
            (void)session.GetCallType();
            (void)session.IsEncrypted();
            ++reads;
        }
    });
    number_entry party;
    party.SetNumber("3003");
    for (int i = 0; i < 200; ++i) {
        session.SetRemotePartyEntry(party);
        session.SetHookLineStatusValue(i % 3 == 0 ? QDSession::HOOK_LINE_PAGE : QDSession::HOOK_LINE_ORDINARY);
        session.SetState(i % 2 ? S_State_Trying : S_State_In_Call);
        session.StartMedia();
        session.SetActive(i & 1);
        session.SetState(S_State_Call_End);
        session.Release();
    }
    while (reads.load() < 10)
        std::this_thread::yield();
    stop = true;
    reader.join();
    EXPECT_EQ(S_State_Idle, session.GetState());
}

} // namespace
