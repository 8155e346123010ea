// Shared parts of the log device tests: a trace group, test settings, a local
// syslog receiver and the child process that runs the device.
#pragma once
#include "core/syslog_sender.h"
#include "core/syslog_settings.h"
#include "core/tov_log_device.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_debug_manager.h"
#include "esl/esl_object_manager.h"
#include "esl/esl_singleton.h"

#include "support/child.h"
#include "support/netns.h"
#include "support/sim_root.h"
#include "support/udp_listener.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace tovtest {

// A group the tests write through, every level let through.
class TestGroup : public ESL_Debug_Group {
public:
    TestGroup() : ESL_Debug_Group("tlog", true, 7, DEFAULT_FORMAT) {}
};

inline ESL_Debug_Group& group() { return *ESL_Singleton<TestGroup>::instance(); }

// The settings of a configuration store, remembering what was written. Plain
// strings: the object may live outside the object manager's run.
class TestSettings : public QD::SyslogSettingsProvider {
public:
    TestSettings(const char* address, int32_t port) : address_(address), port_(port) {}
    void read_syslog_server(QD::String& address, int32_t& port) override {
        address = address_.c_str();
        port = port_;
    }
    void write_syslog_server(const QD::String& address, int32_t port) override {
        address_ = address.c_str();
        port_ = port;
        ++writes_;
    }
    std::string address_;
    int32_t port_;
    int writes_ = 0;
};

// A local datagram socket bound to a path, standing in for a syslog receiver.
class UnixReceiver {
public:
    explicit UnixReceiver(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        ::unlink(path.c_str());
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~UnixReceiver() {
        ::close(fd_);
        if (bound_)
            ::unlink(path_.c_str());
    }
    bool ok() const { return bound_; }
    bool receive(std::string* out, int timeout_ms = 2000) {
        pollfd p = {fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return false;
        char buf[8192];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0)
            return false;
        out->assign(buf, static_cast<size_t>(n));
        return true;
    }

private:
    std::string path_;
    int fd_;
    bool bound_ = false;
};

// Sends one datagram to a local socket path.
inline bool send_local(const std::string& path, const std::string& datagram) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    bool ok = ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
              static_cast<ssize_t>(datagram.size());
    ::close(fd);
    return ok;
}

// The history once it holds at least `lines` messages (bounded wait).
inline std::string history_with(size_t lines, int n = 0) {
    QD::String out;
    for (int i = 0; i < 400; ++i) {
        QD::Tov_Log_Device::get_history(out, n);
        std::string text = out.c_str();
        size_t count = 0;
        for (char c : text)
            count += c == '\n';
        if (count >= lines)
            return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return out.c_str();
}

// The history once it holds the text (bounded wait).
inline std::string history_holding(const std::string& text) {
    QD::String out;
    for (int i = 0; i < 400; ++i) {
        QD::Tov_Log_Device::get_history(out, 0);
        if (std::string(out.c_str()).find(text) != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return out.c_str();
}

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

// "<pri>Mmm dd hh:mm:ss tovc[pid]: " in front of a syslog line of this process.
inline std::string header_pattern(int priority) {
    return "<" + std::to_string(priority) + ">[A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} tovc\\[" +
           std::to_string(::getpid()) + "\\]: ";
}

constexpr char kReady[] = "Tov_Log_Device::initialize_(): console=";

class TovLogDeviceTest : public qdtest::SimRootTest {
protected:
    void SetUp() override {
        SimRootTest::SetUp();
        make_dirs("/dev");
        make_dirs("/proc");
    }

    // Runs body in a child process with the object manager started and the log
    // device as the first debug device; fails the test when the body failed.
    qdtest::ChildResult run_device(const std::function<void()>& body) {
        qdtest::ChildResult res = qdtest::run_in_child([&] {
            ESL_Debug_Manager::set_device_factory(log_device_factory);
            ESL_Object_Manager::initialize();
            body();
            ESL_Object_Manager::finalize();
            qdtest::exit_with_test_status();
        });
        EXPECT_TRUE(res.ok()) << "exit " << res.exit_code << " signal " << res.signal << "\nstdout:\n"
                              << res.out << "\nstderr:\n" << res.err;
        return res;
    }

    std::string log_socket() const { return path("/dev/log"); }
};

} // namespace tovtest
