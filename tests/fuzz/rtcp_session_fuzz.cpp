// Received RTCP datagrams of 0 to 2048 octets, on a plain stream and on one whose
// reports pass the stand-in SRTCP protector (the input as it came, which fails its
// check, and the input genuinely protected): no read outside the datagram, no
// crash, and nothing kept from a datagram that failed SRTCP.
#include "fuzz_support.h"
#include "rtp/rtcp_session.h"
#include "support/fake_protector.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const uint8_t kKey[16] = {7, 1, 8, 2, 8}, kSalt[14] = {1, 4, 1, 4};

struct State {
    uint32_t block[6];
    bool report;
    uint32_t octets;
};

State state_of(const RTCP_Session& s) {
    State st{};
    std::memcpy(st.block, s.LastBlock(), sizeof st.block);
    st.report = s.ReportReceived();
    st.octets = s.Timer().received_octets;
    return st;
}

bool same(const State& a, const State& b) {
    return std::memcmp(a.block, b.block, sizeof a.block) == 0 && a.report == b.report && a.octets == b.octets;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qdfuzz::start_library();
    if (size > 2048)
        size = 2048;
    static qdtest::FakeProtectorFactory* fake = new qdtest::FakeProtectorFactory;
    static RTCP_Session* plain = new RTCP_Session(-1, RTP_Endpoint{}, nullptr, nullptr);
    static RTCP_Session* encrypted = [] {
        QD::ProtectorFactory* previous = QD::SetProtectorFactory(fake);
        auto* s = new RTCP_Session(-1, RTP_Endpoint{}, kKey, kSalt);
        QD::SetProtectorFactory(previous);
        return s;
    }();
    static std::unique_ptr<QD::SrtcpProtector> sealer = fake->MakeSrtcpEncryptor(kKey, kSalt, 3);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // Copied, so that a read past the end is seen by the address sanitizer.
    std::vector<uint8_t> datagram(data, data + size);

    plain->Receive(datagram.data(), int(datagram.size()), &from);

    State before = state_of(*encrypted);
    if (!encrypted->Receive(datagram.data(), int(datagram.size()), &from) && !same(before, state_of(*encrypted)))
        __builtin_trap(); // kept something of a datagram that failed its check
    uint8_t* sealed = nullptr;
    int n = 0;
    if (sealer->srtcp_protect(datagram.data(), int(datagram.size()), &sealed, &n) == 0) {
        std::vector<uint8_t> protected_datagram(sealed, sealed + n);
        encrypted->Receive(protected_datagram.data(), n, &from);
    }
    return 0;
}
