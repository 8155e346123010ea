#include "audio/alog.h"

#include "config/config_guards.h"
#include "core/program_options.h"
#include "esl/esl_singleton.h"

#include <map>
#include <memory>
#include <mutex>

namespace {

class NullALog : public ALog {
public:
    void capture(int32_t, const void*, uint32_t) override {}
    bool capturing() const override { return false; }
    std::vector<uint8_t> captured(int32_t) override { return {}; }
};

// Keeps the newest bytes of each channel, at most kChannelBytes of them.
class CapturingALog : public ALog {
public:
    static constexpr size_t kChannelBytes = 256 * 1024;

    void capture(int32_t channel, const void* data, uint32_t size) override {
        if (!data || size == 0)
            return;
        const uint8_t* p = static_cast<const uint8_t*>(data);
        if (size > kChannelBytes) {
            p += size - kChannelBytes;
            size = uint32_t(kChannelBytes);
        }
        std::lock_guard<std::mutex> g(lock_);
        std::vector<uint8_t>& buf = channels_[channel];
        const size_t keep = kChannelBytes - size;
        if (buf.size() > keep)
            buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(buf.size() - keep));
        buf.insert(buf.end(), p, p + size);
    }
    bool capturing() const override { return true; }
    std::vector<uint8_t> captured(int32_t channel) override {
        std::lock_guard<std::mutex> g(lock_);
        auto it = channels_.find(channel);
        return it == channels_.end() ? std::vector<uint8_t>() : it->second;
    }

private:
    std::mutex lock_;
    std::map<int32_t, std::vector<uint8_t>> channels_;
};

bool capture_wanted() {
    if (unit_test_mode())
        return true;
    general_info_RA general;
    return general->debug_sockets || general->utm;
}

struct ALogHolder {
    ALogHolder() {
        if (capture_wanted())
            log.reset(new CapturingALog);
        else
            log.reset(new NullALog);
    }
    std::unique_ptr<ALog> log;
};

} // namespace

ALog* ALog::instance() { return ESL_Singleton<ALogHolder>::instance()->log.get(); }
