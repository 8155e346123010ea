// The RTP manager's frame write of one 20 ms PCMU frame, plain, encrypted and in
// DTMF mode (a digit started every eight frames), beside the bare stream's Write
// of the same frame on the same kind of socket: the ratio of the times is the
// cost of the table lock and the look-up. The packets go to a sink socket on
// loopback that nobody reads (the kernel drops what does not fit).
#include "esl/esl_object_manager.h"
#include "rtp/rtp_manager.h"
#include "rtp/rtp_notify.h"
#include "rtp/rtp_session.h"
#include "rtp/rtp_socket_pool.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <memory>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class Quiet : public QD::RTPSessionListener, public RTP_Notify {
public:
    void NotifyDtmf(char) override {}
    void NotifySilence() override {}
    void NotifyRtpStream(bool) override {}
    Kind RtpListenerKind() const override { return kLineSession; }
    void OnDtmf(int) override {}
    void OnRtpStream(bool) override {}
};

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kSalt[14] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

void start_library() {
    static bool started = [] {
        ESL_Object_Manager::initialize();
        return true;
    }();
    (void)started;
}

// A socket on loopback that only receives.
struct Sink {
    Sink() : fd(socket(AF_INET, SOCK_DGRAM, 0)) {
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        socklen_t n = sizeof to;
        getsockname(fd, reinterpret_cast<sockaddr*>(&to), &n);
    }
    ~Sink() { close(fd); }
    int fd;
    sockaddr_in to{};
};

// A pool on plain and encrypted bases that were free (any address).
std::unique_ptr<QD::KoRTPSocketPool> free_pool(uint16_t* base) {
    std::mt19937 random{uint32_t(getpid())};
    for (int attempt = 0; attempt < 200; ++attempt) {
        *base = uint16_t(20000 + 2 * (random() % 12000));
        try {
            return std::make_unique<QD::KoRTPSocketPool>(*base, uint16_t(*base + 1000), 0, 0);
        } catch (const ESL_Exception&) {
        }
    }
    return nullptr;
}

// mode 0 plain, 1 encrypted, 2 DTMF.
void BM_ManagerWrite(benchmark::State& state) {
    start_library();
    uint16_t base = 0;
    auto pool = std::make_shared<std::unique_ptr<QD::KoRTPSocketPool>>(free_pool(&base));
    if (!*pool) {
        state.SkipWithError("no free ports");
        return;
    }
    QD::KoRTPManager::SetPoolFactory([pool](uint16_t, uint16_t, uint16_t, uint32_t) { return std::move(*pool); });
    Sink sink;
    Quiet line;
    {
        QD::KoRTPManager m;
        m.Start();
        m.SetBasePort(base);
        const int32_t id = m.CreateSession(&line);
        const bool keyed = state.range(0) == 1;
        m.SetDestination(id, sink.to, 0, 1, 2, 3, 4, keyed ? kKey : nullptr, keyed ? kSalt : nullptr, 101, false);
        uint8_t frame[160] = {}, header[12] = {0x80, 0};
        uint32_t n = 0;
        for (auto _ : state) {
            if (state.range(0) == 2 && n++ % 8 == 0)
                m.SendDTMF(id, '5');
            benchmark::DoNotOptimize(m.Write(id, frame, sizeof frame, header));
        }
        m.Shutdown();
    }
    QD::KoRTPManager::SetPoolFactory(nullptr);
}
BENCHMARK(BM_ManagerWrite)->Arg(0)->Arg(1)->Arg(2);

void BM_BareStreamWrite(benchmark::State& state) {
    start_library();
    QD::KoRTPSocketPool pool(INADDR_LOOPBACK);
    Sink sink;
    Quiet quiet;
    RTP_Session s(0, RTP_Endpoint{INADDR_LOOPBACK, ntohs(sink.to.sin_port)}, 0, &quiet, 1, 2, 3, 4, nullptr, nullptr,
                  &pool, false, 0, 0, 101, false);
    uint8_t frame[160] = {}, header[12] = {0x80, 0};
    for (auto _ : state)
        benchmark::DoNotOptimize(s.Write(frame, sizeof frame, header));
}
BENCHMARK(BM_BareStreamWrite);

} // namespace
