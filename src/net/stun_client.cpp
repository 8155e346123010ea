#include "net/stun_client.h"

#include "core/process_utils.h"
#include "core/qd_power_mgr.h"
#include "esl/esl_singleton.h"
#include "net/net_setup.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

bool is_stun_message(const void* data, size_t length) {
    if (!data || length < 20)
        return false;
    const auto* bytes = static_cast<const unsigned char*>(data);
    switch ((unsigned(bytes[0]) << 8) | bytes[1]) {
    case 0x0001:
    case 0x0101:
    case 0x0111:
    case 0x0002:
    case 0x0102:
    case 0x0112: return true;
    default: return false;
    }
}

namespace QD {

namespace {

uint16_t get16(const unsigned char* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t get32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
unsigned char* put16(unsigned char* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
    return p + 2;
}
unsigned char* put32(unsigned char* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
    return p + 4;
}

// Hex of at most the first 64 bytes, for the debug lines of datagrams.
std::string hex_text(const void* data, int length) {
    static const char digits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text;
    const int shown = length < 64 ? length : 64;
    for (int i = 0; i < shown; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    if (shown < length)
        text += "...";
    return text;
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class SocketCloser {
public:
    explicit SocketCloser(int fd) : fd_(fd) {}
    ~SocketCloser() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SocketCloser(const SocketCloser&) = delete;
    SocketCloser& operator=(const SocketCloser&) = delete;

private:
    int fd_;
};

} // namespace

StunDebugGroup::StunDebugGroup() : ESL_Debug_Group("stun", true, 1, 35) {}

StunClient::StunClient() : KLog(ESL_Singleton<StunDebugGroup>::instance()) {}

StunClient::~StunClient() = default;

const char* StunClient::attribute_name(uint16_t type) {
    switch (type) {
    case 1: return "MappedAddress";
    case 2: return "ResponseAddress";
    case 3: return "ChangeRequest";
    case 4: return "SourceAddress";
    case 5: return "ChangedAddress";
    case 6: return "Username";
    case 7: return "Password";
    case 8: return "MessageIntegrity";
    case 9: return "ErrorCode";
    case 10: return "UnknownAttribute";
    case 11: return "ReflectedFrom";
    case 0x0020: return "XorMappedAddress";
    case 0x0022: return "ServerName";
    default: return "Unknown";
    }
}

const char* StunClient::message_name(uint16_t type) {
    switch (type) {
    case 0x0001: return "BindRequestMsg";
    case 0x0101: return "BindResponseMsg";
    case 0x0111: return "BindErrorResponseMsg";
    case 0x0002: return "SharedSecretRequestMsg";
    case 0x0102: return "SharedSecretResponseMsg";
    case 0x0112: return "SharedSecretErrorResponseMsg";
    default: return "Unknown";
    }
}

const char* StunClient::nat_type_name(uint16_t type) {
    static const char* const names[] = {"StunTypeUnknown",           "StunTypeOpen",   "StunTypeConeNat",
                                        "StunTypeRestrictedNat",     "StunTypePortRestrictedNat",
                                        "StunTypeSymNat",            "StunTypeSymFirewall",
                                        "StunTypeBlocked"};
    return type < 8 ? names[type] : "Unknown";
}

int StunClient::open_port(uint16_t port, uint32_t interface_address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error("Could not create a UDP socket: %d", errno);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        error("fcntl() failed, error code %d", errno);
        ::close(fd);
        return -1;
    }
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (interface_address != 0 && interface_address != INADDR_LOOPBACK) {
        local.sin_addr.s_addr = htonl(interface_address);
        debug("Binding to interface %s", ip_to_string(interface_address));
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        error("Socket bind error on port %d (error: %d)", int(port), errno);
        ::close(fd);
        return -1;
    }
    debug("Opened port port %d on %s", int(port), ip_to_string(ntohl(local.sin_addr.s_addr)));
    return fd;
}

bool StunClient::send_message(int fd, const void* data, int length, uint32_t address, uint16_t port) {
    PowerMgr::instance()->NotifyNetworkActivity();
    ssize_t sent;
    if (port != 0) {
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(address);
        if (group_ && group_->is_enabled(ESL_Debug_Group::VERBOSE2))
            debug("sent to %s(%d) %d bytes: %s", ip_to_string(address), int(port), length,
                  hex_text(data, length).c_str());
        do
            sent = ::sendto(fd, data, size_t(length), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        while (sent < 0 && errno == EINTR);
    } else {
        do
            sent = ::send(fd, data, size_t(length), 0);
        while (sent < 0 && errno == EINTR);
    }
    if (sent < 0) {
        error("failed to send message");
        return false;
    }
    if (sent != length) {
        error("only %d out of %d bytes sent", int(sent), length);
        return false;
    }
    return true;
}

bool StunClient::receive_message(int fd, void* buffer, int* length, uint32_t* address, uint16_t* port) {
    struct sockaddr_in from = {};
    socklen_t size = sizeof from;
    ssize_t got;
    // MSG_TRUNC gives the datagram's whole length, so one that does not fit is told apart.
    do
        got = ::recvfrom(fd, buffer, size_t(*length), MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                         &size);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            error("error receiving message");
        return false;
    }
    if (got + 1 >= *length) {
        error("Received a message that was too large");
        return false;
    }
    static_cast<char*>(buffer)[got] = 0;
    *length = int(got);
    *address = ntohl(from.sin_addr.s_addr);
    *port = ntohs(from.sin_port);
    if (group_ && group_->is_enabled(ESL_Debug_Group::VERBOSE2))
        debug("received from %s(%d) %d bytes: %s", ip_to_string(*address), int(*port), int(got),
              hex_text(buffer, int(got)).c_str());
    return true;
}

std::unique_ptr<StunMessage> StunClient::create_test(int test) {
    auto message = std::make_unique<StunMessage>();
    std::memset(message.get(), 0, sizeof *message);
    message->type = BIND_REQUEST;
    for (int i = 0; i < 16; i += 4)
        if (!read_urandom(message->id + i, 4)) {
            // Without the random source the identifier still differs per request.
            const uint32_t v = uint32_t(now_ms()) * 2654435761u + uint32_t(i);
            put32(message->id + i, v);
        }
    if (test != 0)
        message->id[0] = uint8_t(test);
    uint32_t flags = 0;
    switch (test) {
    case 1:
    case 5:
    case 10: break;
    case 2: flags = CHANGE_IP | CHANGE_PORT; break;
    case 3: flags = CHANGE_PORT; break;
    case 4: flags = CHANGE_IP; break;
    default: warning("Unknow stun test. Assuming test 1."); break;
    }
    message->has_change_request = true;
    message->change_request = flags;
    return message;
}

int StunClient::encode_message(const StunMessage& m, unsigned char* buffer, int size) {
    debug("Encoding stun message...");
    // The largest encoding: header and every attribute at its largest.
    if (size < 20)
        return 0;
    unsigned char* p = buffer;
    unsigned char* const end = buffer + size;
    p = put16(p, m.type);
    p = put16(p, 0);
    std::memcpy(p, m.id, 16);
    p += 16;
    auto room = [&](int n) { return end - p >= n; };
    auto address = [&](uint16_t type, const StunAtrAddress& a) {
        if (!room(12))
            return;
        debug("Encoding %s: %s(%d)", attribute_name(type), ip_to_string(a.address), int(a.port));
        p = put16(p, type);
        p = put16(p, 8);
        *p++ = a.pad;
        *p++ = a.family;
        p = put16(p, a.port);
        p = put32(p, a.address);
    };
    auto string = [&](uint16_t type, const StunAtrString& s) {
        const int n = s.size < 256 ? s.size : 255;
        if (!room(4 + n))
            return;
        debug("Encoding %s: %s", attribute_name(type), s.value);
        p = put16(p, type);
        p = put16(p, uint16_t(n));
        std::memcpy(p, s.value, size_t(n));
        p += n;
    };
    if (m.has_mapped_address)
        address(1, m.mapped_address);
    if (m.has_response_address)
        address(2, m.response_address);
    if (m.has_change_request && room(8)) {
        debug("Encoding ChangeRequest: %d", int(m.change_request));
        p = put16(p, 3);
        p = put16(p, 4);
        p = put32(p, m.change_request);
    }
    if (m.has_source_address)
        address(4, m.source_address);
    if (m.has_changed_address)
        address(5, m.changed_address);
    if (m.has_username)
        string(6, m.username);
    if (m.has_password)
        string(7, m.password);
    if (m.has_error_code) {
        const int reason = int(strnlen(m.error_code.reason, sizeof m.error_code.reason - 1));
        if (room(8 + reason)) {
            debug("Encoding ErrorCode: %d %d %s", int(m.error_code.error_class), int(m.error_code.number),
                  m.error_code.reason);
            p = put16(p, 9);
            p = put16(p, uint16_t(4 + reason));
            p = put16(p, 0);
            *p++ = m.error_code.error_class;
            *p++ = m.error_code.number;
            std::memcpy(p, m.error_code.reason, size_t(reason));
            p += reason;
        }
    }
    if (m.has_unknown_attributes) {
        const int count = m.unknown_attributes.count < 4 ? m.unknown_attributes.count : 4;
        if (room(4 + 2 * count)) {
            debug("Encoding UnknownAttribute: %d", count);
            p = put16(p, 10);
            p = put16(p, uint16_t(2 * count));
            for (int i = 0; i < count; ++i)
                p = put16(p, m.unknown_attributes.types[i]);
        }
    }
    if (m.has_reflected_from)
        address(11, m.reflected_from);
    const int length = int(p - buffer);
    put16(buffer + 2, uint16_t(length - 20));
    return length;
}

bool StunClient::send_test(int fd, const StunAddress4& to, const StunMessage& request) {
    diag("sending test");
    unsigned char buffer[ENCODE_BUFFER];
    const int length = encode_message(request, buffer, sizeof buffer);
    return send_message(fd, buffer, length, to.address, to.port);
}

bool StunClient::parse_address(const unsigned char* value, int length, StunAtrAddress* address) {
    if (length != 8) {
        error("hdrLen wrong for Address");
        return false;
    }
    if (value[1] != 1) {
        error("bad address family: %d", int(value[1]));
        return false;
    }
    address->pad = value[0];
    address->family = value[1];
    address->port = get16(value + 2);
    address->address = get32(value + 4);
    return true;
}

bool StunClient::parse_string(const unsigned char* value, int length, StunAtrString* text) {
    if (length >= 256) {
        error("string is too large");
        return false;
    }
    if (length % 4 != 0) {
        error("Bad length string %d", length);
        return false;
    }
    std::memcpy(text->value, value, size_t(length));
    text->value[length] = 0;
    text->size = uint16_t(length);
    return true;
}

bool StunClient::parse_error(const unsigned char* value, int length, StunAtrError* err) {
    if (length > 260) {
        error("header on error attribute too large");
        return false;
    }
    if (length < 4)
        return false;
    err->pad = get16(value);
    err->error_class = value[2];
    err->number = value[3];
    // The reason keeps at most 255 bytes and its terminating NUL.
    int reason = length - 4;
    if (reason > int(sizeof err->reason) - 1)
        reason = int(sizeof err->reason) - 1;
    std::memcpy(err->reason, value + 4, size_t(reason));
    err->reason[reason] = 0;
    err->size = uint16_t(reason);
    return true;
}

bool StunClient::parse_unknown(const unsigned char* value, int length, StunAtrUnknown* unknown) {
    if (length >= 10) {
        error("header on unknown attribute too large");
        return false;
    }
    if (length % 4 != 0)
        return false;
    unknown->count = uint16_t(length / 2);
    for (int i = 0; i < unknown->count; ++i)
        unknown->types[i] = get16(value + 2 * i);
    return true;
}

bool StunClient::parse_message(const void* data, int length, StunMessage* m) {
    if (!data || length < 20) {
        error("Bad message");
        return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    m->type = get16(bytes);
    m->length = get16(bytes + 2);
    std::memcpy(m->id, bytes + 4, 16);
    if (length < 20 + int(m->length)) {
        error("Message header length doesn't match message size (len=%d size=%d)", int(m->length), length);
        return false;
    }
    const unsigned char* p = bytes + 20;
    int left = m->length;
    while (left > 0) {
        if (left < 4) {
            error("claims attribute is larger than size of message (type:%s)", "Unknown");
            return false;
        }
        const uint16_t type = get16(p);
        const int size = get16(p + 2);
        debug("Found attribute type: %s length: %d", attribute_name(type), size);
        if (left < size + 4) {
            error("claims attribute is larger than size of message (type:%s)", attribute_name(type));
            return false;
        }
        const unsigned char* value = p + 4;
        auto address = [&](bool* present, StunAtrAddress* a, const char* failure, const char* shown) {
            *present = true;
            if (!parse_address(value, size, a)) {
                error("%s", failure);
                return false;
            }
            debug("%s = %s(%d)", shown, ip_to_string(a->address), int(a->port));
            return true;
        };
        bool ok = true;
        switch (type) {
        case 1:
            ok = address(&m->has_mapped_address, &m->mapped_address, "error parsing MappedAddress", "MappedAddress");
            break;
        case 2:
            ok = address(&m->has_response_address, &m->response_address, "problem parsing ResponseAddress",
                         "ResponseAddress");
            break;
        case 3:
            m->has_change_request = true;
            if (size != 4) {
                error("Incorrect size for ChangeRequest");
                error("problem parsing ChangeRequest");
                ok = false;
            } else {
                m->change_request = get32(value);
                debug("ChangeRequest = %d", int(m->change_request));
            }
            break;
        case 4:
            ok = address(&m->has_source_address, &m->source_address, "problem parsing SourceAddress",
                         "SourceAddress");
            break;
        case 5:
            ok = address(&m->has_changed_address, &m->changed_address, "problem parsing ChangedAddress",
                         "ChangedAddress");
            break;
        case 6:
        case 7: {
            const bool user = type == 6;
            StunAtrString* text = user ? &m->username : &m->password;
            (user ? m->has_username : m->has_password) = true;
            ok = parse_string(value, size, text);
            if (!ok)
                error(user ? "problem parsing Username" : "problem parsing Password");
            else
                debug(user ? "Username = %s" : "Password = %s", user ? text->value : "****");
            break;
        }
        case 8:
            if (size != 20)
                error("MessageIntegrity must be 20 bytes");
            error("unsupported attribute MessageIntegrity");
            return false;
        case 9:
            m->has_error_code = true;
            ok = parse_error(value, size, &m->error_code);
            if (!ok)
                error("problem parsing ErrorCode");
            else
                debug("ErrorCode = %d %d %s", int(m->error_code.error_class), int(m->error_code.number),
                      m->error_code.reason);
            break;
        case 10:
            m->has_unknown_attributes = true;
            ok = parse_unknown(value, size, &m->unknown_attributes);
            if (!ok)
                error("problem parsing UnknownAttribute");
            break;
        case 11:
            ok = address(&m->has_reflected_from, &m->reflected_from, "problem parsing ReflectedFrom",
                         "ReflectedFrom");
            break;
        case 0x0020:
        case 0x0022: diag("Not supported attribute type: %d; ignored", int(type)); break;
        default:
            warning("Unknown attribute type: %d", int(type));
            if (type < 0x8000)
                return false;
            break;
        }
        if (!ok)
            return false;
        p = value + size;
        left -= size + 4;
    }
    return true;
}

bool StunClient::send_request(const StunMessage& request, StunMessage* response, const StunAddress4& to, int fd) {
    send_test(fd, to, request);
    unsigned char buffer[RECEIVE_BUFFER];
    for (int wait = 0; wait < WAITS; ++wait) {
        // A wait ends at its deadline: datagrams that are not the answer do not
        // lengthen it.
        const int64_t deadline = now_ms() + wait_ms(wait);
        for (;;) {
            const int64_t left = deadline - now_ms();
            struct pollfd pfd = {fd, POLLIN, 0};
            const int ready = left > 0 ? ::poll(&pfd, 1, int(left)) : 0;
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                error("Error in select %d", errno);
                return false;
            }
            if (ready == 0)
                break;
            for (;;) {
                int length = sizeof buffer;
                uint32_t from = 0;
                uint16_t from_port = 0;
                if (!receive_message(fd, buffer, &length, &from, &from_port))
                    break;
                std::memset(response, 0, sizeof *response);
                if (!parse_message(buffer, length, response)) {
                    error("parse message failed");
                    return false;
                }
                debug("received message of type %d (test %d)", int(response->type), int(response->id[0]));
                if (std::memcmp(response->id, request.id, 16) == 0)
                    return true;
                info("ignoring message as a retransmission or incorrect response");
            }
        }
        if (wait == WAITS - 1) {
            warning("request timed out");
            return false;
        }
        diag("retransmitting request");
        send_test(fd, to, request);
    }
    return false;
}

bool StunClient::run_test(int fd, int test, const StunAddress4& to, StunMessage* response) {
    std::unique_ptr<StunMessage> request = create_test(test);
    return send_request(*request, response, to, fd);
}

NatType StunClient::get_nat_type(uint32_t local_address, uint16_t local_port, uint32_t server_address,
                                 uint16_t server_port) {
    return determine_nat(StunAddress4{server_port, server_address}, StunAddress4{local_port, local_address});
}

NatType StunClient::determine_nat(const StunAddress4& server, const StunAddress4& local_in) {
    if (server.address == 0 || server.port == 0)
        return StunTypeUnknown;
    const int fd = open_port(local_in.port, local_in.address);
    if (fd < 0)
        return StunTypeUnknown;
    SocketCloser closer(fd);
    StunAddress4 local = local_in;
    if (local.port == 0) {
        // An ephemeral port: compare with the one the kernel chose.
        struct sockaddr_in bound = {};
        socklen_t size = sizeof bound;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) == 0)
            local.port = ntohs(bound.sin_port);
    }
    StunMessage first;
    if (!run_test(fd, 1, server, &first)) {
        warning("test 1 failed, assuming udp is blocked");
        return StunTypeUnknown;
    }
    const StunAtrAddress mapped = first.has_mapped_address ? first.mapped_address : StunAtrAddress{};
    const StunAddress4 changed = first.has_changed_address
                                     ? StunAddress4{first.changed_address.port, first.changed_address.address}
                                     : StunAddress4{0, 0};
    const bool natted = mapped.address != local.address || mapped.port != local.port;
    diag("test 1: nat determined: %s", natted ? "yes" : "no");

    StunMessage second;
    if (run_test(fd, 2, server, &second)) {
        if (!natted) {
            info("detected open internet, no stun services are required");
            return StunTypeOpen;
        }
        info("detected full cone nat");
        return StunTypeConeNat;
    }
    if (!natted) {
        warning("test 2 failed, assuming symmetric firewall");
        return StunTypeSymFirewall;
    }
    StunMessage again;
    if (!run_test(fd, 10, changed, &again)) {
        warning("second test 1 failed! something is really wrong on the network!");
        return StunTypeUnknown;
    }
    const StunAtrAddress remapped = again.has_mapped_address ? again.mapped_address : StunAtrAddress{};
    if (remapped.address != mapped.address || remapped.port != mapped.port) {
        info("detected symmetric nat");
        return StunTypeSymNat;
    }
    StunMessage third;
    if (!run_test(fd, 3, changed, &third)) {
        info("detected port restricted nat");
        return StunTypePortRestrictedNat;
    }
    info("detected restricted nat");
    return StunTypeRestrictedNat;
}

std::unique_ptr<StunMapping> StunClient::get_mapping(uint32_t local_address, uint16_t local_port,
                                                     uint32_t server_address, uint16_t server_port) {
    const int fd = open_port(local_port, local_address);
    if (fd < 0)
        return nullptr;
    SocketCloser closer(fd);
    return get_mapping_on(fd, server_address, server_port);
}

std::unique_ptr<StunMapping> StunClient::get_mapping_on(int fd, uint32_t server_address, uint16_t server_port) {
    StunMessage response;
    if (!run_test(fd, 1, StunAddress4{server_port, server_address}, &response)) {
        warning("binding failed for test 1");
        return nullptr;
    }
    if (!response.has_mapped_address || (response.mapped_address.address == 0 && response.mapped_address.port == 0))
        return nullptr;
    return std::make_unique<StunMapping>(StunMapping{response.mapped_address.port, response.mapped_address.address});
}

void StunClient::send_keepalive(uint32_t local_address, uint16_t local_port, uint32_t server_address,
                                uint16_t server_port) {
    const int fd = open_port(local_port, local_address);
    if (fd < 0)
        return;
    SocketCloser closer(fd);
    send_keepalive_on(fd, server_address, server_port);
}

void StunClient::send_keepalive_on(int fd, uint32_t server_address, uint16_t server_port) {
    std::unique_ptr<StunMessage> request = create_test(1);
    send_test(fd, StunAddress4{server_port, server_address}, *request);
}

} // namespace QD
