// test-labels: root netns
// The log device where the test needs privileges: the privileged default port of
// the remote server in a private network namespace, and the C library's syslog()
// on a /dev of a private mount namespace.
#include "core/tov_log_fixture.h"

#include <sched.h>

namespace {

using namespace tovtest;

// The remote server's default port 514 is privileged: inside a private network
// namespace the test may bind it.
TEST_F(TovLogDeviceTest, PortZeroMeans514) {
    QD_RUN_IN_NETNS([&] {
        qdtest::UdpListener server(514);
        ASSERT_TRUE(server.ok());
        for (const char* address : {"", "127.0.0.1"}) {
            SCOPED_TRACE(address);
            TestSettings settings(address, 0);
            run_device([&] {
                QD::SetSyslogSettingsProvider(&settings);
                ASSERT_EQ(0, QD::Tov_Log_Device::initialize());
                group().print(1, "to port 514\n");
                history_with(1);
                QD::SetSyslogSettingsProvider(nullptr);
            });
            std::string datagram;
            if (*address) {
                ASSERT_TRUE(server.receive(&datagram));
                EXPECT_NE(std::string::npos, datagram.find("to port 514")) << datagram;
            } else {
                EXPECT_FALSE(server.receive(&datagram, 200)) << datagram;
            }
        }
    });
}

// The sender writes what the C library's syslog() writes. The C library always
// uses the host's /dev/log, so the comparison runs in a private mount namespace
// with its own /dev.
TEST_F(TovLogDeviceTest, SenderBytesEqualTheCLibrarysSyslog) {
    const std::string root = this->root();
    qdtest::ChildResult res = qdtest::run_in_child([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/dev", "tmpfs", 0, nullptr) != 0)
            ::_exit(77);
        UnixReceiver host("/dev/log");
        UnixReceiver phone(root + "/dev/log");
        ASSERT_TRUE(host.ok());
        ASSERT_TRUE(phone.ok());
        for (int attempt = 0; attempt < 3; ++attempt) {
            const char* text = "percent %s and\nline feed";
            ::openlog("tovc", LOG_PID, LOG_USER);
            ::syslog(LOG_NOTICE, "%s", text);
            ::closelog();
            QD::OpenSyslog("tovc", LOG_PID, LOG_USER);
            QD::SendSyslog(LOG_NOTICE, text);
            QD::CloseSyslog();
            std::string theirs, ours;
            ASSERT_TRUE(host.receive(&theirs));
            ASSERT_TRUE(phone.receive(&ours));
            if (theirs.substr(4, 15) != ours.substr(4, 15))
                continue; // a second boundary in between: try again
            EXPECT_EQ(theirs, ours);
            qdtest::exit_with_test_status();
        }
        ADD_FAILURE() << "time stamps never agreed";
        qdtest::exit_with_test_status();
    });
    if (res.exited && res.exit_code == 77)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_TRUE(res.ok()) << res.out << res.err;
}

} // namespace
