// Resident memory of media streams: the process's resident set with two streams
// on loopback that have exchanged a second of frames each way (their jitter
// buffers filled, their reports made), against the same process with none. The
// counter "rss_kib_per_session" is half the difference; "rss_kib_none" the base.
#include "esl/esl_object_manager.h"
#include "rtp/rtp_notify.h"
#include "rtp/rtp_session.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/socket.h>

namespace {

class Quiet : public RTP_Notify {
public:
    void OnDtmf(int) override {}
    void OnRtpStream(bool) override {}
};

// VmRSS of this process in KiB (the kernel's own figure; 0 when unreadable).
long resident_kib() {
    long kib = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, "VmRSS:", 6) == 0)
                kib = std::strtol(line + 6, nullptr, 10);
        std::fclose(f);
    }
    return kib;
}

// One second of frames each way between a and b, each read into its stream and played.
void exchange(RTP_Session& a, RTP_Session& b) {
    uint8_t frame[160];
    std::memset(frame, 0x55, sizeof frame);
    uint8_t header[12] = {0x80, 0};
    uint8_t buffer[2048];
    for (int i = 0; i < 50; ++i) {
        for (RTP_Session* from : {&a, &b}) {
            RTP_Session& to = from == &a ? b : a;
            from->Write(frame, sizeof frame, header);
            sockaddr_in source{};
            socklen_t len = sizeof source;
            const ssize_t n = recvfrom(to.RtpFd(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&source), &len);
            if (n > 0)
                to.RecvRtp(buffer, int(n), &source);
            to.Tick();
            to.Read(buffer, sizeof buffer, header);
        }
    }
}

void BM_RtpSessionResidentMemory(benchmark::State& state) {
    static const bool started = [] {
        ESL_Object_Manager::initialize();
        return true;
    }();
    (void)started;
    Quiet quiet;
    QD::KoRTPSocketPool pool(INADDR_LOOPBACK);
    long none = 0, two = 0;
    for (auto _ : state) {
        none = resident_kib();
        auto make = [&](uint16_t remote) {
            return std::make_unique<RTP_Session>(0, RTP_Endpoint{INADDR_LOOPBACK, remote}, 0, &quiet, 1, 7, 0, 0,
                                                 nullptr, nullptr, &pool, false, 0, 0, 101, false);
        };
        auto a = make(0);
        auto b = make(uint16_t(a->LocalPort()));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(uint16_t(b->LocalPort()));
        a->Sender().SetDestination(to);
        exchange(*a, *b);
        two = resident_kib();
    }
    state.counters["rss_kib_none"] = double(none);
    state.counters["rss_kib_per_session"] = double(two - none) / 2.0;
}
// The first iteration is the one that counts: later ones reuse what it freed.
BENCHMARK(BM_RtpSessionResidentMemory)->Iterations(1);

} // namespace
