// A replaceable source of random 32-bit values for the RTP layer (media slot check
// values, first sequence numbers and SSRCs): by default a generator seeded once
// from "/dev/urandom"; tests install a source of their own to fix the values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>

namespace QD {

class RtpRandomSource {
public:
    // The next value; thread-safe.
    uint32_t Next();
    // Installs source (empty: back to the seeded generator).
    void Set(std::function<uint32_t()> source);

private:
    std::mutex mutex_;
    std::function<uint32_t()> source_;
    std::unique_ptr<std::mt19937> generator_;
};

} // namespace QD
