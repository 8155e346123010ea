// The ping self test: ICMP echo requests to a host once a second, each round
// trip and the running minimum / average / maximum shown on a self-test screen,
// until a stop key (function key 10, Escape, Return) or 99 requests.
//
// Incoming calls are blocked for the whole test. The raw ICMP socket is opened
// with CAP_NET_RAW raised in the calling thread's effective set for that one
// call; the process's user ids never change. Without the capability the screen
// shows "Error 2".
#pragma once

#include "core/qd_string.h"

#include <cstdint>

namespace QD {
class SelfTestUI;

// The microsecond clock of the echo requests (time of day, modulo 2^32).
using PingClock = uint32_t (*)();
// Replaces the clock (null: the time of day); returns the one before. For tests.
PingClock SetPingClock(PingClock clock);
uint32_t ping_clock_us();

// Milliseconds shown for a round trip in microseconds (rounded up).
inline int ping_ms(int32_t us) { return static_cast<int>((static_cast<int64_t>(us) + 999) / 1000); }

// The network check of the self test: logs its start, pings the host on the
// screen, logs its end.
class PingTest {
public:
    PingTest(SelfTestUI* screen, const char* host) : screen_(screen), host_(host ? host : "") {}
    void Run();

private:
    SelfTestUI* screen_;
    String host_;
};

} // namespace QD

// Runs the whole ping test on the screen and returns when it has ended.
void Ping(QD::SelfTestUI* screen, const char* host);
