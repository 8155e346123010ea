// test-labels: netns root peer slow
// A file of more than 65535 blocks from dnsmasq on 127.0.0.1 in a network
// namespace of the test: the block numbers wrap to 0 and the file arrives
// byte-equal.
#include "net/tftp_client.h"

#include "support/dnsmasq.h"
#include "support/netns.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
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
    // Into a file: a buffer in memory grows in steps of 8196 bytes, which a
    // leak-checked build copies thousands of times over.
    qdtest::NetnsOptions options;
    options.timeout_ms = 180000;
    qdtest::ChildResult result;
    std::string why;
    const bool ran = qdtest::run_in_netns(
        [&] {
        qdtest::Dnsmasq dnsmasq;
        ASSERT_TRUE(dnsmasq.start_tftp(path("/tftp"), log)) << qdtest::read_text_file(log);
        TFTPClient client("127.0.0.1", nullptr, nullptr, 0);
        const std::string copy = path("/copy.bin");
        const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GT(fd, 0);
        ASSERT_EQ(int(content.size()), client.get_fd("big.bin", fd, false));
        ::close(fd);
        EXPECT_TRUE(content == qdtest::read_text_file(copy));
        qdtest::exit_with_test_status();
        },
        &result, &why, options);
    if (!ran)
        GTEST_SKIP() << why;
    EXPECT_TRUE(result.ok()) << "child: exit " << result.exit_code << " signal " << result.signal << "\n"
                             << result.out << result.err;
}

} // namespace
