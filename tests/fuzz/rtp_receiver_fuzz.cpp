// Received RTP datagrams of 0 to 2048 octets, on a plain stream and on one whose
// packets pass the stand-in protector: no crash, no negative length, and a
// datagram that is dropped leaves every statistic as it was.
#include "fuzz_support.h"
#include "rtp/rtp_buffer.h"
#include "rtp/rtp_notify.h"
#include "rtp/rtp_receiver.h"
#include "support/fake_protector.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>

namespace {

class Quiet : public RTP_Notify {
public:
    void OnDtmf(int) override {}
    void OnRtpStream(bool) override {}
};

bool same(const RTP_Receiver_Stats& a, const RTP_Receiver_Stats& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qdfuzz::start_library();
    if (size > 2048)
        size = 2048;
    static qdtest::FakeProtectorFactory* fake = new qdtest::FakeProtectorFactory;
    static Quiet quiet;
    static RTP_Receiver* plain = new RTP_Receiver(-1, RTP_Endpoint{}, -1, &quiet, nullptr, nullptr, 0, 0, 4, 0, false);
    static RTP_Receiver* adaptive = new RTP_Receiver(-1, RTP_Endpoint{}, 0, &quiet, nullptr, nullptr, 0, 0, 4, 1, false);
    static RTP_Receiver* encrypted = [] {
        QD::ProtectorFactory* previous = QD::SetProtectorFactory(fake);
        static const uint8_t key[16] = {1, 2, 3}, salt[14] = {};
        auto* r = new RTP_Receiver(-1, RTP_Endpoint{}, 0, &quiet, key, salt, 0, 0, 4, 0, true);
        QD::SetProtectorFactory(previous);
        return r;
    }();
    sockaddr_in from{};
    from.sin_family = AF_INET;
    for (RTP_Receiver* r : {plain, adaptive, encrypted}) {
        RTP_Receiver_Stats before = r->GetStats();
        if (!r->Receive(data, int(size), &from) && !same(before, r->GetStats()))
            __builtin_trap(); // a dropped datagram changed the statistics
        uint8_t frame[400], header[12];
        int n = r->Read(frame, sizeof frame, header);
        if (n < 0 || n > int(sizeof frame))
            __builtin_trap();
    }
    return 0;
}
