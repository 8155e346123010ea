#include "app/qd7_exec.h"
#include "support/child.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>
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
    "-novlan        : don't load switch config at start\n"
    "-eb            : no display (the display shows nothing)\n"
    "-notftp        : don't provision from the TFTP server at start\n"
    "-tftp IP_addr  : TFTP server for provisioning instead of the configured one\n"
    "-hif ifname    : network interface of the phone instead of the configured one\n"
    "-hip IP_addr   : IP address of the phone instead of its interface's address\n"
    "-tport port    : UT port\n"
    "-srpc_trace n  : UT trace level. default: 2\n";

qdtest::ChildResult run_qd7(std::vector<const char*> args) {
    return run_in_child([&] { qdtest::exec_qd7(args); });
}

// The options the run script adds for the program (the words beginning with
// '-' in its lines "given ... || args+=(...)").
std::vector<std::string> run_script_options() {
    std::ifstream script(std::string(QD_SOURCE_DIR) + "/scripts/run");
    std::string line;
    std::vector<std::string> options;
    const std::string added = "|| args+=(";
    while (std::getline(script, line)) {
        const size_t at = line.find(added);
        if (line.rfind("given ", 0) != 0 || at == std::string::npos)
            continue;
        std::istringstream words(line.substr(at + added.size(), line.find(')', at) - at - added.size()));
        std::string word;
        while (words >> word)
            if (word.size() > 1 && word[0] == '-')
                options.push_back(word);
    }
    return options;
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

TEST(Qd7Program, TheUsageTextNamesEveryOptionOfTheRunScript) {
    const std::vector<std::string> options = run_script_options();
    ASSERT_FALSE(options.empty());
    for (const std::string& option : options) {
        const std::string text = std::string("\n") + kUsage;
        EXPECT_TRUE(text.find("\n" + option + " ") != std::string::npos ||
                    text.find("| " + option + " ") != std::string::npos)
            << option;
    }
}
