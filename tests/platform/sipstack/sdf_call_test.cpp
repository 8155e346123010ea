// Toolkit call model: call objects and their references, keys and their comparison,
// common information, application data, event contexts and persistent header lists.
#include "support/sdf_handle_test.h"

#include <cstddef>
#include <cstring>
#include <string>

namespace {

int g_app_data_frees = 0;
int g_context_frees = 0;

// The program keeps a call key in the application data and frees it in its callback.
bool free_app_data(SdfAppData* appData, SipError* err)
{
    ++g_app_data_frees;
    sdf_ivk_uaFreeCallObjectKey(static_cast<SdfCallObjectKey*>(appData->data));
    appData->data = nullptr;
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

bool free_event_context(SdfEventContext* ctx, SipError*)
{
    ++g_context_frees;
    sdf_ivk_uaFreeAppData(static_cast<SdfAppData*>(ctx->data));
    return true;
}

class SdfCallTest : public qdtest::SdfHandleTest {
protected:
    void SetUp() override
    {
        SdfHandleTest::SetUp();
        g_app_data_frees = 0;
        g_context_frees = 0;
        SdfCallbacks cb{};
        cb.freeAppData = free_app_data;
        cb.freeEventContext = free_event_context;
        sdf_ivk_uaSetCallbacks(&cb);
    }

    // A call with the given Call-ID and tags; caller says whether this side sent the
    // first request (From is us).
    SdfCallObject* make_call(const char* callId, const char* fromTag, const char* toTag,
                             bool caller = false, uint32_t remoteCseq = 0)
    {
        SdfCallObject* call = nullptr;
        EXPECT_TRUE(sdf_ivk_uaInitCall(&call, nullptr));
        SdfCallObjectKey* key = call->commonInfo->key;
        if (callId) {
            EXPECT_TRUE(sdf_ivk_uaSetCallIdInCallObjectKey(key, callId, nullptr));
        }
        sdf_ivk_uaSetNameInfo(key->from, "\"Alice\"", "alice@example.com", 5060, "sip", nullptr);
        sdf_ivk_uaSetNameInfo(key->to, nullptr, "bob@example.com", 0, "sip", nullptr);
        if (fromTag)
            sdf_ivk_uaSetTagInCallObjectKey(key, SDF_KEY_FROM, fromTag, nullptr);
        if (toTag)
            sdf_ivk_uaSetTagInCallObjectKey(key, SDF_KEY_TO, toTag, nullptr);
        key->caller = caller;
        call->commonInfo->remoteCseq = remoteCseq;
        return call;
    }
};

TEST_F(SdfCallTest, NewCallIsIdleWithOneReferenceAndEmptyTransactions)
{
    SdfCallObject* call = nullptr;
    SipError err = 0;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&call, &err));
    EXPECT_EQ(SDF_ERR_NONE, err);
    // The call state is the first member of the call information, which comes first.
    EXPECT_EQ(0u, offsetof(SdfCallObject, callInfo));
    EXPECT_EQ(0u, offsetof(SdfCallInfo, state));
    EXPECT_EQ(1u, call->callInfo.state);
    EXPECT_EQ(1, sdf_ivk_uaGetRefCount(call));
    for (SdfTransaction* t : {call->uacTransaction, call->uasTransaction}) {
        ASSERT_NE(nullptr, t);
        EXPECT_EQ(SDF_TXN_IDLE, t->state);
        EXPECT_EQ(nullptr, t->message);
        EXPECT_EQ(-1, t->socket);
        EXPECT_EQ(0u, t->headerLists.size);
        EXPECT_EQ(0u, t->bodies.size);
    }
    EXPECT_EQ(0u, call->persistentHeaders.size);
    EXPECT_EQ(0u, call->persistentBodies.size);
    EXPECT_EQ(nullptr, call->initData);
    ASSERT_NE(nullptr, call->appData);
    EXPECT_EQ(nullptr, call->appData->data);
    const char* text = nullptr;
    EXPECT_FALSE(sdf_ivk_uaGetCallIdFromCallObjectKey(call->commonInfo->key, &text, &err));
    EXPECT_EQ(SDF_ERR_NO_SUCH_ELEMENT, err);
    sdf_ivk_uaFreeCallObject(call);
}

TEST_F(SdfCallTest, LastReferenceFreesTheCallAndItsApplicationDataOnce)
{
    SdfCallObject* call = make_call("c1@host", "ft", nullptr);
    // As the call table does: a copy of the call's key in the application data.
    SdfCallObjectKey* key = nullptr;
    ASSERT_TRUE(sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &key, nullptr));
    call->appData->data = key;

    ASSERT_TRUE(sdf_ivk_uaAddRefCallObject(call, nullptr));
    ASSERT_TRUE(sdf_ivk_uaLockCallObject(call, nullptr)); // recursive with AddRef inside
    ASSERT_TRUE(sdf_ivk_uaAddRefCallObject(call, nullptr));
    ASSERT_TRUE(sdf_ivk_uaUnlockCallObject(call, nullptr));
    EXPECT_EQ(3, sdf_ivk_uaGetRefCount(call));

    // A key taken from the call outlives it.
    SdfCallObjectKey* held = nullptr;
    ASSERT_TRUE(sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &held, nullptr));

    sdf_ivk_uaFreeCallObject(call);
    sdf_ivk_uaFreeCallObject(call);
    EXPECT_EQ(0, g_app_data_frees);
    EXPECT_EQ(1, sdf_fn_uaLiveHandles(SDF_HANDLE_CALL_OBJECT));
    sdf_ivk_uaFreeCallObject(call);
    EXPECT_EQ(1, g_app_data_frees);
    EXPECT_EQ(0, sdf_fn_uaLiveHandles(SDF_HANDLE_CALL_OBJECT));

    const char* id = nullptr;
    ASSERT_TRUE(sdf_ivk_uaGetCallIdFromCallObjectKey(held, &id, nullptr));
    EXPECT_STREQ("c1@host", id);
    sdf_ivk_uaFreeCallObjectKey(held);
}

TEST_F(SdfCallTest, KeyComparisonResults)
{
    struct Case {
        const char* what;
        const char* callIdA;
        const char* fromA;
        const char* toA;
        bool callerA;
        uint32_t cseqA;
        const char* callIdB;
        const char* fromB;
        const char* toB;
        bool callerB;
        uint32_t cseqB;
        uint32_t expected;
    } cases[] = {
        // new call (A) against stored call (B)
        {"same Call-ID and tags", "id1", "f1", "t1", false, 1, "id1", "f1", "t1", false, 1, 1},
        {"retransmitted INVITE, no To tag yet", "id1", "f1", nullptr, false, 1, "id1", "f1", "t1", false, 1, 1},
        {"remote tag differs", "id1", "f2", "t1", false, 1, "id1", "f1", "t1", false, 1, 2},
        {"forked answer: To tags differ", "id1", "f1", "t2", true, 0, "id1", "f1", "t1", true, 0, 2},
        {"response to our request, first To tag", "id1", "f1", "t9", true, 0, "id1", "f1", nullptr, true, 0, 1},
        {"far end's BYE in our call", "id1", "t1", "f1", false, 2, "id1", "f1", "t1", true, 0, 1},
        {"different Call-ID", "id2", "f1", "t1", false, 1, "id1", "f1", "t1", false, 1, 0},
        {"missing Call-ID", nullptr, "f1", "t1", false, 1, "id1", "f1", "t1", false, 1, 0},
        {"stored call without Call-ID", "id1", "f1", "t1", false, 1, nullptr, "f1", "t1", false, 1, 0},
        {"overlap dialling: new INVITE, higher CSeq", "id1", "f1", nullptr, false, 2, "id1", "f1", "t1", false, 1, 3},
    };
    for (const Case& c : cases) {
        SdfCallObject* a = make_call(c.callIdA, c.fromA, c.toA, c.callerA, c.cseqA);
        SdfCallObject* b = make_call(c.callIdB, c.fromB, c.toB, c.callerB, c.cseqB);
        uint32_t result = 99;
        SipError err = 0;
        EXPECT_TRUE(sdf_ivk_uaCompareCallObjectKeys(a, b, nullptr, &result, &err)) << c.what;
        EXPECT_EQ(c.expected, result) << c.what;
        EXPECT_EQ(SDF_ERR_NONE, err) << c.what;
        sdf_ivk_uaFreeCallObject(a);
        sdf_ivk_uaFreeCallObject(b);
    }
}

TEST_F(SdfCallTest, ComparisonOfTemporaryCallsWithLentKeys)
{
    // The call table compares keys by lending them to two call objects built on the
    // stack with fresh common information, and takes them back afterwards.
    SdfCallObject* stored = make_call("id7", "f1", "t1");
    SdfCallObject* other = make_call("id7", "f1", "t2");
    SdfCallObject tmpA{}, tmpB{};
    ASSERT_TRUE(sdf_ivk_uaInitCommonInfo(&tmpA.commonInfo, nullptr));
    ASSERT_TRUE(sdf_ivk_uaInitCommonInfo(&tmpB.commonInfo, nullptr));
    sdf_ivk_uaFreeCallObjectKey(tmpA.commonInfo->key);
    sdf_ivk_uaFreeCallObjectKey(tmpB.commonInfo->key);
    tmpA.commonInfo->key = stored->commonInfo->key;
    tmpB.commonInfo->key = other->commonInfo->key;

    uint32_t result = 2;
    EXPECT_TRUE(sdf_ivk_uaCompareCallObjectKeys(&tmpB, &tmpA, nullptr, &result, nullptr));
    EXPECT_EQ(2u, result);

    tmpA.commonInfo->key = nullptr;
    tmpB.commonInfo->key = nullptr;
    sdf_ivk_uaFreeCommonInfo(tmpA.commonInfo);
    sdf_ivk_uaFreeCommonInfo(tmpB.commonInfo);
    tmpB.commonInfo = nullptr;
    // A failed comparison leaves the result as it was.
    result = 2;
    SipError err = 0;
    EXPECT_FALSE(sdf_ivk_uaCompareCallObjectKeys(&tmpB, stored, nullptr, &result, &err));
    EXPECT_EQ(2u, result);
    EXPECT_EQ(SDF_ERR_INVALID_PARAM, err);
    sdf_ivk_uaFreeCallObject(stored);
    sdf_ivk_uaFreeCallObject(other);
}

TEST_F(SdfCallTest, KeyCloneTagsPartiesAndCommonInfo)
{
    SdfCallObject* call = make_call("abc@h", "ftag", "ttag", true);
    SdfCallObjectKey* key = nullptr;
    ASSERT_TRUE(sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &key, nullptr));
    // The application-data clone: a fresh key filled from the source key.
    SdfCallObjectKey* copy = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitCallObjectKey(&copy, nullptr));
    ASSERT_TRUE(sdf_ivk_uaCloneCallObjectKey(copy, key, nullptr));
    sdf_ivk_uaFreeCallObjectKey(key);
    sdf_ivk_uaSetTagInCallObjectKey(call->commonInfo->key, SDF_KEY_TO, "changed", nullptr);

    const char* text = nullptr;
    ASSERT_TRUE(sdf_ivk_uaGetTagFromCallObjectKey(copy, SDF_KEY_TO, &text, nullptr));
    EXPECT_STREQ("ttag", text); // a deep copy
    ASSERT_TRUE(sdf_ivk_uaGetTagFromCallObjectKey(copy, SDF_KEY_FROM, &text, nullptr));
    EXPECT_STREQ("ftag", text);
    EXPECT_TRUE(copy->caller);
    EXPECT_STREQ("alice@example.com", copy->from->address);
    sdf_ivk_uaFreeCallObjectKey(copy);

    SdfNameInfo* from = nullptr;
    ASSERT_TRUE(sdf_ivk_uaGetFromInfoFromCallObject(call, &from, nullptr));
    EXPECT_STREQ("\"Alice\"", from->displayName);
    EXPECT_STREQ("alice@example.com", from->address);
    EXPECT_EQ(5060, from->port);
    sdf_ivk_uaFreeNameInfo(from);

    ASSERT_TRUE(sdf_ivk_uaSetTo(call, "", "carol@example.com", 5070, "sip", nullptr));
    SdfNameInfo* to = nullptr;
    ASSERT_TRUE(sdf_ivk_uaGetToInfoFromCallObject(call, &to, nullptr));
    EXPECT_STREQ("carol@example.com", to->address);
    EXPECT_EQ(5070, to->port);
    EXPECT_EQ(nullptr, to->tag);
    sdf_ivk_uaFreeNameInfo(to);

    SdfCommonInfo* ci = nullptr;
    ASSERT_TRUE(sdf_ivk_uaGetCommonInfoFromCallObject(call, &ci, nullptr));
    ci->localCseq = 7;
    ci->remoteCseq = 9;
    EXPECT_EQ(7u, call->commonInfo->localCseq);
    sdf_ivk_uaFreeCommonInfo(ci);
    sdf_ivk_uaFreeCallObject(call);
}

TEST_F(SdfCallTest, PersistentHeaderListsByCorrelation)
{
    SdfCallObject* call = make_call("id", "f", nullptr);
    const char* corrs[] = {SDF_CORR_ROUTE_SET, SDF_CORR_CUSTOM, SDF_CORR_ROUTE_SET,
                           SDF_CORR_CUSTOM};
    for (const char* corr : corrs) {
        SdfHeaderList* hl = nullptr;
        ASSERT_TRUE(sdf_ivk_uaInitHeaderList(&hl, 8, corr, nullptr));
        ASSERT_TRUE(sdf_listAppend(&call->persistentHeaders, hl, nullptr));
    }
    ASSERT_TRUE(sdf_ivk_uaDeleteHeaderListByCorrelation(call, "uat-routeset", nullptr));
    ASSERT_EQ(2u, call->persistentHeaders.size);
    ASSERT_TRUE(sdf_ivk_uaDeleteHeaderListByCorrelation(call, "none-such", nullptr));

    ASSERT_TRUE(sdf_ivk_uaMoveHeaderListByCorrelation(call, "korvan_cust_corr",
                                                      call->uacTransaction, nullptr));
    EXPECT_EQ(0u, call->persistentHeaders.size);
    ASSERT_EQ(2u, call->uacTransaction->headerLists.size);
    auto* moved = static_cast<SdfHeaderList*>(call->uacTransaction->headerLists.items[0]);
    EXPECT_STREQ("korvan_cust_corr", moved->correlation);
    EXPECT_EQ(8u, moved->type);

    // Nothing kept under a correlation: copies and moves add nothing.
    SdfList bodies;
    sdf_listInit(&bodies, nullptr, nullptr);
    EXPECT_TRUE(sdf_ivk_uaMoveMsgBodyFromPersistent(call, SDF_CORR_CUSTOM, &bodies, nullptr));
    EXPECT_EQ(0u, bodies.size);
    SipMsgBody* body = nullptr;
    SipError err = 0;
    EXPECT_FALSE(sdf_ivk_uaGetMsgBody(call, SDF_CORR_SESSION_SDP, 0, &body, &err));
    EXPECT_EQ(SDF_ERR_NO_SUCH_ELEMENT, err);
    sdf_ivk_uaFreeCallObject(call); // frees the moved lists with the transaction
}

TEST_F(SdfCallTest, EventContextFreesItsDataOnceWithItsLastReference)
{
    SdfCallObject* call = make_call("id", "f", nullptr);
    SdfEventContext* ctx = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitEventContext(&ctx, nullptr));
    SdfAppData* app = nullptr;
    ASSERT_TRUE(sdf_ivk_uaGetAppDataFromCallObject(call, &app, nullptr));
    ctx->data = app;
    sdf_ivk_uaAddRefEventContext(ctx);
    sdf_ivk_uaFreeEventContext(ctx);
    EXPECT_EQ(0, g_context_frees);
    sdf_ivk_uaFreeEventContext(ctx);
    EXPECT_EQ(1, g_context_frees);
    sdf_ivk_uaFreeCallObject(call);
}

TEST_F(SdfCallTest, NullArgumentsGiveFalseAndInvalidParameter)
{
    SdfCallObject* call = make_call("id", "f", nullptr);
    SdfCallObjectKey* key = nullptr;
    SdfCommonInfo* ci = nullptr;
    SdfAppData* app = nullptr;
    SdfNameInfo* ni = nullptr;
    uint32_t result = 0;
    const char* text = nullptr;
    SipError err = 0;
    struct {
        const char* what;
        bool ok;
    } cases[] = {
        {"InitCall", sdf_ivk_uaInitCall(nullptr, &err)},
        {"GetKey null call", sdf_ivk_uaGetCallObjectKeyFromCallObject(nullptr, &key, &err)},
        {"GetKey null out", sdf_ivk_uaGetCallObjectKeyFromCallObject(call, nullptr, &err)},
        {"GetCommonInfo", sdf_ivk_uaGetCommonInfoFromCallObject(nullptr, &ci, &err)},
        {"GetAppData", sdf_ivk_uaGetAppDataFromCallObject(nullptr, &app, &err)},
        {"Compare null new", sdf_ivk_uaCompareCallObjectKeys(nullptr, call, nullptr, &result, &err)},
        {"Compare null result", sdf_ivk_uaCompareCallObjectKeys(call, call, nullptr, nullptr, &err)},
        {"InitKey", sdf_ivk_uaInitCallObjectKey(nullptr, &err)},
        {"CloneKey", sdf_ivk_uaCloneCallObjectKey(nullptr, call->commonInfo->key, &err)},
        {"GetCallId", sdf_ivk_uaGetCallIdFromCallObjectKey(nullptr, &text, &err)},
        {"GetTag", sdf_ivk_uaGetTagFromCallObjectKey(nullptr, SDF_KEY_TO, &text, &err)},
        {"InitCommonInfo", sdf_ivk_uaInitCommonInfo(nullptr, &err)},
        {"GetFromInfo", sdf_ivk_uaGetFromInfoFromCallObject(nullptr, &ni, &err)},
        {"SetTo", sdf_ivk_uaSetTo(call, "x", nullptr, 0, "sip", &err)},
        {"CloneNameInfo", sdf_ivk_uaCloneNameInfo(nullptr, nullptr, &err)},
        {"InitHeaderList", sdf_ivk_uaInitHeaderList(nullptr, 8, "c", &err)},
        {"DeleteHeaderList", sdf_ivk_uaDeleteHeaderListByCorrelation(call, nullptr, &err)},
        {"MoveHeaderList", sdf_ivk_uaMoveHeaderListByCorrelation(call, "c", nullptr, &err)},
        {"CopyBodiesTo", sdf_ivk_uaCopyMsgBodyToPersistent(nullptr, nullptr, "c", &err)},
        {"Lock", sdf_ivk_uaLockCallObject(nullptr, &err)},
        {"AddRef", sdf_ivk_uaAddRefCallObject(nullptr, &err)},
        {"InitEventContext", sdf_ivk_uaInitEventContext(nullptr, &err)},
    };
    for (auto& c : cases)
        EXPECT_FALSE(c.ok) << c.what;
    EXPECT_EQ(SDF_ERR_INVALID_PARAM, err);
    // Releases of null do nothing.
    sdf_ivk_uaFreeCallObject(nullptr);
    sdf_ivk_uaFreeCallObjectKey(nullptr);
    sdf_ivk_uaFreeCommonInfo(nullptr);
    sdf_ivk_uaFreeAppData(nullptr);
    sdf_ivk_uaFreeEventContext(nullptr);
    sdf_ivk_uaFreeNameInfo(nullptr);
    sdf_ivk_uaFreeHeaderList(nullptr);
    EXPECT_EQ(0, sdf_ivk_uaGetRefCount(nullptr));
    sdf_ivk_uaFreeCallObject(call);
}

} // namespace
