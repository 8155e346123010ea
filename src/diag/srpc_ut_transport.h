// The unit-test link over its RPC protocol: the program's UtTransport.
//
// The client endpoint (TCP from local port 9800 plus the instance number, bound
// to the home address) connects to the test manager, registers the phone with
// call 2 and serves the manager's command lines ("Ucmd", "Ucmdr") and channel
// control ("Ulctrl") on its receive thread. The discovery endpoint (UDP 9997 on
// any address, broadcast on) answers the manager's queries ("Uqapp", "Uqconn",
// "Uqconnect", "Uqinst"); it takes them only from the home interface's subnet
// and from loopback, and lives until the transport goes.
#pragma once

#include "diag/unit_test_link.h"

#include <memory>
#include <mutex>

namespace RQ_Srpc {
class Srpc;
class SrpcConn;
} // namespace RQ_Srpc

class SrpcUtTransport : public UtTransport {
public:
    SrpcUtTransport();
    ~SrpcUtTransport() override;
    SrpcUtTransport(const SrpcUtTransport&) = delete;
    SrpcUtTransport& operator=(const SrpcUtTransport&) = delete;

    bool connect(uint32_t manager_address, uint16_t manager_port, const Registration& registration,
                 Connected* connected, std::string* error) override;
    bool send_log(unsigned channel, const char* text, std::string* error) override;
    void close() override;
    void drop() override;
    void start_discovery() override;

    // The port of the discovery endpoint.
    static constexpr uint16_t kDiscoveryPort = 9997;
    // The client endpoint's port for instance 0.
    static constexpr uint16_t kClientPort = 9800;

private:
    std::mutex mutex_; // client_ and conn_
    RQ_Srpc::Srpc* client_ = nullptr;
    RQ_Srpc::SrpcConn* conn_ = nullptr;
    std::unique_ptr<RQ_Srpc::Srpc> discovery_;
};

// True when a discovery query from this sender (host order) is taken: loopback,
// or the subnet of the home interface (netmask in host order; 0 for none, when
// only the home address itself is taken).
bool ut_query_sender_allowed(uint32_t sender, uint32_t home_address, uint32_t netmask);
