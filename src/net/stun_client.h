// STUN client: the binding part of classic STUN over UDP. It builds and sends
// Binding Requests for the NAT tests, waits for their answers with
// retransmission (100, 300, 700, 1500, then 1600 ms: 9 requests and 10.6 s at
// most), parses them, classifies the NAT between the phone and the server, finds
// the public mapping of a local UDP port and sends refresh requests that expect
// no answer. Every operation opens and closes its own socket unless the caller
// hands one in. It keeps no state and runs on the caller's thread.
#pragma once

#include "core/qd_log.h"
#include "esl/esl_debug_group.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// True when the datagram has at least 20 bytes and its first 16 bits (network
// order) are one of the six STUN message types; nothing else is examined.
bool is_stun_message(const void* data, size_t length);

namespace QD {

// The trace group "stun" of the STUN client and service (enabled, maximum level
// 1, format 35).
class StunDebugGroup : public ESL_Debug_Group {
public:
    StunDebugGroup();
};

enum NatType {
    StunTypeUnknown = 0,
    StunTypeOpen = 1,
    StunTypeConeNat = 2,
    StunTypeRestrictedNat = 3,
    StunTypePortRestrictedNat = 4,
    StunTypeSymNat = 5,
    StunTypeSymFirewall = 6,
    StunTypeBlocked = 7, // named, never produced
};

// A transport address, both fields in host order.
struct StunAddress4 {
    uint16_t port;
    uint32_t address;
};

// The value of an address attribute.
struct StunAtrAddress {
    uint8_t pad;
    uint8_t family; // 1: IPv4
    uint16_t port;
    uint32_t address;
};

struct StunAtrString {
    char value[256]; // NUL-terminated
    uint16_t size;
};

struct StunAtrError {
    uint16_t pad;
    uint8_t error_class;
    uint8_t number;
    char reason[256]; // at most 255 bytes and the NUL
    uint16_t size;
};

struct StunAtrUnknown {
    uint16_t types[4];
    uint16_t count;
};

// One message, request or response, in memory.
struct StunMessage {
    uint16_t type;
    uint16_t length;
    uint8_t id[16];

    bool has_mapped_address;
    StunAtrAddress mapped_address;
    bool has_response_address;
    StunAtrAddress response_address;
    bool has_change_request;
    uint32_t change_request;
    bool has_source_address;
    StunAtrAddress source_address;
    bool has_changed_address;
    StunAtrAddress changed_address;
    bool has_username;
    StunAtrString username;
    bool has_password;
    StunAtrString password;
    bool has_error_code;
    StunAtrError error_code;
    bool has_unknown_attributes;
    StunAtrUnknown unknown_attributes;
    bool has_reflected_from;
    StunAtrAddress reflected_from;
    bool has_message_integrity;
    uint8_t message_integrity[20];
};

// The public side of a local port as the server saw it.
struct StunMapping {
    uint16_t port;
    uint32_t address;
};

class StunClient : public KLog {
public:
    static constexpr uint16_t BIND_REQUEST = 0x0001;
    static constexpr uint16_t BIND_RESPONSE = 0x0101;
    static constexpr uint32_t CHANGE_IP = 0x04;
    static constexpr uint32_t CHANGE_PORT = 0x02;
    static constexpr int RECEIVE_BUFFER = 16384;
    static constexpr int ENCODE_BUFFER = 2048;
    // The waits of one request, in milliseconds: 9 in all, 10.6 s.
    static constexpr int WAITS = 9;
    static int wait_ms(int index) {
        static const int schedule[] = {100, 300, 700, 1500};
        return index < 4 ? schedule[index] : 1600;
    }

    StunClient();
    ~StunClient() override;

    // A non-blocking UDP socket bound to the port on the interface address (any
    // address when that is 0 or 127.0.0.1); -1 on failure.
    int open_port(uint16_t port, uint32_t interface_address);
    // Port 0 sends on a connected socket.
    bool send_message(int fd, const void* data, int length, uint32_t address, uint16_t port);
    // One waiting datagram; false quietly when none waits.
    bool receive_message(int fd, void* buffer, int* length, uint32_t* address, uint16_t* port);

    // The request of a test: 1 none, 2 change IP and port, 3 change port, 4
    // change IP, 5 and 10 none; the test number goes into the first byte of the
    // identifier. The caller owns the result.
    std::unique_ptr<StunMessage> create_test(int test);
    int encode_message(const StunMessage& message, unsigned char* buffer, int size);
    bool send_test(int fd, const StunAddress4& to, const StunMessage& request);
    bool parse_message(const void* data, int length, StunMessage* message);
    // Sends the request and retransmits it until the response with its
    // identifier arrives (true) or the waits run out (false).
    bool send_request(const StunMessage& request, StunMessage* response, const StunAddress4& to, int fd);

    NatType get_nat_type(uint32_t local_address, uint16_t local_port, uint32_t server_address,
                         uint16_t server_port);
    NatType determine_nat(const StunAddress4& server, const StunAddress4& local);

    // Test 1 through a socket of its own on the local address and port, or
    // through the caller's socket; none when no MAPPED-ADDRESS came back.
    std::unique_ptr<StunMapping> get_mapping(uint32_t local_address, uint16_t local_port, uint32_t server_address,
                                             uint16_t server_port);
    std::unique_ptr<StunMapping> get_mapping_on(int fd, uint32_t server_address, uint16_t server_port);

    // One test-1 request, no answer awaited.
    void send_keepalive(uint32_t local_address, uint16_t local_port, uint32_t server_address, uint16_t server_port);
    void send_keepalive_on(int fd, uint32_t server_address, uint16_t server_port);

    static const char* attribute_name(uint16_t type);
    static const char* message_name(uint16_t type);
    static const char* nat_type_name(uint16_t type);

private:
    bool parse_address(const unsigned char* value, int length, StunAtrAddress* address);
    bool parse_string(const unsigned char* value, int length, StunAtrString* text);
    bool parse_error(const unsigned char* value, int length, StunAtrError* error);
    bool parse_unknown(const unsigned char* value, int length, StunAtrUnknown* unknown);
    // One test through the socket: true with the response filled.
    bool run_test(int fd, int test, const StunAddress4& to, StunMessage* response);
};

} // namespace QD
