// Time helpers of RTP and RTCP: time-of-day arithmetic, the NTP form of a time and
// the clock drift the phone measures once. They read the time of day through
// QD::TimerClock and sleep through a replaceable function, so tests drive both.
#pragma once

#include <cstdint>
#include <functional>
#include <sys/time.h>

namespace QD {

// Adds ms milliseconds and carries whole seconds, so that the microseconds end in
// 0..999999 however large ms is.
void AddMilliseconds(timeval& time, int64_t ms);
// Seconds since 1900 (modulo 2^32) and the fraction of a second in 1/2^32 units
// (RFC 3550's NTP form; the fraction approximates us * 2^32 / 10^6).
void TimevalToNtp(const timeval& time, uint32_t& seconds, uint32_t& fraction);
// The microseconds field of the time of day, only.
int32_t NowMicroseconds();
// Reads NowMicroseconds, sleeps one second, reads it again and keeps the later
// minus the earlier (negative when the field wrapped).
void MeasureClockDrift();
// The kept difference.
int32_t KeptClockDrift();
// 0 when a == b; else q = kept / (a - b) (with a - b == -1: q = -kept); 0 when q is
// 0, else 1000000 / q.
int32_t ClockDriftRate(int32_t a, int32_t b);

// The sleep MeasureClockDrift uses (milliseconds); empty: the real sleep.
void SetRtpSleep(std::function<void(uint32_t ms)> sleep);

} // namespace QD
