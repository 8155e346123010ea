#include "ip_address.h"

#include "ip_mode.h"

#include "esl/esl_assert.h"
#include "esl/esl_format.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <unistd.h>

void IP_Address::set_ipv4(uint32_t ip) {
    version = 4;
    std::memcpy(address, &ip, sizeof ip);
}

void IP_Address::set_ipv6(const void* bytes) {
    version = 6;
    std::memcpy(address, bytes, sizeof address);
}

uint32_t IP_Address::ipv4() const {
    uint32_t ip;
    std::memcpy(&ip, address, sizeof ip);
    return ip;
}

namespace {

bool is_v4_mapped(const IP_Address* ip) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return ip->version == 6 && std::memcmp(ip->address, prefix, sizeof prefix) == 0;
}

} // namespace

int ip_socket(int type, int protocol, const IP_Address* local, int* version) {
    int mode = (local && local->version == 4) ? 0 : get_ip_mode();
    // Close-on-exec from the start, so no child started meanwhile inherits it.
    int fd = ::socket(mode != 0 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        return fd;
    if (mode == 2) {
        int on = 1;
        // The IP mode has probed this option already; a refusal here changes nothing.
        (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    if (version)
        *version = mode != 0 ? 6 : 4;
    return fd;
}

void ip_to_sockaddr(sockaddr_storage* storage, uint16_t port, const IP_Address* address) {
    bool v6 = address ? address->version == 6 : ipv6_enabled();
    if (v6) {
        sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(storage);
        a->sin6_family = AF_INET6;
        if (address)
            std::memcpy(&a->sin6_addr, address->address, sizeof a->sin6_addr);
        else
            std::memset(&a->sin6_addr, 0, sizeof a->sin6_addr);
        a->sin6_port = htons(port);
        a->sin6_flowinfo = 0;
    } else {
        sockaddr_in* a = reinterpret_cast<sockaddr_in*>(storage);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = (address && address->version == 4) ? htonl(address->ipv4()) : htonl(INADDR_ANY);
        a->sin_port = htons(port);
    }
}

void ip_from_sockaddr(IP_Address* ip, const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(address);
        ip->set_ipv4(ntohl(a->sin_addr.s_addr));
        ip->port = ntohs(a->sin_port);
    } else if (address->sa_family == AF_INET6) {
        const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(address);
        ip->set_ipv6(&a->sin6_addr);
        ip->port = ntohs(a->sin6_port);
    } else {
        ESL_ASSERT(0);
    }
}

void ip_map_ipv4_to_ipv6(IP_Address* ip) {
    ESL_ASSERT(ip->version == 4);
    uint32_t v4 = ip->ipv4();
    uint8_t bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    bytes[12] = static_cast<uint8_t>(v4 >> 24);
    bytes[13] = static_cast<uint8_t>(v4 >> 16);
    bytes[14] = static_cast<uint8_t>(v4 >> 8);
    bytes[15] = static_cast<uint8_t>(v4);
    ip->set_ipv6(bytes);
}

uint32_t ip_get_ipv4(const IP_Address* ip) {
    if (ip->version == 4)
        return ip->ipv4();
    if (is_v4_mapped(ip))
        return (uint32_t(ip->address[12]) << 24) | (uint32_t(ip->address[13]) << 16) |
               (uint32_t(ip->address[14]) << 8) | uint32_t(ip->address[15]);
    return 0xFFFFFFFFu;
}

bool ip_from_string(IP_Address* ip, const char* text) {
    if (!text)
        return false;
    in_addr a4;
    if (::inet_pton(AF_INET, text, &a4) == 1) {
        ip->set_ipv4(ntohl(a4.s_addr));
        return true;
    }
    in6_addr a6;
    if (::inet_pton(AF_INET6, text, &a6) == 1) {
        ip->set_ipv6(&a6);
        return true;
    }
    return false;
}

ESL_String ip_to_string(const IP_Address* ip) {
    ESL_String s(static_cast<size_t>(ip && ip->version == 4 ? 15 : 45));
    s.format("%pD", ip);
    return s;
}

namespace {

// Length actually written by a bounded format into an area of size cap.
size_t written(int result, size_t cap) {
    if (result < 0)
        return 0;
    return static_cast<size_t>(result) >= cap ? cap - 1 : static_cast<size_t>(result);
}

// The address text of a record: v4 dotted quad, v6 with "%pB" (mapped) or "%pb"
// (bare dotted quad for mapped addresses).
size_t format_address(char* area, size_t cap, const IP_Address* ip, bool mapped_form) {
    if (!ip)
        return written(esl_snprintf(area, cap, "(null)"), cap);
    switch (ip->version) {
    case 4:
        return written(esl_snprintf(area, cap, "%pa", static_cast<unsigned>(ip->ipv4())), cap);
    case 6:
        return written(esl_snprintf(area, cap, mapped_form ? "%pB" : "%pb", ip->address), cap);
    default:
        return written(esl_snprintf(area, cap, "(invalid:%d)", static_cast<int>(ip->version)), cap);
    }
}

size_t format_address_port(char* area, size_t cap, const IP_Address* ip, bool mapped_form) {
    if (!ip)
        return written(esl_snprintf(area, cap, "(null)"), cap);
    size_t n = 0;
    bool brackets = ip->version == 6;
    if (brackets)
        area[n++] = '[';
    n += format_address(area + n, cap - n, ip, mapped_form);
    if (brackets && n + 1 < cap)
        area[n++] = ']';
    n += written(esl_snprintf(area + n, cap - n, ":%u", static_cast<unsigned>(ip->port)), cap - n);
    return n;
}

size_t format_sockaddr(char* area, size_t cap, const sockaddr* sa, bool mapped_form) {
    if (!sa)
        return written(esl_snprintf(area, cap, "(null)"), cap);
    if (sa->sa_family == AF_INET) {
        const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(sa);
        return written(esl_snprintf(area, cap, "%pa:%u", static_cast<unsigned>(ntohl(a->sin_addr.s_addr)),
                                    static_cast<unsigned>(ntohs(a->sin_port))),
                       cap);
    }
    if (sa->sa_family == AF_INET6) {
        const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(sa);
        return written(esl_snprintf(area, cap, mapped_form ? "[%pB]:%u" : "[%pb]:%u", &a->sin6_addr,
                                    static_cast<unsigned>(ntohs(a->sin6_port))),
                       cap);
    }
    return written(esl_snprintf(area, cap, "(invalid:%d)", static_cast<int>(sa->sa_family)), cap);
}

size_t format_mac(char* area, size_t cap, const uint8_t* m, bool upper) {
    return written(esl_snprintf(area, cap,
                                upper ? "%02X:%02X:%02X:%02X:%02X:%02X" : "%02x:%02x:%02x:%02x:%02x:%02x",
                                m[0], m[1], m[2], m[3], m[4], m[5]),
                   cap);
}

template <typename T> const T* arg_as(const void* arg) { return static_cast<const T*>(arg); }

char* letter_D(const void* arg, char* area, int* len) {
    *len = static_cast<int>(format_address(area, static_cast<size_t>(*len), arg_as<IP_Address>(arg), true));
    return area;
}
char* letter_d(const void* arg, char* area, int* len) {
    *len = static_cast<int>(format_address(area, static_cast<size_t>(*len), arg_as<IP_Address>(arg), false));
    return area;
}
char* letter_E(const void* arg, char* area, int* len) {
    *len = static_cast<int>(format_address_port(area, static_cast<size_t>(*len), arg_as<IP_Address>(arg), true));
    return area;
}
char* letter_e(const void* arg, char* area, int* len) {
    *len = static_cast<int>(format_address_port(area, static_cast<size_t>(*len), arg_as<IP_Address>(arg), false));
    return area;
}
char* letter_S(const void* arg, char* area, int* len) {
    *len = static_cast<int>(format_sockaddr(area, static_cast<size_t>(*len), arg_as<sockaddr>(arg), true));
    return area;
}
char* letter_s(const void* arg, char* area, int* len) {
    *len = static_cast<int>(format_sockaddr(area, static_cast<size_t>(*len), arg_as<sockaddr>(arg), false));
    return area;
}
char* letter_M(const void* arg, char* area, int* len) {
    *len = static_cast<int>(format_mac(area, static_cast<size_t>(*len), arg_as<uint8_t>(arg), true));
    return area;
}
char* letter_m(const void* arg, char* area, int* len) {
    *len = static_cast<int>(format_mac(area, static_cast<size_t>(*len), arg_as<uint8_t>(arg), false));
    return area;
}

} // namespace

void ip_register_format_letters() {
    esl_register_format_extension('D', letter_D);
    esl_register_format_extension('d', letter_d);
    esl_register_format_extension('E', letter_E);
    esl_register_format_extension('e', letter_e);
    esl_register_format_extension('S', letter_S);
    esl_register_format_extension('s', letter_s);
    esl_register_format_extension('M', letter_M);
    esl_register_format_extension('m', letter_m);
}
