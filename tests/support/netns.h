// Running a test body inside a private network namespace, so that interface,
// address, route and privileged-port tests never touch the host's network.
#pragma once

#include "support/child.h"

#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace qdtest {

struct NetnsOptions {
    // Create "eth0" (one end of a veth pair whose other end is "peer0", both in the
    // namespace) and the VLAN "eth0.4000" on it (a veth of that name where the kernel has
    // no VLAN support), as the phone expects.
    bool phone_interfaces = true;
    // Addresses given to eth0 and peer0 (empty: none).
    std::string eth0_cidr = "10.77.0.2/24";
    std::string peer_cidr = "10.77.0.1/24";
    int timeout_ms = 60000;
};

// Runs body in a child process that first enters a new network namespace (loopback
// up) and sets up the interfaces. Inside a test, the child is the test binary run
// again for this test alone: it runs the test from the start (fixture, the code
// before this call, earlier calls as passed without their body) in the simulation
// root of this process, and at this call runs body and ends, so that no thread of
// this process is missing there. Body ends the child as in a fork: by returning
// (exit 0), _exit or exit_with_test_status(); what follows the call runs only here.
// Returns false with a reason in *why_not when namespaces cannot be made here (not
// root, or refused by the sandbox); the test should then GTEST_SKIP() with that
// reason.
bool run_in_netns(const std::function<void()>& body, ChildResult* result, std::string* why_not,
                  const NetnsOptions& options = NetnsOptions());

// Runs body as run_in_netns does, in the test binary run again for this test
// alone, without a namespace of its own: in a process that started with no
// threads, for a body that logs, locks or allocates (a fork of the test process
// has the test's locks as they were, without the threads that held them). Calls
// of both count alike. The child is killed after timeout_ms.
ChildResult run_in_fresh_process(const std::function<void()>& body, int timeout_ms = 30000);

// True when this process may create network namespaces; sets *why_not otherwise.
bool netns_available(std::string* why_not);

// Runs body on a thread of its own that has first joined the network namespace
// of that path (a file of /proc/PID/ns/net or /run/netns), and waits for it;
// false, with body not run, when the thread could not join it.
inline bool on_thread_in_netns(const std::string& netns, const std::function<void()>& body) {
    bool joined = false;
    std::thread([&] {
        const int ns = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0)
            return;
        joined = ::setns(ns, CLONE_NEWNET) == 0;
        ::close(ns);
        if (joined)
            body();
    }).join();
    return joined;
}

} // namespace qdtest

// Runs BODY (a lambda) in a fresh namespace, skipping the test when none can be
// made, and fails the test when the body failed.
#define QD_RUN_IN_NETNS(BODY)                                                                             \
    do {                                                                                                   \
        ::qdtest::ChildResult qd_res_;                                                                     \
        std::string qd_why_;                                                                               \
        if (!::qdtest::run_in_netns(                                                                       \
                [&] {                                                                                      \
                    BODY();                                                                                \
                    ::qdtest::exit_with_test_status();                                                     \
                },                                                                                         \
                &qd_res_, &qd_why_))                                                                       \
            GTEST_SKIP() << qd_why_;                                                                       \
        EXPECT_TRUE(qd_res_.ok()) << "child: exit " << qd_res_.exit_code << " signal " << qd_res_.signal    \
                                  << "\nstdout:\n" << qd_res_.out << "\nstderr:\n" << qd_res_.err;        \
    } while (0)
