// One STUN binding exchange (test 1 through the caller's socket, parsed answer)
// against stund on loopback, beside a bare sendto/recvfrom round trip of the
// same datagram to the same server (the floor), and the allocations of each
// exchange: the request record and the mapping record. stund serves the fixed
// ports 3478 and 3479: it runs in a network namespace of the benchmark's own
// when one can be made (as root), else on the host's loopback.
#include "alloc_counter.h"
#include "esl/esl_object_manager.h"
#include "net/stun_client.h"
#include "own_netns.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uint32_t kServer = 0x7F000001;

pid_t start_stund() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/usr/sbin/stund", "stund", "-h", "127.0.0.1", "-a", "127.0.0.2", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

int client_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    return fd;
}

} // namespace

static void BM_StunBindingExchange(benchmark::State& state) {
    if (::access("/usr/sbin/stund", X_OK) != 0) {
        state.SkipWithError("stund is not installed (package stun-server)");
        return;
    }
    OwnNetns ns;
    ESL_Object_Manager::initialize();
    const pid_t stund = start_stund();
    {
        QD::StunClient client;
        const int fd = client_socket();
        for (int i = 0; i < 50 && !client.get_mapping_on(fd, kServer, 3478); ++i)
            ::usleep(100 * 1000);
        uint64_t allocations = 0, exchanges = 0;
        for (auto _ : state) {
            const uint64_t before = qd_bench_allocations();
            auto mapping = client.get_mapping_on(fd, kServer, 3478);
            allocations += qd_bench_allocations() - before;
            ++exchanges;
            benchmark::DoNotOptimize(mapping);
        }
        state.counters["allocations_per_exchange"] = exchanges ? double(allocations) / double(exchanges) : 0.0;
        ::close(fd);
    }
    ::kill(stund, SIGTERM);
    ::waitpid(stund, nullptr, 0);
    ESL_Object_Manager::finalize();
}
BENCHMARK(BM_StunBindingExchange);

static void BM_StunBareRoundTrip(benchmark::State& state) {
    if (::access("/usr/sbin/stund", X_OK) != 0) {
        state.SkipWithError("stund is not installed (package stun-server)");
        return;
    }
    OwnNetns ns;
    const pid_t stund = start_stund();
    const int fd = client_socket();
    unsigned char request[28] = {0x00, 0x01, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                 0x00, 0x03, 0x00, 0x04, 0, 0, 0, 0};
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(3478);
    to.sin_addr.s_addr = htonl(kServer);
    unsigned char answer[2048];
    auto round_trip = [&](int wait_ms) {
        ::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        struct pollfd p = {fd, POLLIN, 0};
        return ::poll(&p, 1, wait_ms) == 1 && ::recvfrom(fd, answer, sizeof answer, 0, nullptr, nullptr) > 0;
    };
    for (int i = 0; i < 50 && !round_trip(100); ++i) {
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(round_trip(1000));
    ::close(fd);
    ::kill(stund, SIGTERM);
    ::waitpid(stund, nullptr, 0);
}
BENCHMARK(BM_StunBareRoundTrip);
