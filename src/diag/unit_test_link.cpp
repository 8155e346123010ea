#include "diag/unit_test_link.h"
#include "diag/diag_phone.h"
#include "diag/test_commands.h"
#include "diag/unit_test_rpc.h"

#include "config/config_guards.h"
#include "core/program_options.h"
#include "core/qd_power_mgr.h"
#include "core/quit_request.h"
#include "core/shell.h"
#include "core/terminal.h"
#include "core/ut_log.h"
#include "diag/srpc/srpc_os.h"
#include "esl/esl_format.h"
#include "esl/esl_object_manager.h"
#include "esl/esl_singleton.h"
#include "system/home_address.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

UTMLog* utm() { return ESL_Singleton<UTMLog>::instance(); }

std::atomic<UtTransport*> transport{nullptr};
std::atomic<bool> connected{false};
std::atomic<bool> abort_requested{false};
std::atomic<unsigned char> channels[kUtChannels];
std::atomic<unsigned char> saved_channels[kUtChannels];
std::atomic<int> trace_level{2};
std::atomic<uint32_t> manager_address{0};
std::atomic<uint32_t> manager_port{0};
std::atomic<uint32_t> home_address{0};
std::atomic<uint16_t> test_instance{0};

// Serialises the sends of UTLog (and the close, which uses the same connection).
RQ_Srpc::Mutex& ut_mutex() {
    static RQ_Srpc::Mutex* m = new RQ_Srpc::Mutex(false, true);
    return *m;
}

// One connection loop at a time; the wait between two attempts ends early at an
// abort.
std::mutex connect_mutex;
std::mutex wait_mutex;
std::condition_variable wait_cv;

std::mutex device_id_mutex;
std::string saved_device_id;

bool reset_channels() {
    for (unsigned i = 0; i < kUtChannels; ++i) {
        channels[i].store(i == 56 || i == 57 ? 1 : 0);
        saved_channels[i].store(0);
    }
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

std::string dotted(uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                  (address >> 8) & 0xFF, address & 0xFF);
    return text;
}

bool phone_stopping() {
    QD::DiagPhoneProvider* phone = QD::GetDiagPhoneProvider();
    return QuitRequested() || (phone != nullptr && phone->IsStopRequested());
}

// Waits up to ms, less when an abort or a disconnect comes meanwhile.
void pause_ms(unsigned ms) {
    std::unique_lock<std::mutex> lock(wait_mutex);
    wait_cv.wait_for(lock, std::chrono::milliseconds(ms), [] { return abort_requested.load(); });
}

void set_channels(unsigned from, unsigned to, unsigned char value) {
    for (unsigned i = from; i <= to && i < kUtChannels; ++i)
        channels[i].store(value);
}

void save_channels() {
    for (unsigned i = 0; i < kUtChannels; ++i)
        saved_channels[i].store(channels[i].load());
}

} // namespace

UtTransport::~UtTransport() = default;

UtTransport* ut_set_transport(UtTransport* t) {
    // A send in progress ends before the transport changes.
    RQ_Srpc::MutexLock lock(ut_mutex());
    return transport.exchange(t);
}

void UTInit() {
    reset_channels();
    QD::SetUnitTestLogSink(&link_log_sink);
    set_unit_test_mode(GetOption("-t"));
    QD::String value("2");
    GetOption("-srpc_trace", &value);
    trace_level.store(command_number(value.c_str()));
    test_instance.store(g_instance_numbers[1]);
    UTParseOptions();
}

void UTParseOptions() {
    HomeAddressOverrides& o = home_address_overrides();
    if (GetOption("-tftp", &o.tftp_server))
        std::printf("UT: TFTP address specified in the command line: %s\n", o.tftp_server.c_str());
    if (GetOption("-hif", &o.interface_name))
        std::printf("UT: Home network interface name specified in the command line: %s\n",
                    o.interface_name.c_str());
    if (GetOption("-hip", &o.ip_address))
        std::printf("UT: Home IP address specified in the command line: %s\n", o.ip_address.c_str());
    if (ESL_Object_Manager::active())
        ESL_Object_Manager::instance()->at_exit(clear_overrides);
    home_address.store(GetHomeIpAddress());

    QD::String value;
    if (GetOption("-tip", &value)) {
        in_addr a{};
        manager_address.store(::inet_aton(value.c_str(), &a) != 0 ? ntohl(a.s_addr) : 0xFFFFFFFFu);
        std::printf("UT: Server IP address specified in the command line: %s\n", value.c_str());
    }
    value.reset();
    if (GetOption("-tport", &value)) {
        const int port = command_number(value.c_str());
        manager_port.store(port > 0 && port <= 65535 ? uint32_t(port) : 0);
        std::printf("UT: Server port number specified in the command line: %s\n", value.c_str());
    }
    std::fflush(stdout);
}

bool UTStart() {
    bool on = GetOption("-t");
    if (!on) {
        general_info_RA general;
        on = general->utm;
    }
    set_unit_test_mode(on);
    if (!on)
        return false;
    if (RQ_Srpc::InterfaceAddress(-1) == 0) {
        utm()->info("Reboot requested");
        return true;
    }
    utm()->info("UTM Enabled (TCP/RPC connection)");
    // Discovery first, so that a manager can move a connection loop that retries
    // the "-tip" address elsewhere ("Uqconnect").
    UtTransport* t = transport.load();
    if (g_instance_numbers[0] == 0 && t != nullptr) {
        try {
            t->start_discovery();
        } catch (const RQ_Srpc::Exception& e) {
            utm()->error("UTM discovery: %s", e.Text().c_str());
        }
    }
    if (manager_address.load() != 0)
        UTConnect();
    return false;
}

void UTConnect() {
    std::lock_guard<std::mutex> serial(connect_mutex);
    if (connected.load()) {
        UTDisconnect();
        RQ_Srpc::SleepMs(200);
    }
    const uint32_t raw_port = manager_port.load();
    const uint16_t port = raw_port == 0 ? kUtManagerPort : static_cast<uint16_t>(raw_port);
    utm()->info("Connecting to UTM (%s:%u)", dotted(manager_address.load()).c_str(), static_cast<unsigned>(port));
    abort_requested.store(false);
    for (;;) {
        if (abort_requested.load()) {
            utm()->warning("Connecting aborted");
            UTDisconnect();
            abort_requested.store(false);
            return;
        }
        UtTransport* t = transport.load();
        if (t == nullptr) {
            utm()->warning("UTM: no transport installed, link stays down");
            return;
        }
        t->drop();
        UtTransport::Registration registration;
        registration.instance = test_instance.load();
        registration.device_id = ut_device_id();
        {
            std::lock_guard<std::mutex> lock(device_id_mutex);
            saved_device_id = registration.device_id;
        }
        UtTransport::Connected where;
        std::string error;
        if (t->connect(manager_address.load(), port, registration, &where, &error)) {
            utm()->info("Instance %d connected to UTM (%s:%d)", static_cast<int>(registration.instance),
                        dotted(where.local_address).c_str(), static_cast<int>(where.local_port));
            break;
        }
        if (phone_stopping())
            return;
        utm()->error("UTM connection failed: %s", error.c_str());
        pause_ms(1000);
        utm()->info("Trying again...");
        t->drop();
    }
    connected.store(true);
    abort_requested.store(false);
    UTLog(56, "%d", static_cast<int>(test_instance.load()));
}

void UTDisconnect() {
    {
        std::lock_guard<std::mutex> lock(wait_mutex);
        abort_requested.store(true);
    }
    wait_cv.notify_all();
    UtTransport* t = transport.load();
    if (connected.load() && t != nullptr) {
        {
            RQ_Srpc::MutexLock lock(ut_mutex());
            t->close();
        }
        utm()->info("Disconnected from UTM");
    }
    connected.store(false);
}

bool ut_is_connected() { return connected.load(); }

void UTLog(unsigned channel, const char* format, ...) {
    if (!ut_channel_enabled(channel) || !connected.load())
        return;
    QD::PowerMgr::instance()->NotifyNetworkActivity();
    char text[1024];
    va_list args;
    va_start(args, format);
    esl_vsnprintf(text, sizeof text, format, args);
    va_end(args);

    RQ_Srpc::MutexLock lock(ut_mutex());
    UtTransport* t = transport.load();
    if (!connected.load() || t == nullptr)
        return;
    utm()->diag("UTLog: (%u) %s", channel, text);
    std::string error;
    if (!t->send_log(channel, text, &error)) {
        utm()->error("UTLog: %s", error.c_str());
        connected.store(false);
    }
}

void ut_log_control(unsigned operation, unsigned action, const uint16_t* list, unsigned count) {
    switch (operation) {
    case 1:
        save_channels();
        break;
    case 2:
        for (unsigned i = 1; i < kUtChannels; ++i)
            channels[i].store(saved_channels[i].load());
        break;
    case 3:
        save_channels();
        set_channels(1, kUtChannels - 1, 0);
        break;
    case 4:
        save_channels();
        set_channels(1, kUtChannels - 1, 1);
        break;
    case 5:
        set_channels(1, kUtChannels - 1, 0);
        break;
    case 6:
        set_channels(1, kUtChannels - 1, 1);
        break;
    default:
        break;
    }
    if (action != 1 && action != 2)
        return;
    for (unsigned i = 0; i < count; ++i) {
        const unsigned channel = list[i];
        if (channel == 0 || channel >= kUtChannels)
            continue;
        channels[channel].store(action == 2 ? 1 : 0);
    }
}

void ut_enable_channel(unsigned channel, bool on) {
    if (channel < kUtChannels)
        channels[channel].store(on ? 1 : 0);
}

bool ut_channel_enabled(unsigned channel) { return channel < kUtChannels && channels[channel].load() != 0; }

bool RunTerminalCommand(const char* line) {
    TTerminal* terminal = TTerminal::active_or_null();
    if (terminal == nullptr || terminal->shell() == nullptr) {
        utm()->error("Cmd: no terminal for %s", line);
        return false;
    }
    terminal->shell()->execute(line, tterm_cmd_table);
    return true;
}

int ut_trace_level() { return trace_level.load(); }

uint32_t ut_manager_address() { return manager_address.load(); }

uint16_t ut_manager_port() {
    const uint32_t port = manager_port.load();
    return port == 0 ? kUtManagerPort : static_cast<uint16_t>(port);
}

uint32_t ut_home_address() { return home_address.load(); }

uint16_t ut_test_instance() { return test_instance.load(); }

void ut_set_manager(uint32_t address, uint16_t port) {
    manager_address.store(address);
    manager_port.store(port);
}

void ut_set_test_instance(uint16_t instance) { test_instance.store(instance); }

std::string ut_device_id() {
    sip_config_RA sip;
    return sip->device_id.c_str();
}

bool DeviceIdChanged() {
    const std::string now = ut_device_id();
    std::lock_guard<std::mutex> lock(device_id_mutex);
    return now != saved_device_id;
}
