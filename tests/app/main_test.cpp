#include "app/qd7_exec.h"
#include "support/child.h"

#include <gtest/gtest.h>
#include <unistd.h>

using qdtest::run_in_child;

namespace {

const char kUsage[] =
    "Usage: qd7 [-option [-option ...]]\n"
    "Available options:\n"
    "-noredir       : keep terminal as stderr device\n"
    "-t             : UT test mode\n"
    "-tip IP_addr   : UT IP address\n"
    "-netcfg        : configure Linux network parameters\n"
    "-embedded | -e : use HW keyboard/LCD devices\n"
    "-sim           : hardware in simulation mode\n"
    "-newlcd        : use new LCD driver\n"
    "-oldlcd        : use old LCD driver\n"
    "-nfs           : load config from file, not from flash\n"
    "-rt [port]     : start remote terminal server. default port: 8023\n"
    "-novlan        : don't load switch config at start\n";

qdtest::ChildResult run_qd7(std::vector<const char*> args) {
    return run_in_child([&] { qdtest::exec_qd7(args); });
}

} // namespace

TEST(Qd7Program, HelpOptionsPrintOnlyTheUsageTextAndExitZero) {
    for (const char* opt : {"-h", "-help"}) {
        auto r = run_qd7({opt, "-noredir"});
        EXPECT_TRUE(r.ok()) << opt;
        EXPECT_EQ(r.err, kUsage) << opt;
        EXPECT_EQ(r.out, "") << opt;
    }
}
