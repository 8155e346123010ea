// IP address record, conversions to and from text and socket addresses, creation
// of a socket of the family the IP mode selects, and the formatter letters for
// addresses and MAC addresses.
//
// Letters (registered when the IP mode is first queried, see ip_mode.h):
//   %pD  IP_Address*        address            (mapped IPv4 as ::ffff:a.b.c.d)
//   %pd  IP_Address*        address            (mapped IPv4 as a.b.c.d)
//   %pE  IP_Address*        address and port   ("[v6]:port", "a.b.c.d:port")
//   %pe  IP_Address*        as E with the d text
//   %pS  sockaddr*          socket address and port
//   %ps  sockaddr*          as S, mapped IPv4 as a bare dotted quad
//   %pM  6 bytes            MAC, upper-case hexadecimal
//   %pm  6 bytes            MAC, lower-case hexadecimal
#pragma once

#include "esl/esl_string.h"

#include <cstdint>
#include <sys/socket.h>

struct IP_Address {
    // 4 or 6; any other value is an invalid record (0: empty).
    int32_t version = 0;
    // Version 6: the IPv6 address in network byte order. Version 4: the first four
    // bytes hold the IPv4 address as a host-order 32-bit value.
    uint8_t address[16] = {};
    // Host byte order.
    uint16_t port = 0;

    IP_Address() = default;
    // Version 4 with the host-order IPv4 address ip.
    explicit IP_Address(uint32_t ip) { set_ipv4(ip); }

    // Version 4 with the host-order address; the port stays.
    void set_ipv4(uint32_t ip);
    // Version 6 with the 16 bytes (network order); the port stays.
    void set_ipv6(const void* bytes);
    // The IPv4 value held by a version-4 record (meaningless otherwise).
    uint32_t ipv4() const;
};

// Creates a socket: IPv4 when local is an IPv4 address, otherwise the family of the
// IP mode (IPv6 in the dual and IPv6-only modes, with IPV6_V6ONLY in the latter).
// The descriptor is close-on-exec. *version (when given) receives 4 or 6. Returns
// the descriptor or the negative result of socket().
int ip_socket(int type, int protocol, const IP_Address* local, int* version);

// Fills a (zeroed) socket-address storage: the IPv6 form for a version-6 address,
// or for no address while IPv6 is enabled (the unspecified address); else the IPv4
// form (the any-address unless a version-4 address is given). Port in network order.
void ip_to_sockaddr(sockaddr_storage* storage, uint16_t port, const IP_Address* address);

// Sets the record from an AF_INET or AF_INET6 socket address (address and port);
// any other family is a caller error (assertion).
void ip_from_sockaddr(IP_Address* ip, const sockaddr* address);

// Turns a version-4 record into its IPv4-mapped IPv6 form; the port stays.
void ip_map_ipv4_to_ipv6(IP_Address* ip);

// The host-order IPv4 address of a version-4 record or of an IPv4-mapped IPv6
// record; 0xFFFFFFFF for anything else.
uint32_t ip_get_ipv4(const IP_Address* ip);

// Parses a numeric IPv4 (dotted quad) or IPv6 address. False, leaving the record
// unchanged, for anything else (host names, partial addresses, null). The port is
// not touched.
bool ip_from_string(IP_Address* ip, const char* text);

// The "%pD" text of the record.
ESL_String ip_to_string(const IP_Address* ip);

// Registers the letters above with the formatter (done by the IP mode record).
void ip_register_format_letters();
