// test-labels: netns root peer slow
// A file of more than 65535 blocks from dnsmasq on 127.0.0.1 in a network
// namespace of the test: the block numbers wrap to 0 and the file arrives
// byte-equal.
#include "net/tftp_client.h"

#include "support/dnsmasq.h"
#include "support/netns.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class TftpLargeNetnsTest : public qdtest::TracedSimRootTest {};

TEST_F(TftpLargeNetnsTest, ThirtyThreeMebibytesArriveWhole) {
    if (!qdtest::dnsmasq_available())
        GTEST_SKIP() << "dnsmasq is not installed";
    make_dirs("/tftp");
    std::string content(33u << 20, '\0');
    uint32_t x = 12345;
    for (char& c : content) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    write_file("/tftp/big.bin", content);
    const std::string log = path("/dnsmasq.log");
    QD_RUN_IN_NETNS([&] {
        qdtest::Dnsmasq dnsmasq;
        ASSERT_TRUE(dnsmasq.start_tftp(path("/tftp"), log)) << qdtest::read_text_file(log);
        TFTPClient client("127.0.0.1", nullptr, nullptr, 0);
        char* buffer = nullptr;
        const int n = client.get("big.bin", &buffer, false);
        ASSERT_EQ(int(content.size()), n);
        EXPECT_EQ(0, std::memcmp(content.data(), buffer, content.size()));
        std::free(buffer);
    });
}

} // namespace
