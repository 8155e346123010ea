// STUN: the NAT mapping of the phone's sockets as a STUN server (NET_CONFIG
// "STUN_SERVER", "STUN_SERVER_PORT") sees it, and the list of bound ports whose
// mapping the phone keeps. QD::Firewall is the process's firewall/NAT object
// that owns the STUN service.
#pragma once

#include "core/qd_log.h"
#include "core/qd_string.h"
#include "esl/esl_debug_group.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// True when the data is at least 20 bytes long and begins (network order) with a
// STUN message type: 0x0001, 0x0101, 0x0111 (binding) or 0x0002, 0x0102, 0x0112
// (shared secret).
bool is_stun_message(const void* data, size_t length);

namespace QD {

// The trace group "STUN" (enabled, maximum level 1, format 35).
class StunDebugGroup : public ESL_Debug_Group {
public:
    StunDebugGroup();
};

class Stun : public KLog {
public:
    // One registered binding: the local port and address and the mapping found.
    struct Binding {
        uint16_t port;
        uint32_t address;        // local, host order
        uint32_t mapped_address; // host order
        uint16_t mapped_port;
    };

    Stun();

    // True when "STUN_SERVER" of NET_CONFIG is a dotted IPv4 address.
    bool IsActive();
    // Asks the server for the mapping of a socket of its own; true when the
    // mapping was found (the service is then initialised).
    bool Initialize();
    bool IsInitialized();
    // False when the NAT found is one the phone cannot work through (a mapping
    // that changes with the destination).
    bool IsNatUsable();
    // True when the mapping found is the phone's own address (no NAT).
    bool IsOpen();
    // The public address and port (host order) the lookup of Initialize found;
    // false before a lookup succeeded.
    bool GetMapping(uint32_t* address, uint16_t* port);

    // Registers the socket's local port and address for a binding and asks the
    // server for its mapping through the socket's descriptor. False when the
    // service is not initialised or not active, or the server does not answer;
    // true when the binding was added, or without asking when there is no NAT.
    // Port and address go in and, when a mapping came back, receive it. With keep
    // a request refreshes the binding every KEEP_INTERVAL_MS through the socket
    // (its answer goes to the socket's reader, which skips STUN messages) until
    // RemoveBinding.
    bool AddBinding(uint16_t* port, uint32_t* address, int descriptor, bool keep);
    // The same without the mapping given back.
    bool AddBinding(uint16_t port, uint32_t address, int descriptor, bool keep);
    // Forgets the binding of that local port and address (0: the phone's own
    // address) and stops its refresh.
    void RemoveBinding(uint16_t port, uint32_t address);
    std::vector<Binding> Bindings();

    // Sends one binding request through the descriptor without waiting for its
    // answer; false when it could not be sent.
    bool SendRequest(int descriptor);

    // Sends one binding request through the descriptor to the server and reads
    // the mapped address of the answer; false when none came within the time.
    bool Query(int descriptor, uint32_t* mapped_address, uint16_t* mapped_port);

    // How long one request waits for its answer, and how often it is sent.
    static constexpr int REQUEST_TIMEOUT_MS = 500;
    static constexpr int REQUEST_TRIES = 3;
    static constexpr unsigned long KEEP_INTERVAL_MS = 10000;

private:
    bool server(uint32_t* address, uint16_t* port);

    std::mutex lock_;
    bool initialized_ = false;
    bool open_ = false;
    bool usable_ = true;
    uint32_t mapped_address_ = 0;
    uint16_t mapped_port_ = 0;
    std::vector<Binding> bindings_;
    // Refresh events of kept bindings, by local port and address.
    struct Kept {
        uint16_t port;
        uint32_t address;
        long timer_id;
    };
    std::vector<Kept> kept_;
};

class Firewall {
public:
    static Firewall* instance();
    Stun* stun() { return &stun_; }

private:
    Stun stun_;
};

} // namespace QD
