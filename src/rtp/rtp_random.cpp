#include "rtp/rtp_random.h"

#include "core/process_utils.h"

namespace QD {

uint32_t RtpRandomSource::Next() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (source_)
        return source_();
    if (!generator_) {
        uint32_t seed[4] = {};
        if (!read_urandom(seed, sizeof seed))
            seed[0] = std::random_device()();
        std::seed_seq sequence(seed, seed + 4);
        generator_ = std::make_unique<std::mt19937>(sequence);
    }
    return (*generator_)();
}

void RtpRandomSource::Set(std::function<uint32_t()> source) {
    std::lock_guard<std::mutex> guard(mutex_);
    source_ = std::move(source);
}

} // namespace QD
