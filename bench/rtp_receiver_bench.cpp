// Every received voice packet of a call goes through the receiver: each iteration
// sends one datagram over loopback, reads it with recvfrom, and hands it to the
// receiver (parse and put, then the playout read that frees its slot), plain and
// with the real SRTP decryptor. The bare loop does the same sendto and recvfrom
// only, so the receiver's own cost per packet is the difference between the lines
// of one run and packets per second per core are the inverse of the times.
// "allocs" counts the heap allocations of the measured packets.
#include "alloc_counter.h"
#include "esl/esl_object_manager.h"
#include "rtp/rtp_notify.h"
#include "rtp/rtp_receiver.h"
#include "rtp/srtp_context.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

class Quiet : public RTP_Notify {
public:
    void OnDtmf(int) override {}
    void OnRtpStream(bool) override {}
};

const uint8_t kKey[16] = {1, 2, 3, 4}, kSalt[14] = {5, 6, 7};
constexpr uint32_t kSsrc = 9;

void start_library() {
    static bool started = [] {
        ESL_Object_Manager::initialize();
        return true;
    }();
    (void)started;
}

std::vector<uint8_t> voice(uint16_t seq) {
    std::vector<uint8_t> p(172, 0x55);
    p[0] = 0x80;
    p[1] = 0;
    p[2] = uint8_t(seq >> 8);
    p[3] = uint8_t(seq);
    uint32_t ts = uint32_t(seq) * 160;
    p[4] = uint8_t(ts >> 24);
    p[5] = uint8_t(ts >> 16);
    p[6] = uint8_t(ts >> 8);
    p[7] = uint8_t(ts);
    p[11] = kSsrc;
    return p;
}

// A receiving socket on 127.0.0.1 and a socket that sends to it.
struct Loopback {
    Loopback() : in(socket(AF_INET, SOCK_DGRAM, 0)), out(socket(AF_INET, SOCK_DGRAM, 0)) {
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(in, reinterpret_cast<sockaddr*>(&at), sizeof at);
        socklen_t n = sizeof at;
        getsockname(in, reinterpret_cast<sockaddr*>(&at), &n);
    }
    ~Loopback() {
        close(in);
        close(out);
    }
    // Sends the packet and reads it back; the datagram's length.
    int pass(const std::vector<uint8_t>& packet, sockaddr_in* from) {
        sendto(out, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&at), sizeof at);
        socklen_t len = sizeof *from;
        return int(recvfrom(in, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(from), &len));
    }
    int in, out;
    sockaddr_in at{};
    uint8_t datagram[2048];
};

void BM_RawRecvfrom(benchmark::State& state) {
    Loopback loop;
    std::vector<uint8_t> p = voice(1);
    sockaddr_in from{};
    for (auto _ : state)
        benchmark::DoNotOptimize(loop.pass(p, &from));
}
BENCHMARK(BM_RawRecvfrom);

void BM_ReceiverPutAndRead(benchmark::State& state, bool encrypted) {
    start_library();
    Quiet quiet;
    Loopback loop;
    // SRTP refuses a replayed packet, so a fresh receiver takes each new round.
    constexpr int kBatch = 4096;
    std::vector<std::vector<uint8_t>> packets;
    QD::SRTP_Encryptor encryptor(kKey, kSalt, 3);
    for (int i = 1; i <= kBatch; ++i) {
        std::vector<uint8_t> p = voice(uint16_t(i));
        if (encrypted) {
            uint8_t* out;
            int n;
            encryptor.protect(p.data(), int(p.size()), &out, &n);
            p.assign(out, out + n);
        }
        packets.push_back(p);
    }
    auto make = [&] {
        return std::make_unique<RTP_Receiver>(-1, RTP_Endpoint{}, 0, &quiet, encrypted ? kKey : nullptr,
                                              encrypted ? kSalt : nullptr, 0, kSsrc, 0, 0, false);
    };
    auto receiver = make();
    size_t i = 0;
    uint8_t frame[400];
    sockaddr_in from{};
    uint64_t allocations = 0;
    uint64_t before = qd_bench_allocations();
    for (auto _ : state) {
        if (i == packets.size()) {
            state.PauseTiming();
            allocations += qd_bench_allocations() - before;
            receiver = make();
            i = 0;
            before = qd_bench_allocations();
            state.ResumeTiming();
        }
        int n = loop.pass(packets[i++], &from);
        receiver->Receive(loop.datagram, n, &from);
        benchmark::DoNotOptimize(receiver->Read(frame, sizeof frame, nullptr));
    }
    allocations += qd_bench_allocations() - before;
    state.counters["allocs"] = double(allocations);
}
BENCHMARK_CAPTURE(BM_ReceiverPutAndRead, clear, false);
BENCHMARK_CAPTURE(BM_ReceiverPutAndRead, srtp, true);

} // namespace
