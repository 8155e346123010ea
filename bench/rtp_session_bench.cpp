// Two media streams on loopback without pacing: each iteration one frame goes each
// way (written by one stream, read from its socket by the other, put and played),
// against a raw UDP ping-pong of the same 172 octets on the same sockets. Packets
// per second per core both ways are twice the inverse of the times; the ratio is
// read between the lines of one run. "allocs" counts heap allocations.
#include "alloc_counter.h"
#include "esl/esl_object_manager.h"
#include "rtp/rtp_notify.h"
#include "rtp/rtp_session.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <memory>
#include <sys/socket.h>

namespace {

class Quiet : public RTP_Notify {
public:
    void OnDtmf(int) override {}
    void OnRtpStream(bool) override {}
};

struct Pair {
    Pair() : pool(INADDR_LOOPBACK) {
        a = make(0);
        b = make(uint16_t(a->LocalPort()));
        // a was made before b's port was known: point it there.
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(uint16_t(b->LocalPort()));
        a->Sender().SetDestination(to);
    }
    std::unique_ptr<RTP_Session> make(uint16_t remote_port) {
        return std::make_unique<RTP_Session>(0, RTP_Endpoint{INADDR_LOOPBACK, remote_port}, 0, &quiet, 1, 7, 0, 0,
                                             nullptr, nullptr, &pool, false, 0, 0, 101, false);
    }
    QD::KoRTPSocketPool pool;
    Quiet quiet;
    std::unique_ptr<RTP_Session> a, b;
};

void start_library() {
    static bool started = [] {
        ESL_Object_Manager::initialize();
        return true;
    }();
    (void)started;
}

// Reads one datagram of the stream's socket (it is already there) into the stream.
void pass(RTP_Session& to, uint8_t* b) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(to.RtpFd(), b, 2048, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n > 0)
        to.RecvRtp(b, int(n), &from);
}

void BM_SessionFramesBothWays(benchmark::State& state) {
    start_library();
    Pair p;
    uint8_t frame[160] = {}, header[12] = {0x80, 0}, datagram[2048], played[400];
    const uint64_t before = qd_bench_allocations();
    for (auto _ : state) {
        p.a->Write(frame, sizeof frame, header);
        pass(*p.b, datagram);
        p.b->Write(frame, sizeof frame, header);
        pass(*p.a, datagram);
        benchmark::DoNotOptimize(p.a->Read(played, sizeof played, nullptr));
        benchmark::DoNotOptimize(p.b->Read(played, sizeof played, nullptr));
    }
    state.counters["allocs"] = double(qd_bench_allocations() - before);
}
BENCHMARK(BM_SessionFramesBothWays);

void BM_RawPingPong(benchmark::State& state) {
    start_library();
    Pair p;
    uint8_t packet[172] = {0x80}, datagram[2048];
    sockaddr_in to_a{}, to_b{};
    to_a.sin_family = to_b.sin_family = AF_INET;
    to_a.sin_addr.s_addr = to_b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_a.sin_port = htons(uint16_t(p.a->LocalPort()));
    to_b.sin_port = htons(uint16_t(p.b->LocalPort()));
    for (auto _ : state) {
        sendto(p.a->RtpFd(), packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to_b), sizeof to_b);
        benchmark::DoNotOptimize(recv(p.b->RtpFd(), datagram, sizeof datagram, 0));
        sendto(p.b->RtpFd(), packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to_a), sizeof to_a);
        benchmark::DoNotOptimize(recv(p.a->RtpFd(), datagram, sizeof datagram, 0));
    }
}
BENCHMARK(BM_RawPingPong);

} // namespace
