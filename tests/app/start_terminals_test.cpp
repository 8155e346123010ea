// test-labels: netns
// Opening and closing the remote terminal's TCP port while the program runs (as
// the PBX asks for remote access): only an embedded program has one, on the port
// of "-rt" or 8023. Runs in a network namespace of its own, since the port is
// opened on every address.
#include "app/run_phone.h"
#include "config/config_fixture.h"
#include "core/program_options.h"
#include "support/netns.h"
#include "ui/remote_terminal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class StartTerminalsTest : public configtest::ConfigTest {};

TEST_F(StartTerminalsTest, PortOfTheOptionOrTheDefaultOnlyWhenEmbedded) {
    ESL_Debug_Manager::instance()->set_group_config("QD7phone", {true, 5, 35}, true);
    auto body = [&] {
        {
            general_info_WA general;
            general->debug_sockets = true;
        }
        QD::RTerminal* remote = QD::RTerminal::instance();
        ASSERT_EQ(0, remote->Init(0, 0, false));
        struct Case {
            std::vector<const char*> args;
            bool accepted;
            int port; // listening after StartTerminals(true); 0 none
        } cases[] = {
            {{"qd7"}, false, 0},
            {{"qd7", "-rt", "9123"}, false, 0},
            {{"qd7", "-e", "-rt", "9123"}, true, 9123},
            {{"qd7", "-embedded", "-rt", "0"}, true, 8023},
            {{"qd7", "-e"}, true, 8023},
        };
        for (Case& c : cases) {
            SCOPED_TRACE(c.args.back());
            std::vector<char*> argv;
            for (const char* a : c.args)
                argv.push_back(const_cast<char*>(a));
            argv.push_back(nullptr);
            SetProgramArguments(int(c.args.size()), argv.data());
            EXPECT_EQ(c.accepted, StartTerminals(true));
            EXPECT_EQ(c.port, remote->ListeningPort());
            EXPECT_EQ(c.accepted, StartTerminals(false));
            EXPECT_EQ(0, remote->ListeningPort());
        }
        SetProgramArguments(0, nullptr);
        remote->shutdown();
    };
    QD_RUN_IN_NETNS(body);
    // Opening and closing alike, in each of the two runs that are not embedded.
    EXPECT_EQ(4, traced_count("[ERR] Program is not running in embedded mode"));
}

} // namespace
