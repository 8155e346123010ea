// The key exchange of an encrypted call: one key pair plus one shared secret on the
// 1536-bit group against one bare GMP modular power of the same sizes (the cost
// floor; the exchange needs two), the writing of a request with its Base64, and a
// whole exchange of two associations (request, processing, response, processing:
// four modular powers and the Base64 both ways) beside four bare powers.
#include "esl/esl_object_manager.h"
#include "rtp/diffie_hellman.h"
#include "rtp/mikey_format.h"
#include "rtp/mikey_sa.h"

#include <benchmark/benchmark.h>

namespace {

// The library runs while a benchmark that uses its strings does; each run stops
// it again, so benchmarks after it find the library as they would alone.
struct LibraryRun {
    LibraryRun() { ESL_Object_Manager::initialize(); }
    ~LibraryRun() { ESL_Object_Manager::finalize(); }
};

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
    LibraryRun library;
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

void BM_MikeyExchange(benchmark::State& state) {
    LibraryRun library;
    MIKEY_SA a, b;
    a.set_local_nai("alice@1.2.3.4");
    b.set_local_nai("bobby@5.6.7.8");
    QD::String request, response;
    for (auto _ : state) {
        a.create_request(1, 2, request);
        b.process_message(request.c_str());
        b.create_response(3, 4, response);
        benchmark::DoNotOptimize(a.process_message(response.c_str()));
    }
    if (!a.is_complete() || !b.is_complete())
        state.SkipWithError("the exchange did not complete");
}
BENCHMARK(BM_MikeyExchange)->Unit(benchmark::kMillisecond);

void BM_GmpFourPowmFloor(benchmark::State& state) {
    DiffieHellman dh(kModpGroup, 1);
    BigInteger x, y, out;
    dh.generate_key(x, y);
    for (auto _ : state)
        for (int i = 0; i < 4; ++i)
            mpz_powm(out.get(), y.get(), x.get(), dh.prime().get());
}
BENCHMARK(BM_GmpFourPowmFloor)->Unit(benchmark::kMillisecond);

} // namespace
