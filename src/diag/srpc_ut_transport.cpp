#include "diag/srpc_ut_transport.h"

#include "config/config_manager.h"
#include "core/program_options.h"
#include "diag/srpc/srpc.h"
#include "diag/unit_test_rpc.h"
#include "esl/esl_singleton.h"
#include "system/home_address.h"
#include "system/net_interface.h"

#include <cstring>
#include <string>

using namespace RQ_Srpc;

namespace {

UTMLog* utm() { return ESL_Singleton<UTMLog>::instance(); }

// Calls to the manager.
constexpr uint16_t kCallLog = 1;
constexpr uint16_t kCallRegister = 2;
constexpr uint16_t kCallLeave = 3;
constexpr uint16_t kCallAnswer = 6;
constexpr int kRegisterTimeoutMs = 5000;
constexpr int kReceivePriority = 3;

// The library's trace lines at or above the chosen level ("-srpc_trace").
void Lout(int level, const char* text) {
    if (level >= ut_trace_level())
        utm()->info("Srpc::Lout %s", text);
}

// Copies at most max characters of a field that may lack its terminator.
std::string field_text(const char* field, size_t max) { return std::string(field, ::strnlen(field, max)); }

void copy_text(char* field, size_t max, const std::string& text) {
    const size_t n = text.size() < max ? text.size() : max;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// "Ucmd" and "Ucmdr": a command line of at most 256 characters. 0 (answer, keep
// the connection) for an empty line, with no terminal to run it on, and while
// the link stays up; 1 when it went down meanwhile.
int run_command(const UTCommandArg* argument, const char* what) {
    const std::string line = field_text(argument->line, 256);
    if (line.empty())
        return 0;
    utm()->info("%s: %s", what, line.c_str());
    if (!RunTerminalCommand(line.c_str()))
        return 0;
    return ut_is_connected() ? 0 : 1;
}

int OnUcmd(SrpcConn*, UTCommandArg* argument, UTCommandResult* result) {
    result->value = 0;
    return run_command(argument, "Cmd");
}

int OnUcmdr(SrpcConn*, UTCommandArg* argument) { return run_command(argument, "Cmdr"); }

int OnUlctrl(SrpcConn*, UTLogControlArg* argument) {
    uint16_t list[256];
    for (unsigned i = 0; i < 256; ++i)
        list[i] = argument->channels[i];
    ut_log_control(argument->operation, argument->action, list, 256);
    return 0;
}

int OnUqconnect(SrpcConn*, UTConnectArg* argument) {
    ut_set_manager(argument->address, argument->port);
    return 1;
}

int OnUqconn(SrpcConn* connection) {
    ut_set_manager(connection->GetRemoteAddress().ip, 0);
    UTConnect();
    return 1;
}

int OnUqinst(SrpcConn*, UTInstanceArg* argument) {
    ut_set_test_instance(argument->instance);
    return 1;
}

int OnUqapp(SrpcConn* connection, UTQueryArg* query) {
    const uint16_t type = query->deviceTypeFilter;
    const uint16_t instance = query->instanceFilter;
    if (type != 0xFFFF && type != GetDeviceType())
        return 1;
    if (instance != 0xFFFF && instance != ut_test_instance())
        return 1;
    const std::string filter = field_text(query->deviceIdFilter, 257);
    const std::string device_id = ut_device_id();
    if ((filter.empty() || filter[0] != '*') && filter != device_id)
        return 1;

    UTQueryAnswerRecord answer;
    answer.deviceType = static_cast<uint16_t>(GetDeviceType());
    answer.instance = ut_test_instance();
    answer.one = 1;
    copy_text(answer.deviceId, 256, device_id);
    copy_text(answer.serial, 12, ESL_Singleton<QDConfigManager>::instance()->GetSerialNo().c_str());

    try {
        Srpc endpoint(0, Srpc::kUdp, 0, ut_home_address(), kReceivePriority);
        endpoint.SetTraceFunction(Lout);
        SrpcConn* to = endpoint.Connect(connection->GetRemoteAddress().ip, query->answerPort, 0);
        if (to != nullptr) {
            endpoint.Call(kCallAnswer, &answer, sizeof answer, nullptr, 0, 0);
            to->Release();
        }
    } catch (const Exception& e) {
        utm()->error("Uqapp: %s", e.Text().c_str());
    }
    return 1;
}

// The discovery endpoint: queries only from the home subnet and loopback.
class DiscoveryEndpoint : public Srpc {
public:
    DiscoveryEndpoint()
        : Srpc(1, Srpc::kUdp | Srpc::kBroadcast, SrpcUtTransport::kDiscoveryPort, 0, kReceivePriority) {}
    int OnAccept(SrpcConn* connection) override {
        const uint32_t sender = connection->GetRemoteAddress().ip;
        if (ut_query_sender_allowed(sender, ut_home_address(),
                                    get_interface_netmask(GetHomeInterfaceName().c_str())))
            return 0;
        utm()->warning("Query from %s ignored", connection->GetRemoteAddress().Text().c_str());
        return 1;
    }
};

} // namespace

bool ut_query_sender_allowed(uint32_t sender, uint32_t home, uint32_t netmask) {
    if ((sender >> 24) == 127)
        return true;
    if (home == 0)
        return false;
    return (sender & netmask) == (home & netmask);
}

SrpcUtTransport::SrpcUtTransport() = default;

SrpcUtTransport::~SrpcUtTransport() {
    // A connection loop that a query started ends on the discovery thread first.
    discovery_.reset();
    drop();
}

bool SrpcUtTransport::connect(uint32_t address, uint16_t port, const Registration& registration,
                              Connected* connected, std::string* error) {
    std::unique_ptr<Srpc> endpoint;
    SrpcConn* connection = nullptr;
    try {
        endpoint.reset(new Srpc(0, 0, static_cast<uint16_t>(kClientPort + g_instance_numbers[0]), ut_home_address(),
                                kReceivePriority));
        endpoint->SetTraceFunction(Lout);
        Register(D_Ucmd, *endpoint, OnUcmd);
        Register(D_Ucmdr, *endpoint, OnUcmdr);
        Register(D_Ulctrl, *endpoint, OnUlctrl);
        endpoint->Start(true, 0);
        connection = endpoint->Connect(address, port, 0);
        if (connection == nullptr)
            throw Exception("Connection failed (%s)", endpoint->GetErrorText().c_str());
        UTRegisterRecord record;
        record.deviceType = static_cast<uint16_t>(GetDeviceType());
        record.instance = registration.instance;
        record.one = 1;
        copy_text(record.deviceId, 256, registration.device_id);
        UTCommandResult result;
        if (connection->Call(kCallRegister, &record, sizeof record, &result, sizeof result, kRegisterTimeoutMs) != 0)
            throw Exception("Registration error %s", connection->GetErrorText().c_str());
    } catch (const Exception& e) {
        // The connection goes back before its endpoint, whose map would free it.
        if (connection != nullptr)
            connection->Release();
        endpoint.reset();
        *error = e.Text();
        return false;
    }
    connected->local_address = connection->GetLocalAddress();
    connected->local_port = connection->GetLocalPort();
    std::lock_guard<std::mutex> lock(mutex_);
    client_ = endpoint.release();
    conn_ = connection;
    return true;
}

bool SrpcUtTransport::send_log(unsigned channel, const char* text, std::string* error) {
    UTLogRecord record;
    record.channel = static_cast<uint16_t>(channel);
    copy_text(record.text, 1023, text);
    std::lock_guard<std::mutex> lock(mutex_);
    if (client_ == nullptr) {
        *error = "not connected";
        return false;
    }
    if (client_->Call(kCallLog, &record, sizeof record, nullptr, 0, 0) != 0) {
        *error = client_->GetErrorText();
        return false;
    }
    return true;
}

void SrpcUtTransport::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (conn_ == nullptr)
        return;
    conn_->Call(kCallLeave, nullptr, 0, nullptr, 0, 0);
    conn_->Disconnect(false);
    conn_->Release();
    conn_ = nullptr;
}

void SrpcUtTransport::drop() {
    Srpc* endpoint;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (conn_ != nullptr)
            conn_->Release();
        conn_ = nullptr;
        endpoint = client_;
        client_ = nullptr;
    }
    // Outside the lock: its receive thread may be sending a log line.
    delete endpoint;
}

void SrpcUtTransport::start_discovery() {
    if (discovery_)
        return;
    std::unique_ptr<Srpc> endpoint(new DiscoveryEndpoint());
    endpoint->SetTraceFunction(Lout);
    Register(D_Uqapp, *endpoint, OnUqapp);
    Register(D_Uqconn, *endpoint, OnUqconn);
    Register(D_Uqconnect, *endpoint, OnUqconnect);
    Register(D_Uqinst, *endpoint, OnUqinst);
    endpoint->Start(true, 0);
    discovery_ = std::move(endpoint);
}
