// test-labels: unit
// The hold on wrong passwords that the web login and the remote terminal share:
// the count per address, the hold and its end on the timer clock, and a full
// table, which makes room by the address wrong the longest time ago.
#include "core/login_hold.h"
#include "core/manual_timer_clock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

constexpr uint32_t kA = 0x0100007f; // 127.0.0.1, network order
constexpr uint32_t kB = 0x0200007f;

void wrong(QD::LoginHold& hold, uint32_t address, int times) {
    for (int i = 0; i < times; ++i)
        hold.Result(address, false);
}

TEST(LoginHold, CountsHoldsAndForgets) {
    qdtest::ScopedManualClock clock;
    const struct {
        const char* name;
        int wrong_before;   // wrong passwords first
        bool right_between; // then a right one
        int wrong_after;    // then more wrong ones
        int64_t wait_ms;    // then the clock moves
        bool held;
    } cases[] = {
        {"four wrong", 4, false, 0, 0, false},
        {"five wrong", 5, false, 0, 0, true},
        {"five wrong, hold almost over", 5, false, 0, QD::LoginHold::kHoldMs - 1, true},
        {"five wrong, hold over", 5, false, 0, QD::LoginHold::kHoldMs, false},
        {"a right one between", 3, true, 4, 0, false},
        {"wrong after the hold: a fresh count", 5, false, 0, -1, false},
    };
    for (const auto& c : cases) {
        QD::LoginHold hold;
        wrong(hold, kA, c.wrong_before);
        if (c.right_between)
            hold.Result(kA, true);
        wrong(hold, kA, c.wrong_after);
        if (c.wait_ms > 0)
            clock->advance_ms(c.wait_ms);
        if (c.wait_ms < 0) {
            clock->advance_ms(QD::LoginHold::kHoldMs);
            wrong(hold, kA, 1);
        }
        EXPECT_EQ(c.held, hold.Held(kA)) << c.name;
        EXPECT_FALSE(hold.Held(kB)) << c.name;
    }
    // A right password forgets the address.
    QD::LoginHold hold;
    wrong(hold, kA, 5);
    hold.Result(kA, true);
    EXPECT_FALSE(hold.Held(kA));
    EXPECT_EQ(0u, hold.Size());
}

TEST(LoginHold, TellsTheSecondsLeftRoundedUp) {
    qdtest::ScopedManualClock clock;
    const struct {
        int wrong;
        int64_t wait_ms; // after the last wrong password
        long seconds;
    } cases[] = {
        {4, 0, 0}, {5, 0, 30}, {5, 12500, 18}, {5, 29000, 1}, {5, 29999, 1}, {5, 30000, 0}, {6, 0, 30},
    };
    for (const auto& c : cases) {
        QD::LoginHold hold;
        wrong(hold, kA, c.wrong);
        clock->advance_ms(c.wait_ms);
        EXPECT_EQ(c.seconds, hold.HeldSeconds(kA)) << c.wrong << " wrong, " << c.wait_ms << " ms";
        EXPECT_EQ(c.seconds > 0, hold.Held(kA)) << c.wrong << " wrong, " << c.wait_ms << " ms";
        EXPECT_EQ(0, hold.HeldSeconds(kB));
    }
    EXPECT_EQ("Logins from this address are held for 30 seconds (too many wrong passwords)",
              QD::LoginHold::HeldText(30));
    EXPECT_EQ("Logins from this address are held for 1 second (too many wrong passwords)", QD::LoginHold::HeldText(1));
}

TEST(LoginHold, AFullTableDropsTheOldestAddressOnly) {
    qdtest::ScopedManualClock clock;
    QD::LoginHold hold;
    // A table full of addresses with one wrong password each (the clock stands
    // still: the order of the failures decides)...
    for (uint32_t i = 0; i < QD::LoginHold::kCapacity; ++i) {
        hold.Result(0x0a000000u + i, false);
    }
    EXPECT_EQ(QD::LoginHold::kCapacity, hold.Size());
    // ...then one that guesses: it takes the oldest entry's place.
    wrong(hold, kA, 5);
    EXPECT_TRUE(hold.Held(kA));
    EXPECT_EQ(QD::LoginHold::kCapacity, hold.Size());
    // More new addresses push out the oldest, never the held one, nor the whole table.
    for (uint32_t i = 0; i < 100; ++i) {
        hold.Result(0x0b000000u + i, false);
        EXPECT_EQ(QD::LoginHold::kCapacity, hold.Size());
        EXPECT_TRUE(hold.Held(kA)) << i;
    }
    // The oldest ones were the first to go: their next wrong one counts from 1.
    wrong(hold, 0x0a000000u, 4);
    EXPECT_FALSE(hold.Held(0x0a000000u));
    // A wrong one from the last newcomer counts on.
    wrong(hold, 0x0b000000u + 99, 4);
    EXPECT_TRUE(hold.Held(0x0b000000u + 99));
}

} // namespace
