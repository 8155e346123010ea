// NTP replies: any bytes (up to 1500) as the answer of a time server, checked by
// the SNTP client against a request and analysed by the phase-lock discipline.
// Nothing is read outside the reply, and whatever it holds the discipline's
// frequency, the simulated clock's register and the time service's time stay
// finite and within their limits.
#include "fuzz_support.h"
#include "net/phaselock.h"
#include "net/sntp.h"
#include "net/time_service.h"
#include "system/system_clock.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
Phaselock* g_pll = nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qdfuzz::start_library();
    qdfuzz::sim_root();
    static QD::SimulatedClock* clock = [] {
        auto* c = new QD::SimulatedClock;
        QD::SystemClock::install(c);
        return c;
    }();
    if (!g_pll) {
        g_pll = new Phaselock;
        // Its parked thread ends before the library stops at exit.
        std::atexit([] {
            delete g_pll;
            g_pll = nullptr;
        });
    }
    Phaselock* pll = g_pll;
    if (size > 1500)
        size = 1500;
    std::vector<uint8_t> copy(data, data + size);
    if (size >= 48) {
        // A request whose transmit time is the reply's originate time, or another.
        uint8_t request[48] = {};
        std::memcpy(request + 40, copy.data() + 24, 8);
        if (copy[1] & 0x80)
            request[47] ^= 1;
        const bool ok = sntp_check_reply(copy.data(), request);
        const int version = (copy[0] >> 3) & 7, mode = copy[0] & 7;
        if (ok && (version < 1 || version > 3 || (mode != 4 && mode != 2) || copy[1] >= 16 || (copy[1] & 0x80)))
            __builtin_trap();
    }
    pll->set_mode(size > 0 && (data[0] & 0x40) ? 0 : 1);
    pll->process_reply(copy.data(), int(copy.size()));
    struct timex tx = {};
    clock->adjtimex(&tx);
    if (tx.freq > QD::SimulatedClock::MAX_FREQ || tx.freq < -QD::SimulatedClock::MAX_FREQ)
        __builtin_trap();
    struct timeval tv;
    if (g_time_service->gettimeofday(&tv, nullptr) != 0 || tv.tv_usec < 0 || tv.tv_usec > 999999)
        __builtin_trap();
    if (pll_sample_count() > 16)
        __builtin_trap();
    return 0;
}
