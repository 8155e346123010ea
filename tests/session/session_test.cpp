// test-labels: unit
// Call sessions: a session is free while it holds no call, and the audio settings
// decide automatic answer, distinct ringing, the end of a call and the dial tone.
#include "config/config_fixture.h"
#include "session/session.h"

namespace {

using SessionTest = configtest::ConfigTest;

TEST_F(SessionTest, FreeWhileItHoldsNoCall)
{
    QDSession session(2);
    EXPECT_EQ(2, session.GetLine());
    EXPECT_TRUE(session.IsFree());
    SdfCallObject* call = nullptr;
    SipError err;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&call, &err));
    session.SetCallObject(call);
    EXPECT_FALSE(session.IsFree());
    EXPECT_EQ(2, sdf_ivk_uaGetRefCount(call));
    session.SetCallObject(nullptr);
    EXPECT_TRUE(session.IsFree());
    EXPECT_EQ(1, sdf_ivk_uaGetRefCount(call));
    session.SetCallObject(call); // released with the session
    sdf_ivk_uaFreeCallObject(call);
}

TEST_F(SessionTest, AudioSettingsSteerNewAndEndedCalls)
{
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

} // namespace
