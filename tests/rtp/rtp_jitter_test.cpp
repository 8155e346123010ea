// The interarrival jitter estimate of RTP reception against values worked out
// by hand from RFC 3550 (A.8: J += (|D| - J) / 16, D the change of transit time
// between two packets, arrival in timestamp units: 160 per receive clock tick).
// test-labels: unit
#include "rtp/rtp_receiver.h"

#include "support/recording_notify.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using RtpJitterTest = qdtest::TracedSimRootTest;

// A PCMU packet of 160 samples.
std::vector<uint8_t> voice(uint16_t seq, uint32_t ts) {
    std::vector<uint8_t> p = {0x80, 0, uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24), uint8_t(ts >> 16),
                              uint8_t(ts >> 8), uint8_t(ts), 0, 0, 0xAB, 0xCD};
    p.resize(12 + 160, 0xFF);
    return p;
}

TEST_F(RtpJitterTest, EstimateMatchesHandComputedValues) {
    struct Step {
        uint32_t ts;
        int ticks;       // receive clock ticks before the packet
        double jitter;   // the estimate after it
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
        double max;
    } cases[] = {
        // Transit never changes: D = 0.
        {"steady", {{0, 0, 0}, {160, 1, 0}, {320, 1, 0}, {480, 1, 0}}, 0},
        // Arrivals 0, 320, 480, 960 for timestamps 0, 160, 320, 480: D = 160, 0, 320.
        // 160/16 = 10; 10 - 10/16 = 9.375; 9.375 + (320 - 9.375)/16 = 28.7890625.
        {"late packets", {{0, 0, 0}, {160, 2, 10}, {320, 1, 9.375}, {480, 3, 28.7890625}}, 28.7890625},
        // Timestamp steps of 260 and 60 against one tick each: D = 100 every time.
        // 6.25; 6.25 + 93.75/16 = 12.109375; 12.109375 + 87.890625/16 = 17.6025390625.
        {"uneven sender", {{0, 0, 0}, {260, 1, 6.25}, {320, 1, 12.109375}, {580, 1, 17.6025390625}},
         17.6025390625},
        // One spike of D = 320, then steady: the estimate decays, its maximum stays.
        // 20; 20 - 20/16 = 18.75; 18.75 - 18.75/16 = 17.578125.
        {"decay after a spike", {{0, 0, 0}, {160, 3, 20}, {320, 1, 18.75}, {480, 1, 17.578125}}, 20},
        // A packet ahead of its time counts like a late one: D = |-160| = 160, then 160 back.
        // 10; 10 + 150/16 = 19.375.
        {"early packet", {{0, 0, 0}, {320, 1, 10}, {480, 2, 19.375}}, 19.375},
        // The timestamp wraps between the packets: D = 0, then 160.
        // 0; 160/16 = 10; 10 - 10/16 = 9.375.
        {"across the wrap", {{4294967200u, 0, 0}, {64, 1, 0}, {224, 2, 10}, {384, 1, 9.375}}, 10},
    };
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(4000);
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    qdtest::RecordingNotify notify;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = std::make_unique<RTP_Receiver>(-1, RTP_Endpoint{}, 0, &notify, nullptr, nullptr, 0, 0xABCD, 0, 0,
                                                true);
        uint16_t seq = 1;
        for (const Step& s : c.steps) {
            for (int i = 0; i < s.ticks; ++i)
                r->ClockTick();
            const std::vector<uint8_t> p = voice(seq++, s.ts);
            ASSERT_TRUE(r->Receive(p.data(), int(p.size()), &from));
            EXPECT_NEAR(s.jitter, r->JitterEstimate(), 1e-9) << "after timestamp " << s.ts;
        }
        EXPECT_NEAR(c.max, r->MaxJitterEstimate(), 1e-9);
        EXPECT_EQ(uint32_t(c.max), r->GetStats().max_jitter);
    }
}

} // namespace
