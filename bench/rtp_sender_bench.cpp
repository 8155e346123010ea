// Every voice frame of a call leaves through the sender: Process with its sendto
// per packet against a raw sendto of the same 172 octets on the same socket, and
// with the real SRTP encryptor against the bare library protect with the same
// transform (srtp_bench.cpp). The ratios are read between the lines of one run.
#include "esl/esl_object_manager.h"
#include "rtp/rtp_sender.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// A sink socket on 127.0.0.1 and a sending socket.
struct Sockets {
    Sockets() : out(socket(AF_INET, SOCK_DGRAM, 0)), sink(socket(AF_INET, SOCK_DGRAM, 0)) {
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(sink, reinterpret_cast<sockaddr*>(&to), sizeof to);
        socklen_t n = sizeof to;
        getsockname(sink, reinterpret_cast<sockaddr*>(&to), &n);
        int size = 1 << 20;
        setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~Sockets() {
        close(out);
        close(sink);
    }
    void drain() {
        char b[2048];
        while (recv(sink, b, sizeof b, MSG_DONTWAIT) > 0) {
        }
    }
    int out, sink;
    sockaddr_in to{};
};

void start_library() {
    static bool started = [] {
        ESL_Object_Manager::initialize();
        return true;
    }();
    (void)started;
}

void BM_RawSendto(benchmark::State& state) {
    Sockets s;
    std::vector<uint8_t> packet(172, 0x5A);
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            sendto(s.out, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&s.to), sizeof s.to));
        if (++i % 256 == 0)
            s.drain();
    }
}
BENCHMARK(BM_RawSendto);

void BM_SenderProcess(benchmark::State& state, bool encrypted) {
    start_library();
    Sockets s;
    const uint8_t key[16] = {1, 2, 3}, salt[14] = {4, 5, 6};
    RTP_Sender sender(s.out, -1, RTP_Endpoint{INADDR_LOOPBACK, ntohs(s.to.sin_port)}, 0, 1, 2,
                      encrypted ? key : nullptr, encrypted ? salt : nullptr, 101);
    std::vector<uint8_t> packet(172, 0x5A);
    int i = 0;
    for (auto _ : state) {
        sender.Process(packet.data(), int(packet.size()));
        if (++i % 256 == 0)
            s.drain();
    }
}
BENCHMARK_CAPTURE(BM_SenderProcess, clear, false);
BENCHMARK_CAPTURE(BM_SenderProcess, srtp, true);

} // namespace
