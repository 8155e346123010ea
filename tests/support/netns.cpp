#include "support/netns.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qdtest {

namespace {

int sh(const std::string& cmd) {
    int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

} // namespace

bool netns_available(std::string* why_not) {
    if (::geteuid() != 0) {
        if (why_not) *why_not = "network namespaces need root";
        return false;
    }
    if (sh("command -v ip") != 0) {
        if (why_not) *why_not = "the ip tool (iproute2) is not installed";
        return false;
    }
    // Try in a throw-away child so this process keeps its namespace.
    ChildResult r = run_in_child([] { ::_exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1); });
    if (!r.ok()) {
        if (why_not) *why_not = "unshare(CLONE_NEWNET) is refused here";
        return false;
    }
    return true;
}

bool run_in_netns(const std::function<void()>& body, ChildResult* result, std::string* why_not,
                  const NetnsOptions& options) {
    if (!netns_available(why_not))
        return false;
    ChildOptions co;
    co.timeout_ms = options.timeout_ms;
    *result = run_in_child(
        [&] {
            if (::unshare(CLONE_NEWNET) != 0) {
                std::fprintf(stderr, "unshare: %s\n", std::strerror(errno));
                ::_exit(90);
            }
            // Network changes of the code under test stay in this namespace.
            ::setenv("QD_SIM_NETNS", "1", 1);
            if (sh("ip link set lo up") != 0)
                ::_exit(91);
            if (options.phone_interfaces) {
                if (sh("ip link add eth0 type veth peer name peer0") != 0)
                    ::_exit(92);
                // The VLAN interface of the phone; kernels without 802.1Q support
                // get a veth of the same name instead.
                if (sh("ip link add link eth0 name eth0.4000 type vlan id 4000") != 0 &&
                    sh("ip link add eth0.4000 type veth peer name peer4000") != 0)
                    ::_exit(92);
                if (!options.eth0_cidr.empty() && sh("ip addr add " + options.eth0_cidr + " dev eth0") != 0)
                    ::_exit(93);
                if (!options.peer_cidr.empty() && sh("ip addr add " + options.peer_cidr + " dev peer0") != 0)
                    ::_exit(94);
                if (sh("ip link set eth0 up") != 0 || sh("ip link set peer0 up") != 0 ||
                    sh("ip link set eth0.4000 up") != 0)
                    ::_exit(95);
            }
            body();
        },
        co);
    return true;
}

} // namespace qdtest
