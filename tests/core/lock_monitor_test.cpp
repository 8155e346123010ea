// The lock registry: record ids from 1, entry and leave counters, and monitors
// beyond the 64 records.
#include "core/qd_lock_monitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

TEST(LockMonitorTest, IdsCountUpFromOneAndCountersFollowLockAndUnlock) {
    QD::LockMonitor first, second;
    EXPECT_EQ(first.lock_id(), 1);
    EXPECT_EQ(second.lock_id(), 2);
    QD::LockRegistry* registry = QD::LockRegistry::instance();
    first.lock();
    first.lock();
    first.unlock();
    second.unlock();
    EXPECT_EQ(registry->entries(1), 2u);
    EXPECT_EQ(registry->leaves(1), 1u);
    EXPECT_EQ(registry->entries(2), 0u);
    EXPECT_EQ(registry->leaves(2), 1u);
}

TEST(LockMonitorTest, CountsFromManyThreadsAreKept) {
    QD::LockMonitor monitor;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                monitor.lock();
                monitor.unlock();
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(QD::LockRegistry::instance()->entries(monitor.lock_id()), 40000u);
    EXPECT_EQ(QD::LockRegistry::instance()->leaves(monitor.lock_id()), 40000u);
}

TEST(LockMonitorTest, MonitorsBeyondTheTableAreIgnored) {
    std::vector<std::unique_ptr<QD::LockMonitor>> monitors;
    for (int i = 0; i < 70; ++i)
        monitors.push_back(std::make_unique<QD::LockMonitor>());
    QD::LockMonitor& last_recorded = *monitors[63];
    EXPECT_EQ(last_recorded.lock_id(), 64);
    last_recorded.lock();
    for (int i = 64; i < 70; ++i) {
        EXPECT_EQ(monitors[i]->lock_id(), i + 1);
        for (int k = 0; k < 1000; ++k) {
            monitors[i]->lock();
            monitors[i]->unlock();
        }
        EXPECT_EQ(QD::LockRegistry::instance()->entries(i + 1), 0u);
    }
    // Nothing past the table was written: the records and the id counter are intact.
    EXPECT_EQ(QD::LockRegistry::instance()->entries(64), 1u);
    EXPECT_EQ(QD::LockRegistry::instance()->entries(1), 0u);
    QD::LockMonitor next;
    EXPECT_EQ(next.lock_id(), 71);
}

} // namespace
