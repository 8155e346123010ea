// The key exchange of an encrypted call: one key pair plus one shared secret on the
// 1536-bit group against one bare GMP modular power of the same sizes (the cost
// floor; the exchange needs two), and the writing of a request with its Base64.
#include "rtp/diffie_hellman.h"
#include "rtp/mikey_format.h"

#include <benchmark/benchmark.h>

namespace {

void BM_DhKeyPairAndSecret(benchmark::State& state) {
    DiffieHellman dh(kModpGroup, 1); // seeded: the random source stays out of the figure
    BigInteger x, y, peer_x, peer_y, secret;
    dh.generate_key(peer_x, peer_y);
    for (auto _ : state) {
        dh.generate_key(x, y);
        benchmark::DoNotOptimize(dh.compute_key(peer_y, x, secret));
    }
}
BENCHMARK(BM_DhKeyPairAndSecret)->Unit(benchmark::kMillisecond);

void BM_GmpPowmFloor(benchmark::State& state) {
    DiffieHellman dh(kModpGroup, 1);
    BigInteger x, y, out;
    dh.generate_key(x, y);
    for (auto _ : state)
        mpz_powm(out.get(), y.get(), x.get(), dh.prime().get());
}
BENCHMARK(BM_GmpPowmFloor)->Unit(benchmark::kMillisecond);

void BM_MikeyRequestEncoding(benchmark::State& state) {
    DiffieHellman dh(kModpGroup, 1);
    BigInteger x, y;
    dh.generate_key(x, y);
    unsigned char rand[16] = {};
    mikey::RequestFields fields;
    fields.csb_id = 1;
    fields.rand = rand;
    fields.rand_length = sizeof rand;
    fields.identity = "alice@1.2.3.4";
    fields.dh_value = &y;
    unsigned char message[1024];
    QD::String text;
    for (auto _ : state) {
        size_t size = mikey::write_request(fields, message, sizeof message);
        benchmark::DoNotOptimize(mikey::encode_base64(message, size, text));
    }
}
BENCHMARK(BM_MikeyRequestEncoding);

} // namespace
