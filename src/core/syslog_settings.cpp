#include "core/syslog_settings.h"

#include <atomic>
#include <mutex>

namespace QD {

namespace {

std::atomic<SyslogSettingsProvider*> g_provider{nullptr};

// The values of a process without a configuration store.
std::mutex g_memory_lock;
String g_memory_address;
int32_t g_memory_port = 0;

} // namespace

SyslogSettingsProvider* SetSyslogSettingsProvider(SyslogSettingsProvider* provider) {
    return g_provider.exchange(provider);
}

void ReadSyslogServer(String& address, int32_t& port) {
    if (SyslogSettingsProvider* provider = g_provider.load()) {
        provider->read_syslog_server(address, port);
        return;
    }
    std::lock_guard<std::mutex> guard(g_memory_lock);
    address = g_memory_address;
    port = g_memory_port;
}

void WriteSyslogServer(const String& address, int32_t port) {
    if (SyslogSettingsProvider* provider = g_provider.load()) {
        provider->write_syslog_server(address, port);
        return;
    }
    std::lock_guard<std::mutex> guard(g_memory_lock);
    g_memory_address = address;
    g_memory_port = port;
}

} // namespace QD
