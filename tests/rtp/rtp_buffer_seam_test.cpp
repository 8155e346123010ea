// The adaptive packet queue against a scripted engine: this test defines the
// engine's functions itself, so the calls the queue makes, their order and their
// arguments are seen, and the engine's answers are the test's.
// test-labels: unit
#include "rtp/rtp_buffer.h"

#include "config/config_fixture.h"
#include "core/program_options.h"
#include "rtp/jb_parameters.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

struct Script {
    std::vector<std::string> calls;
    cJB_CallBack* owner = nullptr;
    int32_t capacity = 0;
    const int32_t* parameters = nullptr;
    int32_t put_result = 0;
    struct Frame {
        cJB_Handle first, second;
        int32_t result;
    };
    std::deque<Frame> frames;
    std::vector<cJB_Handle> puts;
    std::vector<int32_t> put_samples;
};

Script& script() {
    static Script s;
    return s;
}

cJB_Instance* const kEngine = reinterpret_cast<cJB_Instance*>(0x1234);

} // namespace

// The scripted engine.
cJB_Instance* cJB_Create(cJB_CallBack* callback, int32_t size) {
    script().calls.push_back("Create " + std::to_string(size));
    script().owner = callback;
    script().capacity = size;
    return kEngine;
}
void cJB_Delete(cJB_Instance*) { script().calls.push_back("Delete"); }
int32_t cJB_SetParameter(cJB_Instance*, int32_t, int32_t) { return 0; }
int32_t cJB_GetParameter(cJB_Instance*, int32_t) { return 0; }
int32_t cJB_SetAllParameters(cJB_Instance*, const int32_t* values) {
    script().calls.push_back("SetAllParameters");
    script().parameters = values;
    return 0;
}
int32_t cJB_GetAllParameters(cJB_Instance*, int32_t*) { return 0; }
int32_t cJB_Start(cJB_Instance*) { return 0; }
int32_t cJB_Stop(cJB_Instance*) { return 0; }
int32_t cJB_LogEnable(cJB_Instance*, uint8_t enable) {
    script().calls.push_back("LogEnable " + std::to_string(enable));
    return 0;
}
int32_t cJB_LogSetMask(cJB_Instance*, uint32_t) { return 0; }
int32_t cJB_PutPacket(cJB_Instance*, cJB_Handle packet, uint32_t, int16_t, int32_t samples) {
    script().calls.push_back("PutPacket");
    script().puts.push_back(packet);
    script().put_samples.push_back(samples);
    return script().put_result;
}
int32_t cJB_PutPacketRTP(cJB_Instance*, void*, int32_t) { return 0; }
int32_t cJB_ShowPacket(cJB_Instance*, cJB_Handle, uint32_t, int16_t) { return 0; }
int32_t cJB_ShowPacketRTP(cJB_Instance*, void*, int32_t) { return 0; }
int32_t cJB_Get20ms(cJB_Instance*, cJB_Handle* first, cJB_Handle* second) {
    script().calls.push_back("Get20ms");
    Script::Frame f = script().frames.empty() ? Script::Frame{cJB_NO_PACKET, cJB_NO_PACKET, 0} : script().frames.front();
    if (!script().frames.empty())
        script().frames.pop_front();
    *first = f.first;
    *second = f.second;
    return f.result;
}
int32_t cJB_Get10ms(cJB_Instance*, cJB_Handle*) { return 0; }
int32_t cJB_GetAudio(cJB_Instance*, cJB_Handle*, int32_t*, int32_t) { return 0; }
int32_t cJB_Get20msRTP(cJB_Instance*, void**, void**, int32_t*, int32_t*) { return 0; }
int32_t cJB_Get10msRTP(cJB_Instance*, void**, int32_t*) { return 0; }
int32_t cJB_GetAudioRTP(cJB_Instance*, void**, int32_t*, int32_t) { return 0; }
int32_t cJB_BufferDepth(cJB_Instance*) { return 0; }

namespace {

class ScriptedQueueTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        script() = Script();
    }
    // Puts a packet of n bytes filled with the tag; its slot.
    cJB_Handle put(RTP_Buffer_Queue_Adv& q, uint32_t pt, int n, unsigned char tag, uint32_t seq = 1) {
        std::vector<unsigned char> data(static_cast<size_t>(n), tag);
        EXPECT_TRUE(q.PutPacket(seq, 160 * seq, pt, data.data(), n));
        return script().puts.back();
    }
};

TEST_F(ScriptedQueueTest, TheEngineIsMadeLoadedAndDeletedInOrder) {
    {
        RTP_Buffer_Queue_Adv q;
        EXPECT_EQ((std::vector<std::string>{"Create 20", "LogEnable 1", "SetAllParameters"}), script().calls);
        EXPECT_EQ(static_cast<cJB_CallBack*>(&q), script().owner);
        EXPECT_EQ(JB_Parameters::instance()->Values(), script().parameters);
        put(q, 0, 160, 1);
        put(q, 18, 22, 2);
        EXPECT_EQ((std::vector<int32_t>{160, 240}), script().put_samples);
        EXPECT_EQ(2, q.Count());
        // The engine gives both back when it is deleted.
        script().calls.clear();
        q.FreePacket(script().puts[0]);
        q.FreePacket(script().puts[1]);
        EXPECT_EQ(0, q.Count());
        EXPECT_EQ(100, q.FreeCount());
    }
    EXPECT_EQ(std::vector<std::string>{"Delete"}, script().calls);

    // An engine that neither kept nor gave back the packet: the queue frees its slot.
    RTP_Buffer_Queue_Adv q;
    script().put_result = cJB_ERR_CORRUPTED;
    unsigned char b[160] = {};
    EXPECT_FALSE(q.PutPacket(1, 2, 0, b, 160));
    EXPECT_EQ(0, q.Count());
    EXPECT_EQ(100, q.FreeCount());
}

TEST_F(ScriptedQueueTest, SamplesOfPayloads) {
    struct Case {
        uint32_t pt;
        int32_t length, samples;
    } cases[] = {{18, 2, 80},  {18, 10, 80}, {18, 20, 160}, {18, 22, 240}, {18, 25, 320},
                 {18, 0, 0},   {0, 160, 160}, {8, 80, 80},  {0, 0, 0},     {8, 320, 320}};
    for (const Case& c : cases)
        EXPECT_EQ(c.samples, RTP_Buffer_Queue_Adv::SamplesOf(c.pt, c.length)) << c.pt << "/" << c.length;
}

TEST_F(ScriptedQueueTest, FramesAreAssembledFromTheEnginesTwoHandles) {
    const cJB_Handle S = cJB_NO_PACKET;
    enum Want { WHOLE_A, A_THEN_B, SILENCE_THEN_B, B_ALONE, NOTHING };
    struct Case {
        const char* what;
        uint32_t pt;
        int a_bytes, b_bytes;
        bool first_silent, second_silent, same;
        int32_t result;
        Want want;
        unsigned char fill; // silence byte put in front
    } cases[] = {
        {"(a, a) 160 bytes", 0, 160, 0, false, true, true, 0, WHOLE_A, 0},
        {"(a, b) 80 + 80", 0, 80, 80, false, false, false, 0, A_THEN_B, 0},
        {"(-1, b) PCMU", 0, 0, 80, true, false, false, 0, SILENCE_THEN_B, 0xFF},
        {"(-1, b) PCMA", 8, 0, 80, true, false, false, 0, SILENCE_THEN_B, 0xD5},
        {"(-1, b) G.729", 18, 0, 10, true, false, false, 0, B_ALONE, 0},
        {"(-1, -1)", 0, 0, 0, true, true, true, 0, NOTHING, 0},
        {"(a, -1) 80 then silence", 0, 80, 0, false, true, false, 0, WHOLE_A, 0},
        {"error, nothing handed out", 0, 0, 0, true, true, true, cJB_ERR_PACKET, NOTHING, 0},
        {"error with a part handed out", 0, 80, 0, false, true, false, cJB_ERR_PACKET, NOTHING, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script() = Script();
        RTP_Buffer_Queue_Adv q;
        cJB_Handle a = c.first_silent ? S : put(q, c.pt, c.a_bytes, 0x11, 1);
        cJB_Handle b = c.second_silent ? S : put(q, c.pt, c.b_bytes, 0x22, 2);
        script().frames.push_back({a, c.same ? a : b, c.result});
        const int count = q.Count();
        q.PrepareFrame();
        std::vector<unsigned char> want;
        switch (c.want) {
        case WHOLE_A:
            want.assign(size_t(c.a_bytes), 0x11);
            break;
        case A_THEN_B:
            want.assign(size_t(c.a_bytes), 0x11);
            want.insert(want.end(), size_t(c.b_bytes), 0x22);
            break;
        case SILENCE_THEN_B:
            want.assign(80, c.fill);
            want.insert(want.end(), size_t(c.b_bytes), 0x22);
            break;
        case B_ALONE:
            want.assign(size_t(c.b_bytes), 0x22);
            break;
        case NOTHING:
            break;
        }
        if (c.want == NOTHING) {
            EXPECT_FALSE(q.HasPacket());
            EXPECT_EQ(0, q.Count()); // a part handed out with an error is freed
            EXPECT_EQ(100, q.FreeCount());
            continue;
        }
        ASSERT_TRUE(q.HasPacket());
        RTP_Packet_Slot* s = q.GetPacket();
        EXPECT_EQ(want, std::vector<unsigned char>(s->GetData(), s->GetData() + s->GetLength()));
        EXPECT_EQ(c.want == A_THEN_B ? count - 1 : count, q.Count()); // b freed at once
        q.ReleasePacket();
        EXPECT_FALSE(q.HasPacket());
        EXPECT_EQ(0, q.Count());
        EXPECT_EQ(100, q.FreeCount());
    }
}

TEST_F(ScriptedQueueTest, TheReceiveBufferConsumesOneFramePerRead) {
    RTP_Buffer simple(2, false), adaptive(0, true);
    EXPECT_FALSE(simple.IsAdaptive());
    EXPECT_TRUE(adaptive.IsAdaptive());
    unsigned char b[160] = {};
    for (uint32_t i = 0; i < 3; ++i) {
        simple.PutPacket(i, 160 * i, 0, b, 160);
        adaptive.PutPacket(i, 160 * i, 0, b, 160);
    }
    EXPECT_EQ(3, simple.GetPacketCount());
    EXPECT_EQ(3, adaptive.GetPacketCount());
    EXPECT_EQ(3, simple.GetDepthStats().max);
    EXPECT_EQ(3, adaptive.GetDepthStats().max);
    script().calls.clear();
    for (int i = 0; i < 4; ++i) {
        QD::MonitorLock lock(&adaptive);
        RTP_Packet_Interface* reader = adaptive.GetPacketInterface();
        EXPECT_FALSE(reader->HasPacket()); // the script answers silence
    }
    EXPECT_EQ(4u, script().calls.size());
    EXPECT_TRUE(simple.GetPacketInterface()->HasPacket());
    EXPECT_EQ(4u, script().calls.size()); // the simple queue asks no engine
}

} // namespace
