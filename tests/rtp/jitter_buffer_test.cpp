// The jitter buffer engine's instance: parameters with their checks and
// coefficients, numbering, event records, locking around every call, owners that
// lack callbacks, the packet store's operations and giving packets back.
// test-labels: unit
#include "jitter_harness.h"
#include "count_allocations.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using jbtest::EngineTest;
using jbtest::Fate;
using jbtest::numbered;

const int32_t kDefaults[16] = {800, 320, 0, 2400, 240, 2400, 2400, 768, 160, 8, 320, 240, 3200, 20, 320, 0};

std::vector<int32_t> all_parameters(cJB_Instance* jb) {
    std::vector<int32_t> v(16);
    EXPECT_EQ(0, cJB_GetAllParameters(jb, v.data()));
    return v;
}

TEST_F(EngineTest, ParametersAreCheckedAndRejectedValuesKeepTheOldOnes) {
    cJB_Instance* jb = make();
    EXPECT_EQ(std::vector<int32_t>(kDefaults, kDefaults + 16), all_parameters(jb));
    EXPECT_EQ(2185, jb->base_coefficient);
    EXPECT_EQ(2185, jb->rdly_coefficient);

    struct Case {
        int32_t number, value, result;
    } cases[] = {
        {16, 5, cJB_ERR_PARAM_ID},      {-1, 5, cJB_ERR_PARAM_ID},       {0, -1, cJB_ERR_PARAM_VALUE},
        {9, -1, cJB_ERR_PARAM_VALUE},   {15, -1, cJB_ERR_PARAM_VALUE},   {4, 7, cJB_ERR_PARAM_VALUE},
        {4, 524288, cJB_ERR_PARAM_VALUE}, {11, 7, cJB_ERR_PARAM_VALUE},  {11, 524288, cJB_ERR_PARAM_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.number) + " = " + std::to_string(c.value));
        EXPECT_EQ(c.result, cJB_SetParameter(jb, c.number, c.value));
        EXPECT_EQ(std::vector<int32_t>(kDefaults, kDefaults + 16), all_parameters(jb));
    }
    EXPECT_TRUE(traced(numbered(jb, "SetOneParam: wrong parameter #16")));
    EXPECT_TRUE(traced(numbered(jb, "SetOneParam: wrong parameter #-1")));
    EXPECT_TRUE(traced(numbered(jb, "SetOneParam: wrong parameter value #4 = 524288")));
    EXPECT_EQ(cJB_ERR_PARAM_ID, cJB_GetParameter(jb, 16));
    EXPECT_TRUE(traced(numbered(jb, "GetOneParam: wrong parameter #16")));

    // Coefficients: 2^19 / value rounded, 16 bits.
    struct Coefficient {
        int32_t value;
        uint16_t coefficient;
    } coefficients[] = {{240, 2185}, {8, 0}, {9, 58254}, {524287, 1}, {1000, 524}};
    for (const Coefficient& c : coefficients) {
        EXPECT_EQ(0, cJB_SetParameter(jb, 4, c.value));
        EXPECT_EQ(c.coefficient, jb->base_coefficient) << c.value;
        EXPECT_EQ(0, cJB_SetParameter(jb, 11, c.value));
        EXPECT_EQ(c.coefficient, jb->rdly_coefficient) << c.value;
    }

    // A parameter holding 0 reads as 0 with err=0.
    EXPECT_EQ(0, cJB_GetParameter(jb, 2));
    EXPECT_TRUE(traced(numbered(jb, "Get Parameter 2, value = 0, (err=0)")));
    EXPECT_EQ(320, cJB_GetParameter(jb, 1));
    EXPECT_TRUE(traced(numbered(jb, "Get Parameter 1, value = 320, (err=0)")));
}

TEST_F(EngineTest, SetAllParametersStopsAtTheFirstRejectedValue) {
    cJB_Instance* jb = make();
    int32_t table[16];
    for (int i = 0; i < 16; ++i)
        table[i] = 1000 + i;
    table[4] = 5;
    EXPECT_EQ(cJB_ERR_PARAM_VALUE, cJB_SetAllParameters(jb, table));
    std::vector<int32_t> want = {1000, 1001, 1002, 1003};
    want.insert(want.end(), kDefaults + 4, kDefaults + 16);
    EXPECT_EQ(want, all_parameters(jb));
    EXPECT_TRUE(traced(numbered(jb, "SetAllParameters failed, prm #4, value 5")));

    table[4] = 240;
    EXPECT_EQ(0, cJB_SetAllParameters(jb, table));
    EXPECT_EQ(1015, cJB_GetParameter(jb, 15));
}

TEST_F(EngineTest, InstancesAreNumberedByTheLowByteOfACreationCounter) {
    cJB_Instance* first = make(4, false);
    const int n = first->number;
    EXPECT_TRUE(traced("JitterBuffer " + [&] {
        char b[32];
        std::snprintf(b, sizeof b, "%lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(first)));
        return std::string(b);
    }() + " created"));
    for (int i = 1; i < 256; ++i) {
        cJB_Instance* jb = cJB_Create(&owner_, 1);
        EXPECT_EQ((n + i) & 0xFF, jb->number);
        cJB_Delete(jb);
    }
    cJB_Instance* again = make(4, false);
    EXPECT_EQ(n, again->number);
    EXPECT_EQ(0, again->log_on);
    EXPECT_EQ(0xFFFFFFFFu, again->log_mask);
    EXPECT_EQ(cJB_EMPTY, again->state);
    EXPECT_EQ(1, again->new_session);
    EXPECT_EQ(160, again->Rdly);
    EXPECT_TRUE(traced("deleted"));
}

TEST_F(EngineTest, EventRecordsFollowTheSwitchAndTheMask) {
    cJB_Instance* jb = make(20, false);
    put(jb, 1000, 1, 160, 50);
    EXPECT_TRUE(owner_.events.empty()); // records are off at creation

    cJB_LogEnable(jb, 1);
    put(jb, 1160, 2, 160, 70);
    ASSERT_FALSE(owner_.events.empty());
    const cJB_EventRecord& r = owner_.events.front();
    unsigned char bytes[12];
    std::memcpy(bytes, &r, 12);
    EXPECT_EQ(cJB_EV_PUT, bytes[0]);
    EXPECT_EQ(jb->number, bytes[1]);
    uint16_t a;
    uint32_t b, c;
    std::memcpy(&a, bytes + 2, 2);
    std::memcpy(&b, bytes + 4, 4);
    std::memcpy(&c, bytes + 8, 4);
    EXPECT_EQ(2, a);
    EXPECT_EQ(1160u, b);
    EXPECT_EQ(70u, c);

    cJB_LogSetMask(jb, 0x2000);
    owner_.events.clear();
    put(jb, 1320, 3, 160, 90);
    cJB_Handle dup = put(jb, 1320, 3, 160, 95);
    EXPECT_EQ(std::vector<uint8_t>{cJB_EV_DUPLICATE}, owner_.codes());
    EXPECT_EQ(Fate::Freed, owner_.fate[dup]);

    cJB_LogEnable(jb, 0);
    owner_.events.clear();
    put(jb, 1320, 3, 160, 99);
    EXPECT_TRUE(owner_.events.empty());
}

TEST_F(EngineTest, EveryCallButCreateAndDepthRunsBetweenLockAndUnlock) {
    cJB_Instance* jb = make();
    EXPECT_EQ(1, owner_.locks); // the LogEnable of make
    owner_.locks = owner_.unlocks = 0;
    int32_t values[16];
    cJB_Handle h1, h2;
    void *p1, *p2;
    int32_t l1, l2;
    std::vector<std::function<void()>> calls = {
        [&] { cJB_SetParameter(jb, 1, 320); },
        [&] { cJB_GetParameter(jb, 1); },
        [&] { cJB_SetAllParameters(jb, kDefaults); },
        [&] { cJB_GetAllParameters(jb, values); },
        [&] { cJB_Stop(jb); },
        [&] { cJB_LogSetMask(jb, ~0u); },
        [&] { put(jb, 1000, 1, 160, 5); },
        [&] { cJB_ShowPacket(jb, 1, 2, 3); },
        [&] { cJB_ShowPacketRTP(jb, nullptr, 0); },
        [&] { cJB_Get20ms(jb, &h1, &h2); },
        [&] { cJB_Get10ms(jb, &h1); },
        [&] { cJB_GetAudio(jb, &h1, &l1, 80); },
        [&] { cJB_Get20msRTP(jb, &p1, &p2, &l1, &l2); },
        [&] { cJB_Get10msRTP(jb, &p1, &l1); },
        [&] { cJB_GetAudioRTP(jb, &p1, &l1, 80); },
        [&] { cJB_Start(jb); },
    };
    int i = 0;
    for (auto& call : calls) {
        call();
        ++i;
        EXPECT_EQ(i, owner_.locks) << "call " << i;
        EXPECT_EQ(i, owner_.unlocks) << "call " << i;
    }
    EXPECT_EQ(1, owner_.max_depth);
    cJB_BufferDepth(jb);
    cJB_Instance* other = cJB_Create(&owner_, 2);
    EXPECT_EQ(i, owner_.locks);
    cJB_Delete(other);
    EXPECT_EQ(i + 1, owner_.locks);

    // The work throws: Unlock still comes.
    owner_.throw_on_time = true;
    EXPECT_THROW(cJB_PutPacket(jb, owner_.add(160), 2000, 2, 160), std::runtime_error);
    EXPECT_EQ(owner_.locks, owner_.unlocks);
    owner_.throw_on_time = false;
}

// An owner that only tells the time.
class ClockOnly : public cJB_CallBack {
public:
    uint32_t GetTime() override { return 7; }
};

TEST_F(EngineTest, AnOwnerWithoutCallbacksGetsTracesNotCrashes) {
    ClockOnly owner;
    cJB_Instance* jb = cJB_Create(&owner, 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(0, cJB_PutPacket(jb, cJB_Handle(i), 1000 + 320 * i, int16_t(i), 320));
    cJB_Handle a, b, dummy1, dummy2;
    int32_t s1, s2;
    EXPECT_FALSE(cjb::ExtractFirstSamples(jb, 1, 320, 160, &dummy1, &s1, &dummy2, &s2));
    EXPECT_TRUE(traced("Function: ExtractPacket (Index form) - is not implemented"));
    // Played: the split fails, the long packet goes out whole.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(0, cJB_Get20ms(jb, &a, &b));
    EXPECT_EQ(a, b);
    cJB_Delete(jb);
    EXPECT_TRUE(traced("Function: FreePacket (Index form) - is not implemented"));

    // RTP-form defaults: no samples, so a packet of them cannot be played.
    unsigned char packet[20] = {0x80, 0, 0, 1, 0, 0, 0x10, 0};
    cJB_Instance* rtp = cJB_Create(&owner, 4);
    EXPECT_EQ(0, cJB_PutPacketRTP(rtp, packet, sizeof packet));
    void* p = nullptr;
    int32_t size = 0;
    for (int i = 0; i < 3; ++i)
        cJB_GetAudioRTP(rtp, &p, &size, 160);
    EXPECT_TRUE(traced("Function: GetSamplesNumber (RTP form) - is not implemented"));
    EXPECT_TRUE(traced("Function: FreePacket (RTP form) - is not implemented"));
    cJB_Delete(rtp);
}

// The packet store through its own operations.
TEST_F(EngineTest, StoreKeepsTimestampOrderAndReusesNodes) {
    cJB_Instance* jb = make(2);
    auto order = [&] {
        std::vector<uint32_t> ts;
        for (cJB_Node* p = jb->first; p; p = p->next) {
            if (p->next) {
                EXPECT_EQ(p, p->next->prev);
            }
            ts.push_back(p->timestamp);
        }
        EXPECT_EQ(jb->first ? nullptr : jb->last, jb->first ? jb->first->prev : nullptr);
        return ts;
    };
    using cjb::InsertPacket;
    cJB_Node* n1 = InsertPacket(jb, owner_.add(160), 1000, 1, 160, 0);
    ASSERT_TRUE(n1);
    EXPECT_EQ(0u, jb->insertion_flags);
    ASSERT_TRUE(InsertPacket(jb, owner_.add(160), 1160, 2, 160, 0));
    EXPECT_EQ(0u, jb->insertion_flags); // appended
    cJB_Handle third = owner_.add(160);
    EXPECT_EQ(nullptr, InsertPacket(jb, third, 1320, 3, 160, 0));
    EXPECT_EQ(0, jb->duplicate);
    EXPECT_EQ(Fate::InEngine, owner_.fate[third]);

    EXPECT_EQ(0, cjb::DropFirstPacket(jb));
    EXPECT_EQ(1160u, jb->nTc);
    ASSERT_TRUE(InsertPacket(jb, third, 1320, 3, 160, 0)); // the freed node
    EXPECT_EQ(2, jb->used);
    EXPECT_EQ(std::vector<uint32_t>({1160, 1320}), order());

    // The only packet dropped: empty list, nTc kept; an empty list: -5.
    cjb::ReleaseUpTo(jb, jb->first); // drop 1160 (its packet given back by hand)
    owner_.FreePacket(cJB_Handle(1001));
    jb->nTc = 5;
    EXPECT_EQ(0, cjb::DropFirstPacket(jb));
    EXPECT_EQ(nullptr, jb->first);
    EXPECT_EQ(nullptr, jb->last);
    EXPECT_EQ(5u, jb->nTc);
    EXPECT_EQ(cJB_ERR_CORRUPTED, cjb::DropFirstPacket(jb));
    EXPECT_EQ(2, jb->used);

    // A duplicate (where a node is free) goes back at once; the list is unchanged.
    cJB_Instance* roomy = make(4);
    InsertPacket(roomy, owner_.add(160), 1000, 1, 160, 0);
    InsertPacket(roomy, owner_.add(160), 1160, 2, 160, 0);
    cJB_Handle dup = owner_.add(160);
    EXPECT_EQ(nullptr, InsertPacket(roomy, dup, 1000, 1, 160, 0));
    EXPECT_EQ(1, roomy->duplicate);
    EXPECT_EQ(Fate::Freed, owner_.fate[dup]);
    EXPECT_EQ(2, cjb::ListSize(roomy));
    EXPECT_EQ(1000u, roomy->first->timestamp);
}

TEST_F(EngineTest, InsertionOrderAcrossEqualTimestampsLaterTimestampsAndWraps) {
    struct Packet {
        uint32_t ts;
        int seq;
    };
    struct Case {
        const char* what;
        std::vector<Packet> puts;
        std::vector<uint32_t> flags; // insertion flags after each
        std::vector<int> order;      // sequence numbers first to last
    } cases[] = {
        {"equal timestamp, next sequence: walked, last", {{1000, 1}, {1000, 2}}, {0, 1}, {1, 2}},
        {"later timestamp, sequence - 1: walked, after the last", {{1000, 5}, {1160, 4}}, {0, 1}, {5, 4}},
        {"earlier timestamp: in front", {{1160, 2}, {1000, 1}}, {0, 1}, {1, 2}},
        {"inside the list", {{1000, 1}, {1320, 3}, {1160, 2}}, {0, 0, 1}, {1, 2, 3}},
        {"timestamp wrap", {{0xFFFFFF60u, 10}, {0, 11}, {160, 12}}, {0, 0, 0}, {10, 11, 12}},
        {"sequence wrap", {{1000, 65535}, {1160, 0}}, {0, 0}, {65535, 0}},
        {"wrap in reverse", {{160, 12}, {0xFFFFFF60u, 10}, {0, 11}}, {0, 1, 1}, {10, 11, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cJB_Instance* jb = make(8);
        for (size_t i = 0; i < c.puts.size(); ++i) {
            ASSERT_TRUE(cjb::InsertPacket(jb, owner_.add(160), c.puts[i].ts, int16_t(c.puts[i].seq), 160, 0));
            EXPECT_EQ(c.flags[i], jb->insertion_flags) << i;
        }
        std::vector<int> got;
        for (cJB_Node* p = jb->first; p; p = p->next)
            got.push_back(uint16_t(p->sequence));
        EXPECT_EQ(c.order, got);
    }
}

TEST_F(EngineTest, ReleaseUpToTheLastEmptiesAndNodesComeBack) {
    cJB_Instance* jb = make(3);
    cJB_Handle hs[3];
    for (int i = 0; i < 3; ++i) {
        hs[i] = owner_.add(160);
        cjb::InsertPacket(jb, hs[i], 1000 + 160u * unsigned(i), int16_t(i), 160, 0);
    }
    for (cJB_Handle h : hs)
        owner_.FreePacket(h);
    cjb::ReleaseUpTo(jb, jb->last);
    EXPECT_EQ(nullptr, jb->first);
    EXPECT_EQ(nullptr, jb->last);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(cjb::InsertPacket(jb, owner_.add(160), 5000 + 160u * unsigned(i), int16_t(i), 160, 0));
    EXPECT_EQ(3, jb->used); // no new array node: the free list served
    EXPECT_EQ(3, cjb::ListSize(jb));
}

TEST_F(EngineTest, OverflowDropsTheFirstAndACapacityOfZeroIsCorrupt) {
    cJB_Instance* jb = make(2);
    cJB_Handle h1 = put(jb, 1000, 1, 160, 10);
    put(jb, 1160, 2, 160, 30);
    owner_.events.clear();
    int32_t r = 1;
    cJB_Handle h3 = put(jb, 1320, 3, 160, 50, &r);
    EXPECT_EQ(0, r);
    EXPECT_EQ(Fate::Freed, owner_.fate[h1]);
    EXPECT_EQ(Fate::InEngine, owner_.fate[h3]);
    EXPECT_EQ(1160u, jb->nTc);
    EXPECT_EQ(1u, jb->stats[cJB_ST_OVERFLOW]);
    ASSERT_LE(2u, owner_.events.size());
    EXPECT_EQ(cJB_EV_PUT, owner_.events[0].code);
    EXPECT_EQ(cJB_EV_OVERFLOW, owner_.events[1].code);
    EXPECT_EQ(1, owner_.events[1].a);
    EXPECT_EQ(1000u, owner_.events[1].b);
    EXPECT_TRUE(traced("Jitter Buffer Overflow, drop first packet #" + std::to_string(h1) +
                       ": timestamp 1000, seqn 1"));

    cJB_Instance* none = make(0);
    owner_.events.clear();
    cJB_Handle kept = put(none, 1000, 1, 160, 10, &r);
    EXPECT_EQ(cJB_ERR_CORRUPTED, r);
    EXPECT_EQ(Fate::InEngine, owner_.fate[kept]); // stays with the caller
    EXPECT_TRUE(traced(" Jitter Buffer is corrupted"));
    ASSERT_FALSE(owner_.events.empty());
    EXPECT_EQ(cJB_EV_CORRUPTED, owner_.events.back().code);
    owner_.FreePacket(kept);
}

TEST_F(EngineTest, ExtractFirstSamplesGivesBothPartsAndKeepsTheSplitPacket) {
    cJB_Instance* jb = make();
    cJB_Handle whole = owner_.add(240);
    cJB_Handle a, b;
    int32_t sa, sb;
    ASSERT_TRUE(cjb::ExtractFirstSamples(jb, whole, 240, 160, &a, &sa, &b, &sb));
    EXPECT_EQ(160, sa);
    EXPECT_EQ(80, sb);
    EXPECT_EQ(Fate::InEngine, owner_.fate[whole]);

    unsigned char packet[12 + 320] = {};
    cJB_Handle rtp = reinterpret_cast<cJB_Handle>(packet);
    owner_.samples[rtp] = 320;
    owner_.fate[rtp] = Fate::InEngine;
    owner_.rtp_samples[rtp] = 320;
    ASSERT_TRUE(cjb::ExtractFirstSamples(jb, rtp, -320, 160, &a, &sa, &b, &sb));
    EXPECT_EQ(-160, sa);
    EXPECT_EQ(-160, sb);
    EXPECT_EQ(Fate::InEngine, owner_.fate[rtp]);

    owner_.refuse_split = true;
    EXPECT_FALSE(cjb::ExtractFirstSamples(jb, whole, 240, 160, &a, &sa, &b, &sb));
    for (cJB_Handle h : {whole, rtp})
        owner_.fate[h] = Fate::Freed;
}

TEST_F(EngineTest, DeleteGivesEveryPacketBackOnce) {
    cJB_Instance* jb = make();
    std::vector<cJB_Handle> hs;
    for (int i = 0; i < 3; ++i)
        hs.push_back(put(jb, 1000 + 160u * unsigned(i), i, 160, 10u + 160u * unsigned(i)));
    forget(jb);
    cJB_Delete(jb);
    for (cJB_Handle h : hs)
        EXPECT_EQ(Fate::Freed, owner_.fate[h]);
    EXPECT_EQ(3, owner_.frees);
    EXPECT_TRUE(owner_.faults.empty()) << owner_.faults.front();
    EXPECT_TRUE(traced(" deleted"));
    cJB_Delete(nullptr);
}

TEST_F(EngineTest, PuttingAndPlayingAllocatesNothing) {
    cJB_Instance* jb = make(20, false);
    std::vector<cJB_Handle> hs;
    for (int i = 0; i < 200; ++i)
        hs.push_back(owner_.add(160));
    ESL_Debug_Manager::instance()->set_group_config("jbuf", {true, 1, 35}, true);
    const long before = alloctest::allocations();
    for (int i = 0; i < 200; ++i) {
        owner_.now = 160u * unsigned(i) + unsigned(i % 3) * 40u;
        cJB_PutPacket(jb, hs[size_t(i)], 5000 + 160u * unsigned(i), int16_t(i), 160);
        cJB_Handle a, b;
        cJB_Get20ms(jb, &a, &b);
    }
    EXPECT_EQ(before, alloctest::allocations());
}

} // namespace
