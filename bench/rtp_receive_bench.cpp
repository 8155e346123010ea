// The RTP manager's receive thread: its CPU time per 10 ms period with three idle
// streams (about the time of one pass), and the packets it takes per second of its
// CPU time from two saturating senders on two lines, beside a bare recvfrom drain
// loop of two sockets fed the same way (the ratio of the two "pps_per_core"
// counters is the cost of the stream code). CPU time of a thread is read from
// its schedstat line.
#include "esl/esl_object_manager.h"
#include "rtp/rtp_manager.h"
#include "rtp/rtp_socket_pool.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class Line : public QD::RTPSessionListener {
public:
    explicit Line(Kind kind) : kind_(kind) {}
    void NotifyDtmf(char) override {}
    void NotifySilence() override {}
    void NotifyRtpStream(bool) override {}
    Kind RtpListenerKind() const override { return kind_; }

private:
    Kind kind_;
};

void start_library() {
    static bool started = [] {
        ESL_Object_Manager::initialize();
        return true;
    }();
    (void)started;
}

// Nanoseconds the thread of this process ran.
uint64_t thread_cpu_ns(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    uint64_t ns = 0;
    in >> ns;
    return ns;
}

pid_t thread_named(const std::string& name) {
    DIR* dir = opendir("/proc/self/task");
    pid_t found = 0;
    while (dirent* e = dir ? readdir(dir) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string text;
        std::getline(comm, text);
        if (text == name)
            found = pid_t(atoi(e->d_name));
    }
    if (dir)
        closedir(dir);
    return found;
}

struct StartedManager {
    StartedManager() {
        std::mt19937 random{uint32_t(getpid())};
        auto pool = std::make_shared<std::unique_ptr<QD::KoRTPSocketPool>>();
        for (int attempt = 0; attempt < 200 && !*pool; ++attempt) {
            base = uint16_t(20000 + 2 * (random() % 12000));
            try {
                *pool = std::make_unique<QD::KoRTPSocketPool>(base, uint16_t(base + 1000), 0, INADDR_LOOPBACK);
            } catch (const ESL_Exception&) {
            }
        }
        ok = bool(*pool);
        QD::KoRTPManager::SetPoolFactory([pool](uint16_t, uint16_t, uint16_t, uint32_t) { return std::move(*pool); });
        m.Start();
        m.SetBasePort(base);
        m.CreateSession(&one);
        m.CreateSession(&two);
        m.CreateSession(&paging);
        sockaddr_in nowhere{};
        nowhere.sin_family = AF_INET;
        nowhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        nowhere.sin_port = htons(9);
        for (int32_t id : {0, 1})
            m.SetDestination(id, nowhere, 0, 1, 2, 3, 0x51C0FFEE, nullptr, nullptr, 101, false);
        tid = thread_named("KoRTPManager");
    }
    ~StartedManager() {
        m.Shutdown();
        QD::KoRTPManager::SetPoolFactory(nullptr);
    }
    Line one{Line::kLineSession}, two{Line::kLineSession}, paging{Line::kPagingReceiver};
    QD::KoRTPManager m;
    uint16_t base = 0;
    bool ok = false;
    pid_t tid = 0;
};

// Sends RTP (increasing sequence numbers) to the port as fast as it can.
class Flood {
public:
    explicit Flood(uint16_t port) : thread_([this, port] { run(port); }) {}
    ~Flood() {
        stop_ = true;
        thread_.join();
    }

private:
    void run(uint16_t port) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<uint8_t> p(172, 0xFF);
        p[0] = 0x80;
        p[1] = 0;
        p[8] = 0x51;
        for (uint32_t seq = 0; !stop_; ++seq) {
            p[2] = uint8_t(seq >> 8);
            p[3] = uint8_t(seq);
            const uint32_t ts = seq * 160;
            p[4] = uint8_t(ts >> 24);
            p[5] = uint8_t(ts >> 16);
            p[6] = uint8_t(ts >> 8);
            p[7] = uint8_t(ts);
            sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        close(fd);
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_IdlePassCpuPer10ms(benchmark::State& state) {
    start_library();
    StartedManager s;
    if (!s.ok || !s.tid) {
        state.SkipWithError("no free ports or no receive thread");
        return;
    }
    uint64_t cpu = 0, periods = 0;
    for (auto _ : state) {
        const uint64_t before = thread_cpu_ns(s.tid);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cpu += thread_cpu_ns(s.tid) - before;
        periods += 20;
    }
    state.counters["us_per_pass"] = double(cpu) / 1000.0 / double(periods);
}
BENCHMARK(BM_IdlePassCpuPer10ms)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_ReceiveThreadTwoFloods(benchmark::State& state) {
    start_library();
    StartedManager s;
    if (!s.ok || !s.tid) {
        state.SkipWithError("no free ports or no receive thread");
        return;
    }
    auto received = [&] { return uint64_t(s.m.GetRtpInfo(0).received_) + s.m.GetRtpInfo(1).received_; };
    Flood a(s.base), b(uint16_t(s.base + 2));
    uint64_t cpu = 0, packets = 0;
    for (auto _ : state) {
        const uint64_t cpu_before = thread_cpu_ns(s.tid);
        const uint64_t before = received();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        packets += received() - before;
        cpu += thread_cpu_ns(s.tid) - cpu_before;
    }
    state.counters["pps_per_core"] = cpu ? double(packets) * 1e9 / double(cpu) : 0.0;
}
BENCHMARK(BM_ReceiveThreadTwoFloods)->Iterations(4)->Unit(benchmark::kMillisecond);

void BM_BareDrainTwoFloods(benchmark::State& state) {
    int fds[2];
    uint16_t ports[2];
    for (int i = 0; i < 2; ++i) {
        fds[i] = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fds[i], reinterpret_cast<sockaddr*>(&at), sizeof at);
        socklen_t n = sizeof at;
        getsockname(fds[i], reinterpret_cast<sockaddr*>(&at), &n);
        ports[i] = ntohs(at.sin_port);
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> packets{0};
    std::atomic<pid_t> tid{0};
    std::thread drain([&] {
        tid = pid_t(syscall(SYS_gettid));
        uint8_t buffer[2048];
        while (!stop) {
            for (int fd : fds) {
                sockaddr_in from{};
                socklen_t n = sizeof from;
                for (int k = 0; k < 256; ++k) {
                    if (recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n) < 0)
                        break;
                    packets.fetch_add(1, std::memory_order_relaxed);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    while (!tid)
        std::this_thread::yield();
    {
        Flood a(ports[0]), b(ports[1]);
        uint64_t cpu = 0, got = 0;
        for (auto _ : state) {
            const uint64_t cpu_before = thread_cpu_ns(tid);
            const uint64_t before = packets;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            got += packets - before;
            cpu += thread_cpu_ns(tid) - cpu_before;
        }
        state.counters["pps_per_core"] = cpu ? double(got) * 1e9 / double(cpu) : 0.0;
    }
    stop = true;
    drain.join();
    for (int fd : fds)
        close(fd);
}
BENCHMARK(BM_BareDrainTwoFloods)->Iterations(4)->Unit(benchmark::kMillisecond);

} // namespace
