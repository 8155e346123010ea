// Helpers of the unit-test link's RPC tests: collecting trace lines, a Python
// peer run as a child, and waiting for a condition within bounds.
#pragma once

#include "diag/srpc/srpc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/peer_child.h"

namespace srpctest {

constexpr uint32_t kLoopback = 0x7F000001;

// Every trace line of every endpoint, with its level.
struct TraceLog {
    std::mutex lock;
    std::vector<std::pair<int, std::string>> lines;

    static TraceLog& instance() {
        static TraceLog log;
        return log;
    }
    static void Collect(int level, const char* text) {
        TraceLog& t = instance();
        std::lock_guard<std::mutex> guard(t.lock);
        t.lines.emplace_back(level, text);
    }
    // How many lines contain the text (at the level, unless -1).
    static int Count(const std::string& text, int level = -1) {
        TraceLog& t = instance();
        std::lock_guard<std::mutex> guard(t.lock);
        int n = 0;
        for (const auto& l : t.lines)
            if (l.second.find(text) != std::string::npos && (level < 0 || l.first == level))
                ++n;
        return n;
    }
    static std::vector<std::string> Matching(const std::string& text) {
        TraceLog& t = instance();
        std::lock_guard<std::mutex> guard(t.lock);
        std::vector<std::string> out;
        for (const auto& l : t.lines)
            if (l.second.find(text) != std::string::npos)
                out.push_back(l.second);
        return out;
    }
    static std::string All() {
        TraceLog& t = instance();
        std::lock_guard<std::mutex> guard(t.lock);
        std::string s;
        for (const auto& l : t.lines)
            s += std::to_string(l.first) + " " + l.second + "\n";
        return s;
    }
};

// Waits (bounded) until the condition holds.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline std::string PeerScript() { return std::string(QD_SOURCE_DIR) + "/tests/diag/srpc_peer.py"; }

// The Python peer as a server (srpc_peer.py server TRANSPORT MODE), stopped at the end.
class PythonServer {
public:
    PythonServer(const std::string& transport, const std::string& mode) {
        char dir[] = "/tmp/srpc_peer_XXXXXX";
        if (mkdtemp(dir) != nullptr)
            log_ = std::string(dir) + "/peer.log";
        pid_ = qdtest::spawn_peer({"/usr/bin/python3", "-u", PeerScript(), "server", transport, mode}, log_);
        qdtest::wait_peer_ready(pid_, 60000, [this] {
            std::ifstream f(log_);
            std::string word;
            int port = 0;
            if (f >> word >> port && word == "port")
                port_ = static_cast<uint16_t>(port);
            return port_ != 0;
        });
    }
    ~PythonServer() {
        qdtest::stop_peer(pid_);
        std::remove(log_.c_str());
        std::remove(log_.substr(0, log_.rfind('/')).c_str());
    }
    uint16_t port() const { return port_; }

private:
    std::string log_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// The text of the Exception f throws.
template <class F>
std::string ThrownText(F f) {
    try {
        f();
    } catch (const RQ_Srpc::Exception& e) {
        return e.Text();
    }
    return "(nothing thrown)";
}

// Runs the Python peer's scripted client cases; its output and exit code.
inline std::pair<int, std::string> RunPythonClient(const std::string& transport, uint16_t port) {
    std::string cmd = "timeout 60 python3 " + PeerScript() + " client " + transport + " " + std::to_string(port) + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    if (p == nullptr)
        return {-1, out};
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Runs the Python peer's client cases against the endpoint; all must pass.
inline void ExpectPythonClientPasses(const std::string& transport, uint16_t port) {
    auto result = RunPythonClient(transport, port);
    EXPECT_EQ(0, result.first) << result.second;
    EXPECT_EQ(std::string::npos, result.second.find("FAIL")) << result.second;
}

} // namespace srpctest
