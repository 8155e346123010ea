// Shared parts of the network log device tests: a TCP client and the child
// process in which the device runs.
#pragma once

#include "core/netlog_device.h"
#include "esl/esl_debug_manager.h"
#include "esl/esl_object_manager.h"

#include "support/child.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace netlogtest {

class Client {
public:
    explicit Client(uint16_t port, const char* address = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }
    bool send(const std::string& data) {
        return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }
    // Reads until `bytes` arrived, the stream ended or timeout_ms passed without data.
    std::string read(size_t bytes, int timeout_ms = 2000) {
        std::string out;
        while (out.size() < bytes) {
            pollfd p = {fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0)
                break;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                ended_ = true;
                break;
            }
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // The server ended the connection (end of stream or reset) within the time.
    bool closed_by_peer(int timeout_ms = 2000) {
        pollfd p = {fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return false;
        char c;
        return ::recv(fd_, &c, 1, 0) <= 0;
    }
    bool ended() const { return ended_; }

private:
    int fd_;
    bool connected_ = false;
    bool ended_ = false;
};

// Waits until the device listens; its port, or 0.
inline uint16_t wait_listening() {
    for (int i = 0; i < 400; ++i) {
        if (uint16_t port = NetLog_Debug_Device::listen_port())
            return port;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

// Waits until the device serves a client (or none, for false).
inline bool wait_client(bool connected) {
    for (int i = 0; i < 400; ++i) {
        NetLog_Debug_Device* device = NetLog_Debug_Device::instance();
        if (device && (device->socket() != 0) == connected)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Runs body in a child process with the object manager started and the network
// log device made by its factory (enabled, listening on a free loopback port
// unless `port` says otherwise); fails the test when the body failed.
inline qdtest::ChildResult run_netlog(const std::function<void(NetLog_Debug_Device*)>& body, bool any_port = true) {
    qdtest::ChildResult res = qdtest::run_in_child([&] {
        ESL_Debug_Manager::set_device_factory(netlog_device_factory);
        ESL_Object_Manager::initialize();
        if (any_port)
            NetLog_Debug_Device::set_listen_address("127.0.0.1", 0);
        NetLog_Debug_Device* device = static_cast<NetLog_Debug_Device*>(netlog_device_factory("netlog"));
        device->set_enabled(true);
        body(device);
        delete device;
        ESL_Object_Manager::finalize();
        qdtest::exit_with_test_status();
    });
    EXPECT_TRUE(res.ok()) << "exit " << res.exit_code << " signal " << res.signal << "\nstdout:\n"
                          << res.out << "\nstderr:\n" << res.err;
    return res;
}

// One line written as the debug manager writes it: one output unit.
inline void write_line(NetLog_Debug_Device* device, const char* fmt, const char* text) {
    ESL_Debug_Device_Guard unit(device, 1);
    device->printf(fmt, text);
}

} // namespace netlogtest
