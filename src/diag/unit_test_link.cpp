#include "diag/unit_test_link.h"
#include "diag/unit_test_rpc.h"

#include "core/program_options.h"
#include "core/ut_log.h"
#include "esl/esl_format.h"
#include "esl/esl_object_manager.h"
#include "esl/esl_singleton.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <mutex>

namespace {

UTMLog* utm() { return ESL_Singleton<UTMLog>::instance(); }

std::mutex link_mutex; // serialises connect, sends and close
UtTransport* transport = nullptr;
std::atomic<bool> connected{false};
std::atomic<unsigned char> channels[kUtChannels];
std::atomic<int> trace_level{2};
std::atomic<uint32_t> manager_address{0};
std::atomic<uint16_t> manager_port{kUtManagerPort};

bool reset_channels() {
    for (unsigned i = 0; i < kUtChannels; ++i)
        channels[i].store(i == 56 || i == 57 ? 1 : 0);
    return true;
}
[[maybe_unused]] const bool channels_set = reset_channels();

// The overrides hold library strings, which must go before the library stops:
// each gets the shared empty text (reset() would keep the old buffer).
void clear_overrides() {
    HomeAddressOverrides& o = home_address_overrides();
    o.tftp_server = QD::String();
    o.interface_name = QD::String();
    o.ip_address = QD::String();
}

// The link as the lower layers' unit-test log sink (core/ut_log.h).
class LinkLogSink : public QD::UnitTestLogSink {
public:
    bool IsConnected() override { return ut_is_connected(); }
    void Send(unsigned channel, const char* text) override { UTLog(channel, "%s", text); }
};
LinkLogSink link_log_sink;

} // namespace

UtTransport::~UtTransport() = default;

UtTransport* ut_set_transport(UtTransport* t) {
    std::lock_guard<std::mutex> lock(link_mutex);
    UtTransport* before = transport;
    transport = t;
    return before;
}

void ut_start() {
    reset_channels();
    QD::SetUnitTestLogSink(&link_log_sink);
    set_unit_test_mode(GetOption("-t"));

    QD::String value("2");
    GetOption("-srpc_trace", &value);
    trace_level.store(std::atoi(value.c_str()));

    HomeAddressOverrides& o = home_address_overrides();
    GetOption("-tftp", &o.tftp_server);
    GetOption("-hif", &o.interface_name);
    GetOption("-hip", &o.ip_address);
    if (ESL_Object_Manager::active())
        ESL_Object_Manager::instance()->at_exit(clear_overrides);

    value.reset();
    manager_address.store(GetOption("-tip", &value) && !value.empty() ? ntohl(::inet_addr(value.c_str())) : 0);
    value.reset();
    long port = GetOption("-tport", &value) ? std::strtol(value.c_str(), nullptr, 10) : 0;
    manager_port.store(port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : kUtManagerPort);

    utm()->info("unit-test link: test mode %s, manager %08x port %u, trace level %d", unit_test_mode() ? "on" : "off",
          static_cast<unsigned>(manager_address.load()), static_cast<unsigned>(manager_port.load()),
          trace_level.load());
}

bool ut_connect() {
    if (!unit_test_mode())
        return false;
    std::lock_guard<std::mutex> lock(link_mutex);
    if (transport == nullptr) {
        utm()->warning("unit-test link: no transport installed, link stays down");
        return false;
    }
    int result = transport->connect(manager_address.load(), manager_port.load());
    connected.store(result >= 0);
    if (result < 0)
        utm()->warning("unit-test link: connection to the test manager failed");
    return result == 1;
}

void ut_stop() {
    std::lock_guard<std::mutex> lock(link_mutex);
    if (connected.exchange(false) && transport != nullptr)
        transport->close();
}

bool ut_is_connected() { return connected.load(); }

void UTLog(unsigned channel, const char* format, ...) {
    if (!ut_channel_enabled(channel) || !connected.load())
        return;
    char text[1024];
    va_list args;
    va_start(args, format);
    esl_vsnprintf(text, sizeof text, format, args);
    va_end(args);

    std::lock_guard<std::mutex> lock(link_mutex);
    if (!connected.load() || transport == nullptr)
        return;
    utm()->diag("UTLog: (%u) %s", channel, text);
    if (!transport->send_log(channel, text)) {
        connected.store(false);
        utm()->warning("unit-test link: send on channel %u failed, link down", channel);
    }
}

void ut_enable_channel(unsigned channel, bool on) {
    if (channel < kUtChannels)
        channels[channel].store(on ? 1 : 0);
}

bool ut_channel_enabled(unsigned channel) { return channel < kUtChannels && channels[channel].load() != 0; }

int ut_trace_level() { return trace_level.load(); }

uint32_t ut_manager_address() { return manager_address.load(); }

uint16_t ut_manager_port() { return manager_port.load(); }
