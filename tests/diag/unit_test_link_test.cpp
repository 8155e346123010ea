// test-labels: unit
// The unit-test link as the program uses it: the options it reads, the home
// address they override, the connection through the transport, the log channels,
// and the "quit" and "reboot" test-terminal commands.
#include "diag/test_commands.h"
#include "diag/unit_test_link.h"

#include "core/program_options.h"
#include "core/quit_request.h"
#include "esl/esl_object_manager.h"
#include "system/home_address.h"

#include "diag/fake_ut_transport.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using qdtest::run_in_child;

using qdtest::FakeUtTransport;

// Runs body in a child with the library started and the arguments saved.
template <class F>
qdtest::ChildResult with_args(std::vector<const char*> list, F body) {
    return run_in_child([list, body] {
        std::vector<char*> argv;
        for (const char* a : list)
            argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        SetProgramArguments(static_cast<int>(list.size()), argv.data());
        ESL_Object_Manager::initialize();
        body();
        ESL_Object_Manager::finalize();
        qdtest::exit_with_test_status();
    });
}

TEST(UnitTestLink, OptionsFillTheOverridesAndTheManagerAddress) {
    auto r = with_args({"qd7", "-t", "-hip", "192.168.5.5", "-hif", "lo", "-tftp", "10.1.1.1", "-tip", "10.0.0.9",
                        "-tport", "4000", "-srpc_trace", "4"},
                       [] {
                           UTInit();
                           EXPECT_TRUE(unit_test_mode());
                           EXPECT_EQ(4, ut_trace_level());
                           EXPECT_EQ(0x0A000009u, ut_manager_address());
                           EXPECT_EQ(4000, ut_manager_port());
                           EXPECT_STREQ("10.1.1.1", home_address_overrides().tftp_server.c_str());
                           EXPECT_STREQ("lo", GetHomeInterfaceName().c_str());
                           EXPECT_EQ(0xC0A80505u, GetHomeIpAddress());
                           EXPECT_EQ(0xC0A80505u, GetPhoneIpAddress());
                           EXPECT_EQ(0xC0A80505u, GetLocalIpAddress());
                       });
    EXPECT_TRUE(r.ok()) << r.err;
}

TEST(UnitTestLink, WithoutOptionsDefaultsApply) {
    // "-srpc_trace" and "-tport" as the last argument keep their defaults.
    for (const char* last : {"-srpc_trace", "-tport"}) {
        auto r = with_args({"qd7", last}, [] {
            UTInit();
            EXPECT_FALSE(unit_test_mode());
            EXPECT_EQ(2, ut_trace_level());
            EXPECT_EQ(0u, ut_manager_address());
            EXPECT_EQ(kUtManagerPort, ut_manager_port());
            EXPECT_STREQ("eth0", GetHomeInterfaceName().c_str());
            // Unit-test mode off: nothing is started.
            FakeUtTransport transport;
            ut_set_transport(&transport);
            EXPECT_FALSE(UTStart());
            EXPECT_EQ(0, transport.connects);
            EXPECT_FALSE(ut_is_connected());
            ut_set_transport(nullptr);
        });
        EXPECT_TRUE(r.ok()) << last << r.err;
    }
}

TEST(UnitTestLink, HomeAddressOfTheInterfaceWithoutHip) {
    auto r = with_args({"qd7", "-hif", "lo"}, [] {
        UTInit();
        EXPECT_EQ(0x7F000001u, GetLocalIpAddress());
    });
    EXPECT_TRUE(r.ok()) << r.err;
}

TEST(UnitTestLink, ConnectsRegistersAndSendsOnEnabledChannels) {
    auto r = with_args({"qd7", "3", "-t", "-tip", "10.0.0.9"}, [] {
        FakeUtTransport transport;
        ut_set_transport(&transport);
        SetInstanceNumbers();
        UTInit();
        UTConnect();
        EXPECT_TRUE(ut_is_connected());
        EXPECT_EQ(kUtManagerPort, transport.port);
        EXPECT_EQ(0x0A000009u, transport.address);
        EXPECT_EQ(3, transport.registration.instance);

        // The instance number on channel 56, on from the start; 44 off until enabled.
        UTLog(57, "SIP_REGISTRATION_%s", "SKIPPED");
        UTLog(44, "CFG=%d", 1);
        ut_enable_channel(44, true);
        UTLog(44, "CFG=%d", 2);
        UTLog(83, "beyond the table");
        UTLog(57, "%s", std::string(2000, 'a').c_str());
        ASSERT_EQ(4u, transport.sent.size());
        EXPECT_EQ(56u, transport.sent[0].first);
        EXPECT_EQ("3", transport.sent[0].second);
        EXPECT_EQ("SIP_REGISTRATION_SKIPPED", transport.sent[1].second);
        EXPECT_EQ("CFG=2", transport.sent[2].second);
        EXPECT_EQ(1023u, transport.sent[3].second.size());

        // A failed send takes the link down; nothing more is sent, nothing closed.
        transport.send_ok = false;
        UTLog(56, "x");
        EXPECT_FALSE(ut_is_connected());
        UTLog(56, "y");
        EXPECT_EQ(5u, transport.sent.size());
        UTDisconnect();
        EXPECT_EQ(0, transport.closes);

        // A new connection; the disconnect tells the manager.
        transport.send_ok = true;
        UTConnect();
        EXPECT_TRUE(ut_is_connected());
        UTDisconnect();
        EXPECT_EQ(1, transport.closes);
        EXPECT_FALSE(ut_is_connected());
        ut_set_transport(nullptr);
    });
    EXPECT_TRUE(r.ok()) << r.err;
}

TEST(UnitTestLink, AFailedAttemptIsRetriedUntilAborted) {
    auto r = with_args({"qd7", "-t"}, [] {
        FakeUtTransport transport;
        ut_set_transport(&transport);
        UTInit();
        // One failure, then connected on the next attempt (a second later).
        transport.failures = 1;
        UTConnect();
        EXPECT_TRUE(ut_is_connected());
        EXPECT_EQ(2, transport.connects);

        // Every attempt fails; "ut_off" during the third ends the loop.
        UTDisconnect();
        transport.connects = 0;
        transport.failures = -1;
        transport.on_failure = [](int attempt) {
            if (attempt == 2)
                UTDisconnect();
        };
        UTConnect();
        EXPECT_FALSE(ut_is_connected());
        EXPECT_EQ(3, transport.connects);
        ut_set_transport(nullptr);
    });
    EXPECT_TRUE(r.ok()) << r.err;
}

TEST(UnitTestLink, ChannelControlSavesRestoresAndSkipsChannelsOutOfRange) {
    auto r = with_args({"qd7"}, [] {
        UTInit();
        uint16_t list[256] = {};
        list[0] = 19;
        list[1] = 83;
        list[2] = 0xFFFF;
        ut_log_control(4, 1, list, 256); // save, all on, then 19 off
        for (unsigned c = 1; c < kUtChannels; ++c)
            EXPECT_EQ(c != 19, ut_channel_enabled(c)) << c;
        EXPECT_FALSE(ut_channel_enabled(0));
        ut_log_control(2, 0, list, 256); // the table before
        for (unsigned c = 0; c < kUtChannels; ++c)
            EXPECT_EQ(c == 56 || c == 57, ut_channel_enabled(c)) << c;
        list[0] = 44;
        ut_log_control(0, 2, list, 256); // no table operation, 44 on
        EXPECT_TRUE(ut_channel_enabled(44));
        ut_log_control(5, 7, list, 256); // all off; an unknown action does nothing more
        for (unsigned c = 0; c < kUtChannels; ++c)
            EXPECT_FALSE(ut_channel_enabled(c)) << c;
    });
    EXPECT_TRUE(r.ok()) << r.err;
}

TEST(TestTerminalCommands, QuitAndRebootRequestTheEndOfTheProgram) {
    auto r = with_args({"qd7"}, [] {
        const Shell_Cmnd* quit = nullptr;
        const Shell_Cmnd* reboot = nullptr;
        for (const Shell_Cmnd* c = tterm_cmd_table; c->name; ++c) {
            if (std::strcmp(c->name, "quit") == 0)
                quit = c;
            if (std::strcmp(c->name, "reboot") == 0)
                reboot = c;
        }
        ASSERT_TRUE(quit && reboot);
        EXPECT_STREQ("quit", quit->help);
        EXPECT_STREQ("Rebooting the application", reboot->help);
        char* argv[] = {const_cast<char*>("quit"), nullptr};
        quit->handler(1, argv, nullptr);
        EXPECT_TRUE(QuitRequested());
        EXPECT_FALSE(g_restart_requested);
        reboot->handler(1, argv, nullptr);
        EXPECT_TRUE(g_restart_requested);
    });
    EXPECT_TRUE(r.ok()) << r.err;
}

} // namespace
