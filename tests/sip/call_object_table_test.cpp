// test-labels: unit
// Call-object table helpers: the hash, the key comparison by the toolkit's rules, the
// releases of keys and elements, CallObjectKeysEqual, the timer-table functions, and
// the table itself as the session manager builds it.
#include "sip/call_object_keys.h"
#include "sip/call_object_table.h"
#include "sip/sip_timer.h"
#include "sip_layer_fixture.h"
#include "sipstack/sip_message.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using siptest::SipLayerTest;

struct KeySpec {
    const char* callId;
    const char* localTag;
    const char* remoteTag;
    bool caller;
};

// A toolkit call-object key; the test's reference is released by the caller.
SdfCallObjectKey* make_key(const KeySpec& s)
{
    SdfCallObjectKey* key = nullptr;
    SipError err;
    EXPECT_TRUE(sdf_ivk_uaInitCallObjectKey(&key, &err));
    if (s.callId) {
        EXPECT_TRUE(sdf_ivk_uaSetCallIdInCallObjectKey(key, s.callId, &err));
    }
    // The local party is From for the caller, To for the called side.
    SdfKeyParty local = s.caller ? SDF_KEY_FROM : SDF_KEY_TO;
    SdfKeyParty remote = s.caller ? SDF_KEY_TO : SDF_KEY_FROM;
    if (s.localTag) {
        EXPECT_TRUE(sdf_ivk_uaSetTagInCallObjectKey(key, local, s.localTag, &err));
    }
    if (s.remoteTag) {
        EXPECT_TRUE(sdf_ivk_uaSetTagInCallObjectKey(key, remote, s.remoteTag, &err));
    }
    key->caller = s.caller;
    return key;
}

// A table key record owning a fresh call-object key and no message.
CallObjectHashKey* make_record(const KeySpec& s)
{
    SipError err;
    CallObjectHashKey* record = NewCallObjectHashKey(make_key(s), nullptr, &err);
    EXPECT_NE(nullptr, record);
    return record;
}

using CallObjectTableTest = SipLayerTest;

TEST_F(CallObjectTableTest, HashIsTheElfHashOfTheCallIdAndZeroWithoutOne)
{
    struct Case {
        const char* callId;
        uint32_t expected;
    } cases[] = {
        {"abc", sdf_ivk_uaElfHash("abc")},
        {"a84b4c76e66710@pc33.example.com", sdf_ivk_uaElfHash("a84b4c76e66710@pc33.example.com")},
        {"", 0},
        {nullptr, 0},
    };
    EXPECT_EQ(0x6783u, sdf_ivk_uaElfHash("abc")); // ((('a'<<4)+'b')<<4)+'c'
    for (const Case& c : cases) {
        CallObjectHashKey* record = make_record({c.callId, "l1", "r1", true});
        EXPECT_EQ(c.expected, CallObjectHash(record)) << (c.callId ? c.callId : "(null)");
        CallObjectHashKeyFree(record);
    }
}

TEST_F(CallObjectTableTest, KeysMatchOnlyForTheSameCallLeg)
{
    struct Case {
        KeySpec a, b;
        uint8_t expected;
        const char* what;
    } cases[] = {
        {{"c1", "l1", "r1", true}, {"c1", "l1", "r1", true}, 0, "same call"},
        {{"c1", "l1", nullptr, true}, {"c1", "l1", "r1", true}, 0, "remote tag learnt later"},
        {{"c1", "l1", "r1", true}, {"c2", "l1", "r1", true}, 1, "other Call-ID"},
        {{"c1", "l1", "r1", true}, {"c1", "l1", "r2", true}, 1, "other remote tag"},
        {{"c1", "l1", "r1", true}, {"c1", "l9", "r1", true}, 1, "other local tag"},
        {{nullptr, "l1", "r1", true}, {nullptr, "l1", "r1", true}, 1, "no Call-ID on either side"},
    };
    for (const Case& c : cases) {
        CallObjectHashKey* a = make_record(c.a);
        CallObjectHashKey* b = make_record(c.b);
        EXPECT_EQ(c.expected, CallObjectHashKeyCompare(a, b)) << c.what;
        EXPECT_EQ(c.expected == 0, CallObjectKeysEqual(a->callObjectKey, b->callObjectKey)) << c.what;
        CallObjectHashKeyFree(a);
        CallObjectHashKeyFree(b);
    }
    EXPECT_EQ(1, CallObjectHashKeyCompare(nullptr, nullptr));
    EXPECT_FALSE(CallObjectKeysEqual(nullptr, nullptr));
}

// A received request of that method.
SipMessage* decode_request(const std::string& method)
{
    std::string text = method + " sip:registrar.example.com SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK776\r\n"
                       "From: <sip:100@example.com>;tag=l1\r\n"
                       "To: <sip:100@example.com>;tag=r2\r\n"
                       "Call-ID: c1\r\n"
                       "CSeq: 2 " + method + "\r\n"
                       "Content-Length: 0\r\n\r\n";
    SipMessage* msg = nullptr;
    SipError err;
    EXPECT_EQ(SIP_DECODE_OK, sip_decodeMessage(text.data(), text.size(), &msg, nullptr, &err));
    return msg;
}

TEST_F(CallObjectTableTest, ALookUpWithARegisterMatchesDespiteOtherTags)
{
    struct Case {
        const char* method; // of the look-up key's message; null for none
        uint8_t expected;
    } cases[] = {{"REGISTER", 0}, {"INVITE", 1}, {"SUBSCRIBE", 1}, {nullptr, 1}};
    for (const Case& c : cases) {
        CallObjectHashKey* stored = make_record({"c1", "l1", "r1", true});
        SipError err;
        // The record takes over the message's one reference (released with it).
        CallObjectHashKey* lookup = NewCallObjectHashKey(make_key({"c1", "l1", "r2", true}),
                                                         c.method ? decode_request(c.method) : nullptr, &err);
        ASSERT_NE(nullptr, lookup);
        EXPECT_EQ(c.expected, CallObjectHashKeyCompare(stored, lookup)) << (c.method ? c.method : "(none)");
        // The rule reads the look-up key's message only.
        EXPECT_EQ(1, CallObjectHashKeyCompare(lookup, stored));
        CallObjectHashKeyFree(stored);
        CallObjectHashKeyFree(lookup);
    }
}

TEST_F(CallObjectTableTest, ReleasesKeyRecordsAndElements)
{
    // A record without a message releases its call-object key and itself (the
    // fixture checks every handle); a null record is allowed.
    CallObjectHashKeyFree(make_record({"c1", "l1", "r1", true}));
    CallObjectHashKeyFree(nullptr);

    SdfCallObject* call = nullptr;
    SipError err;
    ASSERT_TRUE(sdf_ivk_uaInitCall(&call, &err));
    ASSERT_TRUE(sdf_ivk_uaAddRefCallObject(call, &err));
    EXPECT_EQ(2, sdf_ivk_uaGetRefCount(call));
    CallObjectHashElementFree(call);
    EXPECT_EQ(1, sdf_ivk_uaGetRefCount(call));
    EXPECT_TRUE(IsCallObjectValid(call));
    EXPECT_FALSE(IsCallObjectValid(nullptr));
    sdf_ivk_uaFreeCallObject(call);
}

TEST_F(CallObjectTableTest, TableFindsCallsByKeyAndHoldsOneReference)
{
    SipError err;
    ASSERT_TRUE(InitCallObjectTable(&err));
    SdfHashTable* table = GetCallObjectTable();

    std::vector<SdfCallObject*> calls;
    for (int i = 0; i < 3; ++i) {
        SdfCallObject* call = nullptr;
        ASSERT_TRUE(sdf_ivk_uaInitCall(&call, &err));
        std::string id = "call-" + std::to_string(i);
        ASSERT_TRUE(sdf_ivk_uaSetCallIdInCallObjectKey(call->commonInfo->key, id.c_str(), &err));
        call->commonInfo->key->caller = true;
        SdfCallObjectKey* key = nullptr;
        ASSERT_TRUE(sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &key, &err));
        ASSERT_TRUE(sdf_ivk_uaAddRefCallObject(call, &err));
        CallObjectTableGuard guard;
        ASSERT_TRUE(sdf_ivk_uaHashAdd(table, call, NewCallObjectHashKey(key, nullptr, &err), &err));
        calls.push_back(call);
    }

    CallObjectHashKey* lookup = make_record({"call-1", nullptr, nullptr, true});
    {
        CallObjectTableGuard guard;
        EXPECT_EQ(calls[1], sdf_ivk_uaHashFetch(table, lookup));
        EXPECT_TRUE(sdf_ivk_uaHashRelease(table, lookup));
        EXPECT_TRUE(sdf_ivk_uaHashRemove(table, lookup, &err));
        EXPECT_EQ(nullptr, sdf_ivk_uaHashFetch(table, lookup));
    }
    CallObjectHashKeyFree(lookup);
    EXPECT_EQ(1, sdf_ivk_uaGetRefCount(calls[1]));
    EXPECT_EQ(2, sdf_ivk_uaGetRefCount(calls[0]));

    FreeCallObjectTable(); // drops the table's references on the two left
    for (SdfCallObject* call : calls) {
        EXPECT_EQ(1, sdf_ivk_uaGetRefCount(call));
        sdf_ivk_uaFreeCallObject(call);
    }
}

// Timer keys of the timer table.
SdfTimerKey* make_timer_key(const char* callId, const char* method, uint32_t cseq, const char* branch)
{
    SdfTimerKey* key = nullptr;
    SipError err;
    EXPECT_TRUE(sdf_ivk_uaInitTimerKey(&key, &err));
    EXPECT_TRUE(sdf_ivk_uaSetTimerKey(key, callId, method, cseq, "ft", nullptr, branch, false, &err));
    return key;
}

TEST_F(CallObjectTableTest, TimerKeysHashByCallIdAndCompareByTheToolkitsMatch)
{
    SdfTimerKey* a = make_timer_key("t1", "INVITE", 1, "z9hG4bK1");
    SdfTimerKey* same = make_timer_key("t1", "INVITE", 1, "z9hG4bK1");
    SdfTimerKey* other_branch = make_timer_key("t1", "INVITE", 1, "z9hG4bK2");
    SdfTimerKey* other_cseq = make_timer_key("t1", "INVITE", 2, "z9hG4bK1");
    SdfTimerKey* no_id = make_timer_key(nullptr, "BYE", 3, "z9hG4bK3");

    EXPECT_EQ(sdf_ivk_uaElfHash("t1"), SipTimerKeyHash(a));
    EXPECT_EQ(0u, SipTimerKeyHash(no_id));
    EXPECT_EQ(0, SipTimerKeyCompare(a, same));
    EXPECT_EQ(1, SipTimerKeyCompare(a, other_branch));
    EXPECT_EQ(1, SipTimerKeyCompare(a, other_cseq));

    // The same key object matches without the toolkit reading it: this "key" is
    // garbage that any reading would trip over.
    std::vector<unsigned char> garbage(sizeof(SdfTimerKey), 0xA5);
    EXPECT_EQ(0, SipTimerKeyCompare(garbage.data(), garbage.data()));

    for (SdfTimerKey* k : {a, same, other_branch, other_cseq, no_id})
        sdf_ivk_uaFreeTimerKey(k);
}

TEST_F(CallObjectTableTest, TimerElementFreeReleasesItsBuffer)
{
    SipError err;
    SdfRetransBuffer* buffer = nullptr;
    ASSERT_TRUE(sdf_ivk_uaInitRetransBuffer(&buffer, "INVITE sip:a@b SIP/2.0\r\n", 24, &err));
    auto* e = static_cast<SipTimerElement*>(sdf_fn_uaAlloc(sizeof(SipTimerElement), &err));
    ASSERT_NE(nullptr, e);
    e->buffer = buffer; // the element's reference
    SipTimerElementFree(e);
    SipTimerElementFree(nullptr);
}

} // namespace
