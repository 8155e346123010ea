// The background save threads of the started configuration store: which area a
// change wakes, what a pass writes, the factory-reset hold and the flush at stop.
// test-labels: unit
#include "config_fixture.h"

#include "devices/flash_emulator.h"
#include "sim/device_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

class SaveCfgThreadTest : public configtest::ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        trace_everything();
        for (auto& f : qd::devices::install_flash_emulators())
            (f->info().name == "cfg_1" ? cfg_1 : cfg_2) = f;
        manager()->SetUseFlash(true);
        manager()->Start();
    }
    void TearDown() override {
        manager()->Stop();
        qd::dev::unregister_all_emulators();
        ConfigTest::TearDown();
    }

    static SaveCfgThread* saver(int area) { return manager()->GetSaveThread(area); }

    // Polls (bounded) until done() holds.
    static bool wait_for(const std::function<bool()>& done) {
        for (int i = 0; i < 5000; ++i) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }
    // Position of text in the trace (npos when absent).
    size_t where(const std::string& text) const { return trace_text().find(text); }

    // The text stored for an area.
    static std::string stored(int area) {
        std::vector<char> buffer(QDConfigManager::kSaveBufferSize);
        int n = manager()->LoadConfig(buffer.data(), static_cast<int>(buffer.size()), area);
        return std::string(buffer.data(), static_cast<size_t>(n));
    }

    std::shared_ptr<qd::devices::FlashEmulator> cfg_1, cfg_2;
};

struct Area_Case {
    const char* what;
    std::function<void()> change;
    int area;   // the area whose thread runs a pass
    int writes; // 1 when the pass writes the area
};

TEST_F(SaveCfgThreadTest, AChangeWakesOnlyTheThreadOfItsArea) {
    const Area_Case cases[] = {
        {"guard that changes nothing", [] { sip_config_WA sip; }, 0, 0},
        {"main setting", [] { sip_config_WA sip; sip->fwd_address = "200"; }, 0, 1},
        {"miscellaneous setting", [] { misc_config_WA misc; misc->ping_address = "10.1.1.1"; }, 1, 1},
        {"dialled list", [] { dialed_numbers_WA l; l->entries.emplace_back(); }, 1, 1},
    };
    for (const Area_Case& c : cases) {
        SCOPED_TRACE(c.what);
        SaveCfgThread* woken = saver(c.area);
        SaveCfgThread* other = saver(1 - c.area);
        const int passes = woken->passes(), writes = woken->writes();
        const int other_passes = other->passes();
        c.change();
        ASSERT_TRUE(wait_for([&] { return woken->passes() > passes; }));
        EXPECT_EQ(writes + c.writes, woken->writes());
        EXPECT_FALSE(manager()->IsModified(c.area));
        EXPECT_EQ(other_passes, other->passes());
        EXPECT_FALSE(manager()->IsModified(1 - c.area));
    }
    // What the passes stored.
    EXPECT_NE(std::string::npos, stored(0).find("FWD_ADDRESS=200\n"));
    EXPECT_NE(std::string::npos, stored(1).find("PING_ADDRESS=10.1.1.1\n"));
    EXPECT_TRUE(traced("[DIAG] SaveCfgThread[0] waiting...\n")) << trace_text();
    EXPECT_TRUE(traced("[DIAG] SaveCfgThread[0] activated\n"));
    EXPECT_TRUE(traced("[DIAG] SaveCfgThread[1] activated\n"));
}

TEST_F(SaveCfgThreadTest, OverlappingWritersInTwoThreadsLeadToOneSave) {
    SaveCfgThread* area0 = saver(0);
    const int passes = area0->passes(), writes = area0->writes();
    std::promise<void> first_in, second_in;
    std::shared_future<void> second_inside = second_in.get_future().share();
    std::thread first([&] {
        sip_config_WA sip;
        sip->page_extension = "*6";
        first_in.set_value();
        second_inside.wait();
    });
    first_in.get_future().wait();
    std::promise<void> release_second;
    std::thread second([&] {
        hw_config_WA hw;
        hw->ring_volume = 3;
        second_in.set_value();
        release_second.get_future().wait();
    });
    first.join(); // the first writer ended while the second is still active
    EXPECT_EQ(passes, area0->passes());
    release_second.set_value();
    second.join();
    ASSERT_TRUE(wait_for([&] { return area0->passes() > passes; }));
    EXPECT_EQ(passes + 1, area0->passes());
    EXPECT_EQ(writes + 1, area0->writes());
}

TEST_F(SaveCfgThreadTest, SavedIsBroadcastAfterThePassThatFollowsTheLastWriter) {
    SaveCfgThread* area1 = saver(1);
    const int writes = area1->writes();
    manager()->BeginWrite(1);
    {
        misc_config_WA misc;
        misc->sim_reg_fail = true;
    }
    // Held back by the open announcement.
    EXPECT_EQ(writes, area1->writes());
    // The order of the menus' exit: hold `saved`, end the writer, wait.
    area1->saved_condition().acquire();
    manager()->EndWrite(1);
    area1->saved_condition().wait();
    area1->saved_condition().release();
    EXPECT_EQ(writes + 1, area1->writes());
}

TEST_F(SaveCfgThreadTest, AFailedSaveIsTriedAgainAtTheNextWakeAndAtStop) {
    SaveCfgThread* area0 = saver(0);
    // The first copy goes to the second erase block of the empty partition.
    cfg_1->inject_erase_error(0x10000, EIO);
    {
        sip_config_WA sip;
        sip->fwd_address = "401";
    }
    ASSERT_TRUE(wait_for([&] { return area0->passes() >= 1; }));
    EXPECT_EQ(1, area0->writes());
    EXPECT_TRUE(manager()->IsModified(0));
    EXPECT_TRUE(traced("[ERR] SaveCfgThread[0] save failed, kept for the next pass\n")) << trace_text();
    EXPECT_EQ(std::string::npos, stored(0).find("FWD_ADDRESS=401"));

    // The next wake-up, even by a guard that changes nothing, writes it.
    { sip_config_WA sip; }
    ASSERT_TRUE(wait_for([&] { return area0->passes() >= 2; }));
    EXPECT_EQ(2, area0->writes());
    EXPECT_FALSE(manager()->IsModified(0));
    EXPECT_NE(std::string::npos, stored(0).find("FWD_ADDRESS=401\n"));

    // A failure of the last regular pass is made good by the pass at the stop.
    cfg_1->inject_erase_error(0, EIO); // the older copy, which the next save rewrites
    {
        sip_config_WA sip;
        sip->fwd_address = "402";
    }
    ASSERT_TRUE(wait_for([&] { return area0->passes() >= 3; }));
    EXPECT_TRUE(manager()->IsModified(0));
    manager()->Stop();
    EXPECT_EQ(4, area0->writes());
    EXPECT_NE(std::string::npos, stored(0).find("FWD_ADDRESS=402\n"));
}

TEST_F(SaveCfgThreadTest, NothingIsSavedWhileAFactoryResetIsPending) {
    manager()->SetFactoryReset(true);
    SaveCfgThread* area0 = saver(0);
    const int passes = area0->passes();
    {
        sip_config_WA sip;
        sip->proxy_addr = "pbx.example";
    }
    ASSERT_TRUE(wait_for([&] { return area0->passes() > passes; }));
    EXPECT_EQ(0, area0->writes());
    EXPECT_TRUE(manager()->IsModified(0));
    manager()->Stop(); // not even the last pass writes
    EXPECT_EQ(std::vector<uint8_t>(0x20000, 0xFF), cfg_1->contents());
    EXPECT_EQ(0, area0->writes());
    EXPECT_FALSE(traced("SaveCfgThread[0] saving"));
}

TEST_F(SaveCfgThreadTest, StopSavesAreaZeroThenAreaOne) {
    // Open announcements keep both threads from saving before the stop.
    manager()->BeginWrite(0);
    manager()->BeginWrite(1);
    {
        sip_config_WA sip;
        sip->fwd_address = "300";
    }
    {
        misc_config_WA misc;
        misc->pll_freq = 5;
    }
    EXPECT_EQ(0, saver(0)->writes());
    EXPECT_EQ(0, saver(1)->writes());
    manager()->Stop();
    EXPECT_EQ(1, saver(0)->writes());
    EXPECT_EQ(1, saver(1)->writes());
    const size_t saved0 = where("[DIAG] SaveCfgThread[0] saving\n"), stopped0 = where("[INFO] SaveCfgThread 0 stopped\n");
    const size_t saved1 = where("[DIAG] SaveCfgThread[1] saving\n"), stopped1 = where("[INFO] SaveCfgThread 1 stopped\n");
    ASSERT_NE(std::string::npos, stopped1) << trace_text();
    EXPECT_LT(saved0, stopped0);
    EXPECT_LT(stopped0, saved1);
    EXPECT_LT(saved1, stopped1);
    manager()->EndWrite(0);
    manager()->EndWrite(1);
    manager()->Stop(); // a second stop does nothing
}

TEST_F(SaveCfgThreadTest, TheLastPassAtAStopMeetsANestedWriteGuard) {
    // A writer holds a section of area 0 while the stop's last pass reads the
    // area, and then opens a guard of a second section of the area inside it.
    manager()->SetModified(true, 0);
    std::promise<void> holding;
    std::atomic<bool> written{false}, stopped{false};
    std::thread writer([&] {
        general_info_WA general;
        general->sel_location = "outer";
        holding.set_value();
        // The pass has begun: it holds its locks and waits for this section.
        wait_for([&] { return traced("SaveCfgThread[0] saving\n"); });
        {
            sip_config_WA sip;
            sip->fwd_address = "nested";
        }
        written = true;
    });
    holding.get_future().wait();
    std::thread stopper([&] {
        saver(0)->StopSaving();
        stopped = true;
    });
    if (!wait_for([&] { return written.load() && stopped.load(); }) &&
        !wait_for([&] { return written.load() && stopped.load(); })) {
        // Deadlocked: the threads can be neither joined nor left behind.
        std::fprintf(stderr, "the stop's last pass and the nested write guard wait for each other\n");
        std::_Exit(1);
    }
    writer.join();
    stopper.join();
    EXPECT_EQ(1, saver(0)->writes());
    EXPECT_TRUE(traced("[INFO] SaveCfgThread 0 stopped\n"));
    // The guards' changes are marked for the next save.
    EXPECT_TRUE(manager()->IsModified(0));
}

TEST_F(SaveCfgThreadTest, WritersAndPassesOfBothAreasInParallel) {
    // Guards of both areas, nested both ways, in several threads while the savers
    // run: bounded loops that a lock-order checker or a hang would catch.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                if ((t + i) % 2 == 0) {
                    general_info_WA general;
                    general->sel_location = ("g" + std::to_string(i)).c_str();
                    misc_config_WA misc;
                    misc->pll_freq = i;
                } else {
                    misc_config_WA misc;
                    misc->pll_freq = i + 1;
                    sip_config_WA sip;
                    sip->fwd_address = ("s" + std::to_string(i)).c_str();
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    manager()->Stop();
    EXPECT_GE(saver(0)->writes(), 1);
    EXPECT_GE(saver(1)->writes(), 1);
    EXPECT_FALSE(manager()->IsModified(0));
    EXPECT_FALSE(manager()->IsModified(1));
}

} // namespace
