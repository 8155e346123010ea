#include "system/sys_utils.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/time.h>

TEST(ErrorText, KnownNumbersGiveTheLibraryTextOthersUnknown) {
    struct Case {
        int32_t error;
        const char* text;
    } cases[] = {
        {-1, "unknown"},
        {100000, "unknown"},
        {INT32_MIN, "unknown"},
        {0, "Success"},
        {ENOENT, "No such file or directory"},
        {EINVAL, "Invalid argument"},
        {ENOTSOCK, "Socket operation on non-socket"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.text, error_text(c.error)) << c.error;
}

TEST(MillisecondClock, FollowsTheTimeOfDayCutTo32Bits) {
    timeval before, after;
    ::gettimeofday(&before, nullptr);
    uint32_t ms = get_time_ms();
    ::gettimeofday(&after, nullptr);
    auto as_ms = [](const timeval& tv) {
        return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u);
    };
    // Differences stay right across the 32-bit wrap.
    EXPECT_LE(static_cast<uint32_t>(ms - as_ms(before)), static_cast<uint32_t>(as_ms(after) - as_ms(before)));
}

TEST(SleepMs, SleepsAtLeastTheGivenTime) {
    for (uint32_t ms : {0u, 15u, 1020u}) {
        auto start = std::chrono::steady_clock::now();
        sleep_ms(ms);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_GE(took.count(), static_cast<long>(ms)) << ms;
    }
}
