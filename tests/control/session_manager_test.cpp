// test-labels: unit
// Session manager: start and shut-down of the SIP side with the retransmission limits
// of the settings, the event queue, and the call-object table with its limits, the
// key kept in the call's application data and the invalidation of queued events.
#include "config/config_fixture.h"
#include "control/session_manager.h"
#include "core/qd_sip_event.h"
#include "sip/call_object_table.h"

#include <memory>
#include <string>
#include <vector>

namespace {

class SessionManagerTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("SIP", {true, 4, 35}, true);
        owned_.reset(new QDSessionManager);
        for (uint32_t k = 0; k < SDF_HANDLE_KINDS; ++k)
            baseline_[k] = sdf_fn_uaLiveHandles(static_cast<SdfHandleKind>(k));
        SdfCallbacks callbacks = sdf_fn_uaCallbacks();
        callbacks.freeAppData = FreeCallObjectAppData;
        sdf_ivk_uaSetCallbacks(&callbacks);
    }
    void TearDown() override {
        owned_.reset();
        sdf_ivk_uaSetCallbacks(nullptr);
        for (uint32_t k = 0; k < SDF_HANDLE_KINDS; ++k)
            EXPECT_EQ(baseline_[k], sdf_fn_uaLiveHandles(static_cast<SdfHandleKind>(k)))
                << "toolkit handles of kind " << k << " leaked or released twice";
        ConfigTest::TearDown();
    }

    // A call of the given Call-ID (one reference for the test).
    static SdfCallObject* make_call(const std::string& callId) {
        SdfCallObject* call = nullptr;
        SipError err;
        EXPECT_TRUE(sdf_ivk_uaInitCall(&call, &err));
        EXPECT_TRUE(sdf_ivk_uaSetCallIdInCallObjectKey(call->commonInfo->key, callId.c_str(), &err));
        EXPECT_TRUE(sdf_ivk_uaSetTagInCallObjectKey(call->commonInfo->key, SDF_KEY_FROM, "ltag", &err));
        call->commonInfo->key->caller = true;
        return call;
    }

    std::unique_ptr<QDSessionManager> owned_;
    // Built after the library started (its log needs the debug manager).
    QDSessionManager& mgr() { return *owned_; }

private:

private:
    int64_t baseline_[SDF_HANDLE_KINDS] = {};
};

TEST_F(SessionManagerTest, RetransmissionLimitsFollowTheSettings)
{
    struct Case {
        int32_t setting;
        uint32_t invite, non_invite;
    } cases[] = {{0, 5, 9}, {-1, 5, 9}, {1, 0, 0}, {3, 2, 2}, {6, 5, 5}, {7, 5, 6}, {10, 5, 9}, {11, 5, 9}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.invite, QDSessionManager::InviteRetransFor(c.setting)) << c.setting;
        EXPECT_EQ(c.non_invite, QDSessionManager::NonInviteRetransFor(c.setting)) << c.setting;
    }

    {
        sip_config_WA sip;
        sip->sip_invite_retrans = 3;
        sip->sip_non_invite_retrans = 11;
    }
    EXPECT_TRUE(mgr().IsActive());
    ASSERT_TRUE(mgr().Start());
    EXPECT_TRUE(sdf_fn_uaToolkitStarted());
    uint32_t invite = 0, non_invite = 0;
    sdf_fn_uaGetRetransCount(&invite, &non_invite);
    EXPECT_EQ(2u, invite);
    EXPECT_EQ(9u, non_invite);
    EXPECT_NE(nullptr, GetCallObjectTable()->impl);
    EXPECT_FALSE(traced("non-threaded mode"));

    mgr().Shutdown(); // ends the SIP timer thread, the table and the toolkit
    EXPECT_FALSE(mgr().IsActive());
    EXPECT_FALSE(sdf_fn_uaToolkitStarted());
    EXPECT_EQ(nullptr, GetCallObjectTable()->impl);
}

TEST_F(SessionManagerTest, EventsQueueInOrderWithFrontFirst)
{
    mgr().PostEvent(new SipEvent(QD_Sip_Bye, nullptr));
    mgr().PostEvent(new SipEvent(QD_Sip_Cancel, nullptr));
    mgr().PostEvent(new SipEvent(QD_Sip_Ok, nullptr), true);
    EXPECT_TRUE(traced("Event posted QD_Sip_Event(QD_Sip_Ok)"));
    std::vector<int> order;
    while (QDEvent* event = mgr().TakeEvent(0)) {
        order.push_back(static_cast<SipEvent*>(event)->GetType());
        event->release();
    }
    EXPECT_EQ((std::vector<int>{QD_Sip_Ok, QD_Sip_Bye, QD_Sip_Cancel}), order);
    EXPECT_EQ(nullptr, mgr().TakeEvent(20)); // waits, then gives up
    mgr().PostEvent(new SipEvent(QD_Sip_Bye, nullptr)); // released by the shut-down
}

TEST_F(SessionManagerTest, CallTableAddsFindsAndDeletesCalls)
{
    ASSERT_TRUE(mgr().Start());
    SdfCallObject* call = make_call("first@phone");
    ASSERT_TRUE(mgr().AddCallToHash(call));
    EXPECT_TRUE(traced("Call added to hash table."));
    EXPECT_EQ(2, sdf_ivk_uaGetRefCount(call));
    // The application data carries the call's key.
    auto* data = static_cast<CallObjectHashKey*>(call->appData->data);
    ASSERT_NE(nullptr, data);
    EXPECT_STREQ("first@phone", data->callObjectKey->callId);
    EXPECT_EQ(nullptr, data->message);

    // Found by a look-up key of the same call.
    CallObjectHashKey lookup{call->commonInfo->key, nullptr};
    {
        CallObjectTableGuard guard;
        EXPECT_EQ(call, sdf_ivk_uaHashFetch(GetCallObjectTable(), &lookup));
        sdf_ivk_uaHashRelease(GetCallObjectTable(), &lookup);
    }

    // A queued event of this call is invalidated by the removal, one of another not.
    SdfCallObject* other = make_call("second@phone");
    SipEvent* mine = new SipEvent(QD_Sip_Bye, call);
    SipEvent* theirs = new SipEvent(QD_Sip_Bye, other);
    mgr().PostEvent(mine);
    mgr().PostEvent(theirs);
    mgr().DeleteCallFromHash(call);
    EXPECT_TRUE(mine->IsInvalidated());
    EXPECT_FALSE(theirs->IsInvalidated());
    EXPECT_EQ(1, sdf_ivk_uaGetRefCount(call));
    EXPECT_FALSE(traced("Failed to delete call from the hash table."));
    mgr().DeleteCallFromHash(call);
    EXPECT_TRUE(traced("Failed to delete call from the hash table."));

    while (QDEvent* event = mgr().TakeEvent(0))
        event->release();
    sdf_ivk_uaFreeCallObject(call);
    sdf_ivk_uaFreeCallObject(other);
}

TEST_F(SessionManagerTest, TableTakesAHundredCalls)
{
    // Before the start there is no table.
    SdfCallObject* early = make_call("early");
    EXPECT_FALSE(mgr().AddCallToHash(early));
    EXPECT_TRUE(traced("Hash table is full. Can not add new call object."));
    sdf_ivk_uaFreeCallObject(early);

    ASSERT_TRUE(mgr().Start());
    std::vector<SdfCallObject*> calls;
    for (int i = 0; i < 101; ++i)
        calls.push_back(make_call("call-" + std::to_string(i)));
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(mgr().AddCallToHash(calls[static_cast<size_t>(i)])) << i;
    EXPECT_FALSE(mgr().AddCallToHash(calls[100]));
    EXPECT_EQ(1, sdf_ivk_uaGetRefCount(calls[100]));
    // A call whose key is already in the table is refused.
    SdfCallObject* again = make_call("call-7");
    mgr().DeleteCallFromHash(calls[0]);
    EXPECT_FALSE(mgr().AddCallToHash(again));
    EXPECT_TRUE(traced("Failed to add call to hash table. All call objects are in use."));
    EXPECT_EQ(1, sdf_ivk_uaGetRefCount(again));
    sdf_ivk_uaFreeCallObject(again);

    mgr().Shutdown(); // the table gives back its references
    for (SdfCallObject* call : calls) {
        EXPECT_EQ(1, sdf_ivk_uaGetRefCount(call));
        sdf_ivk_uaFreeCallObject(call);
    }
}

TEST_F(SessionManagerTest, RegistrationAndProxyState)
{
    RegistrationStatus& primary = mgr().PrimaryRegistrationStatus();
    EXPECT_EQ(SIP_REGISTRATION_ERROR, primary.GetStatusCode());
    EXPECT_EQ(nullptr, primary.GetProxyAddress());
    mgr().OnRegistrationResult(SIP_REGISTRATION_OK, "OK", true, "10.0.0.1");
    EXPECT_EQ(SIP_REGISTRATION_OK, primary.GetStatusCode());
    EXPECT_STREQ("10.0.0.1", primary.GetProxyAddress());
    EXPECT_EQ(SIP_REGISTRATION_ERROR, mgr().BackupRegistrationStatus().GetStatusCode());

    // Not known before a Server header was seen: counts as third party.
    EXPECT_EQ(2, mgr().IsThirdPartyProxy());
    mgr().SetPrimaryThirdPartyProxy(true);
    EXPECT_TRUE(mgr().IsThirdPartyProxy());
    mgr().SetBackupThirdPartyProxy(false);
    mgr().SetBackupRegistrationInUse(true);
    EXPECT_FALSE(mgr().IsThirdPartyProxy());
    mgr().SetBackupThirdPartyProxy(true);
    EXPECT_TRUE(mgr().IsThirdPartyProxy());

    EXPECT_EQ(SUB_STATE_INACTIVE, mgr().GetSubscriptionState());
    mgr().SetSubscriptionState(SUB_STATE_PENDING);
    EXPECT_EQ(SUB_STATE_PENDING, mgr().GetSubscriptionState());

    EXPECT_FALSE(mgr().AreCallsBlocked());
    mgr().BlockCalls();
    EXPECT_TRUE(mgr().AreCallsBlocked());
    mgr().UnblockCalls();
    EXPECT_FALSE(mgr().AreCallsBlocked());
    EXPECT_FALSE(mgr().IsMessageWaiting());
    mgr().SetMessageWaiting(true);
    EXPECT_TRUE(mgr().IsMessageWaiting());

    // The SIP layer reaches the manager through its operations while it exists.
    EXPECT_EQ(&mgr(), GetSipSessionOperations());
    owned_.reset();
    EXPECT_EQ(nullptr, GetSipSessionOperations());
}

} // namespace
