#include "session/session_random.h"

#include "core/process_utils.h"
#include "core/qd_log.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

std::atomic<SessionRandomSource*> installed_source{nullptr};

} // namespace

SessionRandomSource* SessionRandomSource::install(SessionRandomSource* source) {
    return installed_source.exchange(source);
}

void DrawSessionRandom(void* buffer, int n, QD::KLog* log) {
    if (n <= 0)
        return;
    SessionRandomSource* source = installed_source.load();
    bool read = source ? source->Urandom(buffer, n) : read_urandom(buffer, n);
    if (read)
        return;
    if (log)
        log->error("Cannot read %d random bytes from /dev/urandom: using the random device instead.", n);
    std::random_device device;
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (int i = 0; i < n; i += 4) {
        unsigned value = device();
        std::memcpy(bytes + i, &value, size_t(n - i < 4 ? n - i : 4));
    }
}

int DrawSessionRand() {
    SessionRandomSource* source = installed_source.load();
    return source ? source->Rand() : std::rand();
}
