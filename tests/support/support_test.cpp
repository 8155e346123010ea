// Checks of the test helpers themselves.
#include "support/child.h"
#include "support/pty.h"
#include "support/udp_listener.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace qdtest;

TEST(RunInChild, ReportsExitCodesOutputAndAborts) {
    auto r = run_in_child([] {
        std::printf("out");
        std::fprintf(stderr, "err");
        std::fflush(nullptr);
        ::_exit(3);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");

    r = run_in_child([] {
        std::fprintf(stderr, "dying\n");
        std::abort();
    });
    EXPECT_TRUE(r.aborted());
    EXPECT_EQ(r.err, "dying\n");

    ChildOptions o;
    o.stderr_on_pty = true;
    r = run_in_child([] { std::fprintf(stderr, isatty(2) ? "tty" : "pipe"); }, o);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.err, "tty");
}

TEST(UdpListenerSupport, ReceivesOnLoopback) {
    UdpListener a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(b.send_to(a.port(), "hello"));
    std::string got;
    ASSERT_TRUE(a.receive(&got, 2000));
    EXPECT_EQ(got, "hello");
    EXPECT_FALSE(a.receive(&got, 10));
}
