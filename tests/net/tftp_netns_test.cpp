// test-labels: netns root peer
// The TFTP client against real servers on 127.0.0.1 in a network namespace of
// the test: downloads from dnsmasq, uploads to tftpd-hpa, each file byte-equal.
#include "net/tftp_client.h"

#include "support/dnsmasq.h"
#include "support/netns.h"
#include "support/peer_child.h"
#include "support/traced_sim_root.h"
#include "support/udp_listener.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class TftpNetnsTest : public qdtest::TracedSimRootTest {};

std::string content_of(size_t n) {
    std::string s;
    unsigned x = unsigned(n) * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s += char(x >> 16);
    }
    return s;
}

TEST_F(TftpNetnsTest, DownloadsFromDnsmasqAreByteEqual) {
    if (!qdtest::dnsmasq_available())
        GTEST_SKIP() << "dnsmasq is not installed";
    make_dirs("/tftp");
    const std::string log = path("/dnsmasq.log");
    QD_RUN_IN_NETNS([&] {
        qdtest::Dnsmasq dnsmasq;
        ASSERT_TRUE(dnsmasq.start_tftp(path("/tftp"), log)) << qdtest::read_text_file(log);
        TFTPClient client("127.0.0.1", nullptr, nullptr, 0);
        for (size_t size : {size_t(0), size_t(512), size_t(513), size_t(100000)}) {
            SCOPED_TRACE(size);
            const std::string name = "f" + std::to_string(size) + ".bin";
            const std::string content = content_of(size);
            write_file("/tftp/" + name, content);
            char* buffer = nullptr;
            const int n = client.get(name.c_str(), &buffer, false);
            ASSERT_EQ(int(size), n);
            EXPECT_TRUE(content == std::string(buffer, size_t(n)));
            std::free(buffer);
            EXPECT_EQ(0, client.error());

            const std::string copy = path("/copy.bin");
            const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GT(fd, 0);
            EXPECT_EQ(int(size), client.get_fd(name.c_str(), fd, true));
            ::close(fd);
            EXPECT_TRUE(content == qdtest::read_text_file(copy));
        }
        char* buffer = nullptr;
        EXPECT_EQ(-1, client.get("missing.cfg", &buffer, true));
        std::free(buffer);
        EXPECT_EQ(1, client.error());
        EXPECT_STREQ("File not found", client.error_string());
    });
}

TEST_F(TftpNetnsTest, UploadsToTftpdHpaAreByteEqual) {
    if (::system("test -x /usr/sbin/in.tftpd") != 0)
        GTEST_SKIP() << "tftpd-hpa is not installed";
    make_dirs("/up");
    ::chmod(path("/up").c_str(), 0777);
    const std::string log = path("/tftpd.log");
    QD_RUN_IN_NETNS([&] {
        pid_t tftpd = qdtest::spawn_peer({"/usr/sbin/in.tftpd", "-L", "-4", "-c", "-u", "root", "-a", "127.0.0.1:69", "-s",
                                          path("/up")},
                                         log);
        ASSERT_GT(tftpd, 0);
        ASSERT_TRUE(qdtest::wait_peer_ready(tftpd, 5000, [&] { return qdtest::process_udp_port_bound(tftpd, 69); }))
            << qdtest::read_text_file(log);
        TFTPClient client("127.0.0.1", nullptr, nullptr, 0);
        for (size_t size : {size_t(0), size_t(512), size_t(513), size_t(100000)}) {
            SCOPED_TRACE(size);
            const std::string content = content_of(size);
            const std::string name = "m" + std::to_string(size) + ".bin";
            EXPECT_EQ(int(size), client.put(name.c_str(), {content.data(), int(content.size())}));
            EXPECT_TRUE(content == read_file("/up/" + name));

            write_file("/source.bin", content);
            const int fd = ::open(path("/source.bin").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GT(fd, 0);
            const std::string fd_name = "d" + std::to_string(size) + ".bin";
            EXPECT_EQ(int(size), client.put_fd(fd_name.c_str(), fd));
            ::close(fd);
            EXPECT_TRUE(content == read_file("/up/" + fd_name));
        }
        // A source descriptor that is not open.
        int closed = 1000;
        while (::fcntl(closed, F_GETFD) != -1)
            ++closed;
        EXPECT_EQ(-1, client.put_fd("gone.bin", closed));
        EXPECT_TRUE(traced("read error: Bad file descriptor(9)")) << trace_text();
        qdtest::stop_peer(tftpd);
    });
}

} // namespace
