#include "core/crash_report_info.h"

#include <atomic>
#include <mutex>

namespace QD {

namespace {

// Text copy that stops at the buffer's end and always terminates.
void copy_text(char* out, unsigned size, const char* text) {
    if (size == 0)
        return;
    unsigned i = 0;
    if (text != nullptr)
        for (; i + 1 < size && text[i] != '\0'; ++i)
            out[i] = text[i];
    out[i] = '\0';
}

// A value kept in two static copies: a setter fills the copy not in use and then
// publishes it, so a reader in a signal handler always sees a complete value
// without taking a lock. Setters are serialised among themselves.
template <class T>
class Published {
public:
    explicit Published(const T& initial) : current_(0) {
        copies_[0] = initial;
        copies_[1] = initial;
    }
    template <class Fill>
    void update(Fill fill) {
        std::lock_guard<std::mutex> guard(writer_);
        int next = 1 - current_.load(std::memory_order_relaxed);
        copies_[next] = copies_[1 - next];
        fill(copies_[next]);
        current_.store(next, std::memory_order_release);
    }
    const T& read() const { return copies_[current_.load(std::memory_order_acquire)]; }

private:
    T copies_[2];
    std::atomic<int> current_;
    std::mutex writer_;
};

struct Text32 {
    char text[32];
};
struct Text128 {
    char text[128];
};
struct Target {
    char address[64];
    bool third_party;
    uint16_t port;
};

Text32 initial_name() {
    Text32 t;
    copy_text(t.text, sizeof t.text, "QD7");
    return t;
}
Text128 empty_text() {
    Text128 t;
    t.text[0] = '\0';
    return t;
}
Target no_target() {
    Target t;
    t.address[0] = '\0';
    t.third_party = true;
    t.port = kCrashReportPort;
    return t;
}

// Function-local statics would need a guard in the handler; these are built at
// load instead (constant data, no allocation).
Published<Text32> device_name_value(initial_name());
Published<Text128> firmware_value(empty_text());
Published<Target> target_value(no_target());
std::atomic<void (*)()> stack_dump_value{nullptr};

} // namespace

void CrashReportInfo::setDeviceName(const char* name) {
    device_name_value.update([name](Text32& t) { copy_text(t.text, sizeof t.text, name); });
}

void CrashReportInfo::setFirmwareVersion(const char* version) {
    firmware_value.update([version](Text128& t) { copy_text(t.text, sizeof t.text, version); });
}

void CrashReportInfo::setTarget(const char* proxy_address, bool third_party_proxy, uint16_t port) {
    target_value.update([&](Target& t) {
        copy_text(t.address, sizeof t.address, proxy_address);
        t.third_party = third_party_proxy;
        t.port = port;
    });
}

void CrashReportInfo::setStackDump(void (*dump)()) { stack_dump_value.store(dump); }

void CrashReportInfo::deviceName(char* out, unsigned size) { copy_text(out, size, device_name_value.read().text); }

void CrashReportInfo::firmwareVersion(char* out, unsigned size) { copy_text(out, size, firmware_value.read().text); }

bool CrashReportInfo::reportTarget(char* out, unsigned size, uint16_t* port) {
    const Target& t = target_value.read();
    copy_text(out, size, t.address);
    if (port)
        *port = t.port;
    return !t.third_party && t.address[0] != '\0';
}

void (*CrashReportInfo::stackDump())() { return stack_dump_value.load(); }

const char* CrashReportInfo::currentDeviceName() { return device_name_value.read().text; }

} // namespace QD
