// The far end of the phone's link in a network namespace of its own: inside the
// namespace of run_in_netns, "peer0" moves into a second namespace and gets the
// server's address there, so that the phone's namespace holds no address the
// kernel could take for the phone's own. Servers run there as programs
// (qdtest::spawn_peer with path()) or as threads of the test (run_thread()).
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace qdtest {

class ServerNetns {
public:
    ServerNetns() = default;
    ~ServerNetns();
    ServerNetns(const ServerNetns&) = delete;
    ServerNetns& operator=(const ServerNetns&) = delete;

    // Makes the namespace and moves peer0 there with the address (CIDR); false
    // with the reason in *why when it cannot.
    bool create(const std::string& peer_cidr, std::string* why);
    // The namespace as a path for "nsenter --net=" and "ip ... netns".
    std::string path() const;
    // "nsenter --net=<path> " + cmd through the shell; the exit status.
    int run(const std::string& cmd) const;
    // argv prefix that starts a program in the namespace.
    std::string prefix() const { return "nsenter --net=" + path() + " "; }
    // A thread that enters the namespace and runs body.
    std::thread run_thread(std::function<void()> body) const;

private:
    int fd_ = -1;
};

} // namespace qdtest
