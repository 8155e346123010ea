// test-labels: unit
// The phase-lock discipline's statistics driven directly: the frequency before
// the ring is full, the limits, the pieces of the hull computation, a reply that
// is not analysed, and a simulated oscillator of known drift and offset whose
// samples (virtual time, no sleeping) steer its frequency toward no drift.
#include "net/phaselock.h"

#include "esl/esl_debug_manager.h"
#include "esl/esl_exception.h"
#include "net/time_service.h"
#include "system/system_clock.h"

#include "../config/config_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

class PhaselockTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        configtest::ConfigTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("TIME", {true, 5, 35}, true);
        pll_reset();
    }
    void TearDown() override {
        pll_reset();
        configtest::ConfigTest::TearDown();
    }
};

// An oscillator with its own drift whose frequency register the discipline
// sets, read by a server with jitter, in virtual time.
struct Oscillator {
    double drift_ppm;
    double offset_us;        // client minus true time
    double jitter_us = 1000; // uniform +-jitter of each measurement
    double errorbar_us = 2000;
    int freq = 0;
    double true_s = 1.0e9;
    std::mt19937 random{7};

    double residual_ppm() const { return drift_ppm + freq / 65536.0; }

    // Runs for seconds of true time, then measures once and lets the
    // discipline set the register; the new frequency.
    int step(double seconds) {
        offset_us += seconds * residual_ppm();
        true_s += seconds;
        std::uniform_real_distribution<double> noise(-jitter_us, jitter_us);
        const double skew = -offset_us + noise(random);
        const uint32_t absolute = uint32_t(uint64_t(true_s + offset_us / 1e6) + 2208988800u);
        freq = pll_add_sample(absolute, skew, errorbar_us, freq);
        return freq;
    }
};

TEST_F(PhaselockTest, HullPiecesAndLimits) {
    // Below sixteen samples the given frequency comes back.
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(1234, pll_add_sample(1000 + 30 * i, 50.0 * i, 100.0, 1234)) << i;
    EXPECT_EQ(15, pll_sample_count());

    // Sixteen samples without any skew or error bar: no slope lies between the
    // hull limits.
    pll_reset();
    int freq = 0;
    for (int i = 0; i < 16; ++i)
        freq = pll_add_sample(1000 + 30 * i, 0.0, 0.0, 777);
    EXPECT_EQ(777, freq);
    EXPECT_TRUE(traced("# inconsistent"));

    // A consistent set whose correction lands beyond 512 ppm either way.
    for (const int start : {40000000, -40000000}) {
        pll_reset();
        Oscillator osc{0.0, 0.0};
        osc.freq = start;
        osc.drift_ppm = -start / 65536.0; // no residual drift: the correction is small
        int result = start;
        for (int i = 0; i < 16; ++i) {
            osc.freq = start;
            result = osc.step(30);
        }
        EXPECT_EQ(start > 0 ? 33554432 : -33554432, result) << start;
    }

    pll_reset();
    double a = 0, b = 0;
    pll_margins(&a, &b);
    EXPECT_EQ(20.0, a);
    pll_fold_line(PllLine{0.0, 0.0});
    pll_margins(&a, &b);
    EXPECT_EQ(0.0, a);
    EXPECT_EQ(0.0, b);

    struct Choice {
        double a, b, c;
    };
    for (const Choice& c : {Choice{0, 0, 0}, Choice{0.5, 0.5, 0}, Choice{0.5, 0, 0.5}, Choice{0, 0.5, -0.5}})
        EXPECT_EQ(c.c, pll_choose_correction(c.a, c.b)) << c.a << " " << c.b;

    // The fraction of the stop below the start's: one second is borrowed.
    EXPECT_NEAR(750000.0, ntp_diff(10, 0x80000000u, 11, 0x40000000u), 0.01);
    EXPECT_NEAR(-250000.0, ntp_diff(10, 0x40000000u, 10, 0x00000000u), 0.01);
    EXPECT_NEAR(1500000.0, ntp_diff(10, 0, 11, 0x80000000u), 0.01);
}

// The discipline logs through the library that runs now: after the library has
// stopped and started again (as between two runs in one process), an
// inconsistent set is still traced, to the new debug group.
TEST_F(PhaselockTest, ItLogsThroughTheLibraryThatRunsNowAfterARestart) {
    auto inconsistent_set = [] {
        pll_reset();
        for (int i = 0; i < 16; ++i)
            pll_add_sample(1000 + 30 * i, 0.0, 0.0, 777);
    };
    inconsistent_set();
    EXPECT_EQ(1, traced_count("# inconsistent"));

    ESL_Object_Manager::finalize();
    ESL_Object_Manager::initialize();
    ESL_Debug_Manager::instance()->set_group_config("TIME", {true, 5, 35}, true);
    inconsistent_set();
    EXPECT_EQ(2, traced_count("# inconsistent"));
}

TEST_F(PhaselockTest, RepliesThatAreNotAnalysed) {
    QD::SimulatedClock clock;
    QD::SystemClock* previous = QD::SystemClock::install(&clock);
    Phaselock pll;
    uint8_t reply[1500] = {};
    reply[0] = 0x1C;
    reply[1] = 2;
    struct Case {
        const char* name;
        int length;
        uint8_t first;
        const char* line;
    };
    const Case cases[] = {
        {"short", 40, 0x1C, "Ooops. pack_len=40"},
        {"client mode", 48, 0x1B, "reply of version 3, mode 3, stratum 2 ignored"},
        {"no transmit time", 48, 0x1C, "reply without a transmit time ignored"},
    };
    for (const Case& c : cases) {
        reply[0] = c.first;
        EXPECT_FALSE(pll.process_reply(reply, c.length)) << c.name;
        EXPECT_TRUE(traced(c.line)) << c.name;
    }
    EXPECT_EQ(0, pll_sample_count());
    EXPECT_EQ(QD::NTP_UNDEFINED, g_time_service->ntp_status()) << "no report";
    QD::SystemClock::install(previous);
}

// The server by the phone's one host rule: leading zeros are decimal, and a
// text of digits and dots that is no address is refused (logged), never read
// by the C library's older rules as another server.
TEST_F(PhaselockTest, TheServerIsReadByTheOneHostRule) {
    Phaselock pll;
    struct Case {
        const char* host;
        uint32_t address; // 0: refused
    } cases[] = {
        {"10.77.0.1", 0x0A4D0001},  {"010.077.000.001", 0x0A4D0001}, {"192.168.1.010", 0xC0A8010A},
        {"10.77.1", 0},             {"1234", 0},                     {"0x0a.77.0.1", 0},
    };
    for (const Case& c : cases) {
        uint32_t address = 0;
        if (c.address == 0) {
            EXPECT_THROW(pll.lookup_host(&address, c.host), ESL_Exception) << c.host;
            EXPECT_TRUE(traced("[ERR] Host '" + std::string(c.host) +
                               "' refused: an address is four decimal numbers from 0 to 255"))
                << c.host;
        } else {
            EXPECT_NO_THROW(pll.lookup_host(&address, c.host)) << c.host;
            EXPECT_EQ(c.address, address) << c.host;
        }
    }
}

TEST_F(PhaselockTest, ASimulatedOscillatorLosesItsDrift) {
    struct Case {
        double drift_ppm;
        bool at_limit; // beyond what the register can take back
    };
    for (const Case& c : {Case{50.0, false}, Case{-200.0, false}, Case{600.0, true}}) {
        SCOPED_TRACE(c.drift_ppm);
        pll_reset();
        Oscillator osc{c.drift_ppm, 300000.0};
        // The last sample with a residual drift of 1 ppm or more, and whether the
        // residual ever grew on the way there.
        int last_outside = -1;
        double previous = std::abs(osc.residual_ppm());
        bool grew = false;
        for (int i = 0; i < 400; ++i) {
            const int freq = osc.step(i < 16 ? 30 : 600);
            ASSERT_LE(std::abs(freq), 33554432);
            const double residual = std::abs(osc.residual_ppm());
            if (residual >= 1.0)
                last_outside = i;
            if (i >= 16 && residual > previous + 1.0 && residual > 1.0 && !c.at_limit)
                grew = grew || residual > std::abs(c.drift_ppm);
            previous = residual;
        }
        if (c.at_limit) {
            EXPECT_EQ(-33554432, osc.freq) << "held at the limit";
        } else {
            EXPECT_LT(last_outside, 100) << "still " << osc.residual_ppm() << " ppm";
            EXPECT_FALSE(grew) << "never worse than the oscillator's own drift";
        }
    }
}

TEST_F(PhaselockTest, TheClockItSteersAndSteps) {
    QD::SimulatedClock clock;
    QD::SystemClock* previous = QD::SystemClock::install(&clock);
    Phaselock pll;
    // A frequency the clock refuses is logged and left; the thread's work goes on.
    clock.refuse_writes(true);
    EXPECT_EQ(5000, pll.set_curr_freq(5000));
    EXPECT_TRUE(traced("set_curr_freq: adjtimex failed"));
    EXPECT_EQ(0, pll.get_curr_freq());
    clock.refuse_writes(false);
    pll.set_curr_freq(5000);
    EXPECT_EQ(5000, pll.get_curr_freq());
    pll.set_curr_freq(600 * 65536);
    EXPECT_EQ(QD::SimulatedClock::MAX_FREQ, pll.get_curr_freq()) << "the kernel's limit";

    // Step mode sets the clock to the server's transmit time.
    uint8_t reply[48] = {};
    reply[0] = 0x1C;
    reply[1] = 2;
    const uint32_t server = 2208988800u + 2000000000u; // 2033
    for (int i = 0; i < 4; ++i)
        reply[40 + i] = uint8_t(server >> (24 - 8 * i));
    reply[44] = 0x80; // half a second
    pll.set_mode(0);
    EXPECT_TRUE(pll.process_reply(reply, sizeof reply));
    struct timeval now;
    clock.gettimeofday(&now);
    EXPECT_NEAR(2000000000.5, double(now.tv_sec) + now.tv_usec / 1e6, 1.0);
    EXPECT_TRUE(traced("set time to 2000000000.500000"));
    QD::SystemClock::install(previous);
}

} // namespace
