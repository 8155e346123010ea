// SRTP on every voice packet of an encrypted call: our protect and unprotect of a
// 172-octet packet against the bare library calls with the same transform (AES-128
// counter mode with our TMMHv2), and that transform against the library's stock
// AES_CM_128_HMAC_SHA1_32. SRTCP: protect and unprotect of a 52-octet report
// against the bare library protect of a 52-octet RTP packet with our transform.
// The ratios are read between the lines of one run.
#include "esl/esl_object_manager.h"
#include "rtp/srtcp.h"
#include "rtp/srtp_context.h"
#include "rtp/tmmh2.h"

#include <benchmark/benchmark.h>
#include <srtp2/crypto_types.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <vector>

namespace {

const uint8_t kMaster[30] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                             16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
constexpr size_t kPacket = 172;
constexpr int kBatch = 4096;

void start_library() {
    static bool started = [] {
        ESL_Object_Manager::initialize();
        return QD::tmmh2_register() == 0;
    }();
    (void)started;
}

std::vector<uint8_t> packet(uint16_t seq) {
    std::vector<uint8_t> p(kPacket + 16);
    p[0] = 0x80;
    p[2] = uint8_t(seq >> 8);
    p[3] = uint8_t(seq);
    p[11] = 7;
    for (size_t i = 12; i < kPacket; ++i)
        p[i] = uint8_t(i);
    return p;
}

// A bare library session: ours (TMMHv2, auth id 1) or the stock HMAC-SHA1-32.
srtp_t raw_session(bool ours, bool inbound) {
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    if (ours) {
        policy.rtp.cipher_type = SRTP_AES_ICM_128;
        policy.rtp.cipher_key_len = 30;
        policy.rtp.auth_type = QD::kTmmh2AuthId;
        policy.rtp.auth_key_len = QD::kTmmh2KeyLength;
        policy.rtp.auth_tag_len = QD::kTmmh2TagLength;
        policy.rtp.sec_serv = sec_serv_conf_and_auth;
    } else {
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
    }
    policy.rtcp = policy.rtp;
    policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
    policy.key = const_cast<uint8_t*>(kMaster);
    policy.window_size = 128;
    srtp_t s = nullptr;
    srtp_create(&s, &policy);
    return s;
}

void BM_SrtpProtect(benchmark::State& state) {
    start_library();
    QD::SRTP_Encryptor e(kMaster, kMaster + 16, 3);
    uint16_t seq = 0;
    uint8_t* out;
    int n;
    for (auto _ : state) {
        std::vector<uint8_t> p = packet(++seq);
        benchmark::DoNotOptimize(e.protect(p.data(), int(kPacket), &out, &n));
    }
}
BENCHMARK(BM_SrtpProtect);

void BM_SrtpProtectRaw(benchmark::State& state, bool ours, size_t length) {
    start_library();
    srtp_t s = raw_session(ours, false);
    uint16_t seq = 0;
    for (auto _ : state) {
        std::vector<uint8_t> p = packet(++seq);
        int n = int(length);
        benchmark::DoNotOptimize(srtp_protect(s, p.data(), &n));
    }
    srtp_dealloc(s);
}
BENCHMARK_CAPTURE(BM_SrtpProtectRaw, tmmh2, true, kPacket);
BENCHMARK_CAPTURE(BM_SrtpProtectRaw, hmac_sha1_32, false, kPacket);
BENCHMARK_CAPTURE(BM_SrtpProtectRaw, tmmh2_52_octets, true, 52);

// Protected packets for the unprotect benchmarks, sequence numbers 1..kBatch.
std::vector<std::vector<uint8_t>> batch(bool ours) {
    srtp_t s = raw_session(ours, false);
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 1; i <= kBatch; ++i) {
        std::vector<uint8_t> p = packet(uint16_t(i));
        int n = int(kPacket);
        srtp_protect(s, p.data(), &n);
        p.resize(size_t(n));
        sent.push_back(p);
    }
    srtp_dealloc(s);
    return sent;
}

void BM_SrtpUnprotect(benchmark::State& state) {
    start_library();
    std::vector<std::vector<uint8_t>> sent = batch(true);
    auto d = std::make_unique<QD::SRTP_Decryptor>(kMaster, kMaster + 16, 7, 3);
    size_t i = 0;
    uint8_t* out;
    int n;
    for (auto _ : state) {
        if (i == sent.size()) {
            state.PauseTiming();
            d = std::make_unique<QD::SRTP_Decryptor>(kMaster, kMaster + 16, 7, 3);
            i = 0;
            state.ResumeTiming();
        }
        const std::vector<uint8_t>& p = sent[i++];
        benchmark::DoNotOptimize(d->unprotect(p.data(), int(p.size()), &out, &n, true));
    }
}
BENCHMARK(BM_SrtpUnprotect);

void BM_SrtpUnprotectRaw(benchmark::State& state, bool ours) {
    start_library();
    std::vector<std::vector<uint8_t>> sent = batch(ours);
    srtp_t s = raw_session(ours, true);
    size_t i = 0;
    std::vector<uint8_t> work;
    for (auto _ : state) {
        if (i == sent.size()) {
            state.PauseTiming();
            srtp_dealloc(s);
            s = raw_session(ours, true);
            i = 0;
            state.ResumeTiming();
        }
        work = sent[i++];
        int n = int(work.size());
        benchmark::DoNotOptimize(srtp_unprotect(s, work.data(), &n));
    }
    srtp_dealloc(s);
}
BENCHMARK_CAPTURE(BM_SrtpUnprotectRaw, tmmh2, true);
BENCHMARK_CAPTURE(BM_SrtpUnprotectRaw, hmac_sha1_32, false);

std::vector<uint8_t> report() {
    std::vector<uint8_t> r(52, 0x11);
    r[0] = 0x80;
    r[1] = 200;
    r[3] = 6;
    return r;
}

void BM_SrtcpProtect(benchmark::State& state) {
    start_library();
    QD::SRTCP_Encryptor e(kMaster, kMaster + 16, 3);
    std::vector<uint8_t> r = report();
    uint8_t* out;
    int n;
    for (auto _ : state) {
        if (e.index() >= QD::SRTCP_Encryptor::kIndexLimit - 1)
            e.set_index(0);
        benchmark::DoNotOptimize(e.srtcp_protect(r.data(), int(r.size()), &out, &n));
    }
}
BENCHMARK(BM_SrtcpProtect);

void BM_SrtcpUnprotect(benchmark::State& state) {
    start_library();
    QD::SRTCP_Encryptor e(kMaster, kMaster + 16, 3);
    QD::SRTCP_Decryptor d(kMaster, kMaster + 16, 3);
    std::vector<uint8_t> r = report();
    uint8_t* out;
    int n;
    e.srtcp_protect(r.data(), int(r.size()), &out, &n);
    std::vector<uint8_t> sent(out, out + n);
    for (auto _ : state)
        benchmark::DoNotOptimize(d.srtcp_unprotect(sent.data(), int(sent.size()), &out, &n));
}
BENCHMARK(BM_SrtcpUnprotect);

} // namespace
