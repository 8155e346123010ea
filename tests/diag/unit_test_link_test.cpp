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

#include "support/child.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using qdtest::run_in_child;

struct FakeTransport : UtTransport {
    int connect_result = 0;
    bool send_ok = true;
    int connects = 0, closes = 0;
    uint32_t address = 0;
    uint16_t port = 0;
    std::vector<std::pair<unsigned, std::string>> sent;

    int connect(uint32_t a, uint16_t p) override {
        ++connects;
        address = a;
        port = p;
        return connect_result;
    }
    bool send_log(unsigned channel, const char* text) override {
        sent.emplace_back(channel, text);
        return send_ok;
    }
    void close() override { ++closes; }
};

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
                           ut_start();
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
            ut_start();
            EXPECT_FALSE(unit_test_mode());
            EXPECT_EQ(2, ut_trace_level());
            EXPECT_EQ(0u, ut_manager_address());
            EXPECT_EQ(kUtManagerPort, ut_manager_port());
            EXPECT_STREQ("eth0", GetHomeInterfaceName().c_str());
            EXPECT_FALSE(ut_connect());
            EXPECT_FALSE(ut_is_connected());
        });
        EXPECT_TRUE(r.ok()) << last << r.err;
    }
}

TEST(UnitTestLink, HomeAddressOfTheInterfaceWithoutHip) {
    auto r = with_args({"qd7", "-hif", "lo"}, [] {
        ut_start();
        EXPECT_EQ(0x7F000001u, GetLocalIpAddress());
    });
    EXPECT_TRUE(r.ok()) << r.err;
}

TEST(UnitTestLink, ConnectsOnlyInTestModeAndSendsOnEnabledChannels) {
    auto r = with_args({"qd7", "-t"}, [] {
        FakeTransport transport;
        ut_set_transport(&transport);
        ut_start();
        transport.connect_result = 1; // the manager asks for a restart
        EXPECT_TRUE(ut_connect());
        EXPECT_TRUE(ut_is_connected());
        EXPECT_EQ(kUtManagerPort, transport.port);

        UTLog(56, "SIP_REGISTRATION_%s", "SKIPPED"); // on from the start
        UTLog(44, "CFG=%d", 1);                      // off until enabled
        ut_enable_channel(44, true);
        UTLog(44, "CFG=%d", 2);
        UTLog(83, "beyond the table");
        UTLog(57, "%s", std::string(2000, 'a').c_str());
        ASSERT_EQ(3u, transport.sent.size());
        EXPECT_EQ(56u, transport.sent[0].first);
        EXPECT_EQ("SIP_REGISTRATION_SKIPPED", transport.sent[0].second);
        EXPECT_EQ("CFG=2", transport.sent[1].second);
        EXPECT_EQ(1023u, transport.sent[2].second.size());

        // A failed send takes the link down; nothing more is sent.
        transport.send_ok = false;
        UTLog(56, "x");
        EXPECT_FALSE(ut_is_connected());
        UTLog(56, "y");
        EXPECT_EQ(4u, transport.sent.size());
        ut_stop();
        EXPECT_EQ(0, transport.closes);

        transport.connect_result = 0;
        EXPECT_FALSE(ut_connect());
        EXPECT_TRUE(ut_is_connected());
        ut_stop();
        EXPECT_EQ(1, transport.closes);
        EXPECT_FALSE(ut_is_connected());

        transport.connect_result = -1;
        EXPECT_FALSE(ut_connect());
        EXPECT_FALSE(ut_is_connected());
        ut_set_transport(nullptr);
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
