// Section guards: what a write guard marks, writer counting of the save areas, and
// the guard's behaviour when it cannot be built.
// test-labels: unit
#include "config/config_guards.h"

#include "config_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <new>
#include <string>
#include <thread>

namespace {

using SectionGuardsTest = configtest::ConfigTest;

struct Guard_Case {
    const char* what;
    std::function<void()> before; // run first; its flags are cleared
    std::function<void()> change; // builds the guard under test
    bool area0, area1;
    const char* reboot_flags;     // member names of raised flags
};

TEST_F(SectionGuardsTest, WriteGuardMarksTheAreaAndRaisesRebootFlagsByRecord) {
    auto nothing = [] {};
    auto set_stun = [](const char* name) {
        return [name] {
            net_config_WA net;
            net->stun_server = name;
        };
    };
    const Guard_Case cases[] = {
        {"park extension", nothing, [] { sip_config_WA sip; sip->call_park_extension = "*8"; }, true, false, ""},
        {"proxy address", nothing, [] { sip_config_WA sip; sip->proxy_addr = "pbx"; }, true, false, "sip_config"},
        {"DTMF payload", nothing, [] { sip_config_WA sip; sip->SetDtmfPayload(96); }, true, false, "sip_config"},
        {"backup proxy in use", nothing, [] { sip_config_WA sip; sip->using_backup_proxy = true; }, false, false, ""},
        {"encryption mode", nothing, [] { sip_config_WA sip; sip->encryption_mode = 0; }, true, false, ""},
        {"STUN name to name", set_stun("a"), set_stun("b"), true, false, ""},
        {"STUN empty to name", set_stun(""), set_stun("a"), true, false, "net_config"},
        {"STUN name to empty", set_stun("a"), set_stun(""), true, false, "net_config"},
        {"STUN port", nothing, [] { net_config_WA net; net->stun_server_port = 3479; }, true, false, ""},
        {"DSCP", nothing, [] { net_config_WA net; net->dscp_setting = 46; }, true, false, "net_config"},
        {"DHCP server name", nothing, [] { net_config_WA net; net->dhcp_tftp_server = "tftp"; }, false, false, ""},
        {"UTM alone", nothing, [] { general_info_WA gen; gen->utm = true; }, false, false, ""},
        {"DEBUG_AUDIO", nothing, [] { general_info_WA gen; gen->debug_audio = true; }, true, false, "general_info"},
        {"LCD version", nothing, [] { hw_config_WA hw; hw->lcd_version = 7; }, true, false, "hw_config"},
        {"ring volume", nothing, [] { hw_config_WA hw; hw->ring_volume = 3; }, true, false, ""},
        {"VLAN", nothing, [] { vlan_config_WA vlan; vlan->mode = 1; }, true, false, ""},
        {"codec", nothing, [] { audio_info_WA audio; audio->codec = 1; }, true, false, "audio_info"},
        {"answer mode", nothing, [] { audio_info_WA audio; audio->ext_call_answer = 2; }, true, false, ""},
        {"misc", nothing, [] { misc_config_WA misc; misc->ping_address = "10.0.0.1"; }, false, true, ""},
        {"dialled list", nothing, [] { dialed_numbers_WA l; l->entries.emplace_back(); }, false, true, ""},
        {"address book", nothing, [] { address_book_WA b; b->entries[3].name = "x"; }, true, false, ""},
        {"dsp", nothing, [] { dsp_config_WA dsp; dsp->SetString("1.gain", "3"); }, false, false, ""},
        {"country table", nothing, [] { country_info_WA c; c->countries[QD::String("X")] = 1; }, false, false, ""},
        {"locations", nothing, [] { locations_WA l; l->default_location = "HQ"; }, false, false, ""},
        {"changed and restored", nothing,
         [] {
             sip_config_WA sip;
             QD::String old = sip->proxy_addr;
             sip->proxy_addr = "elsewhere";
             sip->proxy_addr = old;
         },
         false, false, ""},
    };
    for (const Guard_Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        clear_flags();
        c.change();
        EXPECT_EQ(c.area0, manager()->IsModified(0));
        EXPECT_EQ(c.area1, manager()->IsModified(1));
        EXPECT_EQ(std::string(c.reboot_flags), raised_reboot_flags());
        EXPECT_EQ(0, manager()->GetSaveThread(0)->pending());
        EXPECT_EQ(0, manager()->GetSaveThread(1)->pending());
    }
}

TEST_F(SectionGuardsTest, RebootFlagStaysUpAcrossGuardsThatChangeNothing) {
    clear_flags();
    {
        sip_config_WA sip;
        sip->proxy_port = 5070;
    }
    { sip_config_WA sip; }
    { sip_config_RA sip; }
    EXPECT_EQ("sip_config", raised_reboot_flags());
    sip_config_RA sip;
    EXPECT_EQ(5070, sip->proxy_port);
    EXPECT_EQ(&manager()->sip_config, &*sip);
}

TEST_F(SectionGuardsTest, WriteGuardLogsItsBeginAndEnd) {
    trace_everything();
    { sip_config_WA sip; }
    const std::string trace = trace_text();
    const size_t begin = trace.find("[DIAG] ***WA constructor:sip_config\n");
    const size_t end = trace.find("[DIAG] ***WA de-structor:sip_config\n");
    ASSERT_NE(std::string::npos, begin) << trace;
    ASSERT_NE(std::string::npos, end) << trace;
    EXPECT_LT(begin, end);
}

// Stands in for the saver of one area: holds `wake` except while it waits and
// counts a save pass whenever a wake-up finds no active writer.
class CountingSaver {
public:
    explicit CountingSaver(SaveCfgThread* t) : t_(t) {
        std::promise<void> holding;
        thread_ = std::thread([this, &holding] {
            t_->wake_condition().acquire();
            holding.set_value();
            for (;;) {
                t_->wake_condition().wait();
                if (stop_)
                    break;
                if (t_->pending_locked() > 0)
                    continue;
                ++passes_;
                t_->saved_condition().acquire();
                t_->saved_condition().broadcast();
                t_->saved_condition().release();
            }
            t_->wake_condition().release();
        });
        holding.get_future().wait();
    }
    ~CountingSaver() {
        t_->wake_condition().acquire();
        stop_ = true;
        t_->wake_condition().signal();
        t_->wake_condition().release();
        thread_.join();
    }

    int passes() const { return passes_; }
    // Waits (bounded) until at least n passes ran.
    bool wait_for(int n) const {
        for (int i = 0; i < 5000 && passes_ < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return passes_ >= n;
    }

private:
    SaveCfgThread* t_;
    std::thread thread_;
    bool stop_ = false; // under `wake`
    std::atomic<int> passes_{0};
};

TEST_F(SectionGuardsTest, OverlappingWritersOfAnAreaLeadToOneSaveAfterTheLaterEnds) {
    CountingSaver saver(manager()->GetSaveThread(0));
    CountingSaver other(manager()->GetSaveThread(1));
    std::promise<void> a_in, b_in, a_out;
    std::shared_future<void> b_inside = b_in.get_future().share();
    std::thread a([&] {
        sip_config_WA sip;
        sip->call_park_extension = "*9";
        a_in.set_value();
        b_inside.wait();
    });
    a_in.get_future().wait();
    std::thread b([&] {
        hw_config_WA hw;
        hw->ring_volume = 4;
        EXPECT_EQ(2, manager()->GetSaveThread(0)->pending());
        b_in.set_value();
        a_out.get_future().wait();
    });
    b_inside.wait();
    a.join();
    // The earlier writer ended: no signal yet.
    EXPECT_EQ(1, manager()->GetSaveThread(0)->pending());
    EXPECT_EQ(0, saver.passes());
    a_out.set_value();
    b.join();
    ASSERT_TRUE(saver.wait_for(1));
    EXPECT_TRUE(manager()->IsModified(0));
    EXPECT_EQ(0, manager()->GetSaveThread(0)->pending());
    // Only area 0 was written to.
    EXPECT_EQ(0, other.passes());
    EXPECT_EQ(1, saver.passes());
}

TEST_F(SectionGuardsTest, WriterAnnouncementsCountWithoutGoingBelowZero) {
    CountingSaver saver(manager()->GetSaveThread(0));
    SaveCfgThread* area0 = manager()->GetSaveThread(0);
    SaveCfgThread* area1 = manager()->GetSaveThread(1);

    // Never-saved sections touch no count.
    EXPECT_EQ(-1, manager()->BeginWrite(-1));
    EXPECT_EQ(-1, manager()->EndWrite(-1));
    EXPECT_EQ(0, area0->pending());
    EXPECT_EQ(0, area1->pending());

    // An end without a begin changes nothing and wakes nobody.
    EXPECT_EQ(0, manager()->EndWrite(0));
    EXPECT_EQ(0, area0->pending());
    EXPECT_EQ(0, saver.passes());

    // Nested announcements: the save waits for the outer end.
    manager()->BeginWrite(0);
    {
        misc_config_WA misc; // area 1: independent
        sip_config_WA sip;
        sip->fwd_address = "100";
        EXPECT_EQ(2, area0->pending());
        EXPECT_EQ(1, area1->pending());
    }
    EXPECT_EQ(1, area0->pending());
    EXPECT_EQ(0, saver.passes());
    manager()->EndWrite(0);
    ASSERT_TRUE(saver.wait_for(1));
    EXPECT_EQ(0, area0->pending());
}

TEST_F(SectionGuardsTest, WaitSavedReturnsAfterASavePass) {
    CountingSaver saver(manager()->GetSaveThread(0));
    std::atomic<bool> returned{false};
    std::promise<void> waiting;
    std::thread waiter([&] {
        // The pass can only start after this thread holds `saved` and waits.
        waiting.set_value();
        manager()->GetSaveThread(0)->WaitSaved();
        returned = true;
    });
    waiting.get_future().wait();
    for (int i = 0; i < 5000 && !returned; ++i) {
        { sip_config_WA sip; }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waiter.join();
    EXPECT_TRUE(returned);
    EXPECT_GE(saver.passes(), 1);
}

TEST_F(SectionGuardsTest, FailedSnapshotCopyLeavesTheSectionFreeAndTheWriterEnded) {
    config_detail::before_snapshot_copy = [](const char* member) {
        if (std::string(member) == "sip_config")
            throw std::bad_alloc();
    };
    clear_flags();
    EXPECT_THROW(sip_config_WA(), std::bad_alloc);
    config_detail::before_snapshot_copy = nullptr;

    EXPECT_EQ(0, manager()->GetSaveThread(0)->pending());
    EXPECT_FALSE(manager()->IsModified(0));
    // The section is free for another thread and for this one.
    std::thread reader([] { sip_config_RA sip; });
    reader.join();
    {
        sip_config_WA sip;
        sip->page_extension = "*5";
    }
    EXPECT_TRUE(manager()->IsModified(0));
}

#ifndef NDEBUG
using SectionGuardsDeathTest = SectionGuardsTest;

TEST_F(SectionGuardsDeathTest, GuardNestedOnASectionItsThreadWritesStopsAtAnAssertion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            sip_config_WA outer;
            sip_config_WA inner;
        },
        "Assertion failed");
    EXPECT_DEATH(
        {
            net_config_WA outer;
            net_config_RA inner;
        },
        "Assertion failed");
    // Different sections nest.
    sip_config_WA sip;
    net_config_RA net;
    misc_config_WA misc;
}
#endif

} // namespace
