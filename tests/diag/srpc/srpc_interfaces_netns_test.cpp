// test-labels: netns
// The interface table of the unit-test link's operating-system layer, read inside a
// network namespace holding "lo" and one veth "eth0" at 10.77.0.2/24.
#include "diag/srpc/srpc_os.h"
#include "support/netns.h"

#include <gtest/gtest.h>

namespace {

using namespace RQ_Srpc;

TEST(SrpcInterfaces, TableSkipsLoopback) {
    qdtest::NetnsOptions options;
    options.peer_cidr = ""; // only eth0 carries an address
    qdtest::ChildResult result;
    std::string why;
    bool made = qdtest::run_in_netns(
        [] {
            EXPECT_EQ(1, InterfaceCount());
            EXPECT_EQ(0x0A4D0002u, InterfaceAddress(-1));
            EXPECT_EQ(0x0A4D0002u, InterfaceAddress(0));
            EXPECT_EQ(0u, InterfaceAddress(1));
            struct {
                const char* text;
                uint32_t address;
            } cases[] = {{"*", 0x0A4D0002}, {"*0", 0x0A4D0002}, {"*1", 0}, {"*x", 0}, {"127.0.0.1", 0x7F000001}};
            for (const auto& c : cases)
                EXPECT_EQ(c.address, ParseAddress(c.text)) << c.text;
            EXPECT_EQ("10.77.0.2", AddressToString(InterfaceAddress(-1)));
            EXPECT_EQ(0u, ResolveHost(""));
            EXPECT_EQ(0x0A4D0002u, ResolveHost("*"));
            EXPECT_FALSE(HostName().empty());
            SetDefaultAddress(0x7F000001);
            EXPECT_EQ(0x7F000001u, ParseAddress("*"));
            qdtest::exit_with_test_status();
        },
        &result, &why, options);
    if (!made)
        GTEST_SKIP() << why;
    EXPECT_TRUE(result.ok()) << result.out << result.err;
}

} // namespace
