// Set-up of the phone's network interface: address, mask and default route,
// host name and the resolver's name-server file "/tmp/resolv.conf".
//
// Changes of the host's network go through the simulation's host-change gate: in
// a simulation run they are skipped (and succeed); inside a test's own network
// namespace they apply there. The resolver file is written through the
// simulation-root mapping. Everything traces to the group "os".
#pragma once

#include <cstdint>
#include <string>

// The dotted text of a host-order IPv4 address, in a buffer of the calling
// thread that its next call overwrites.
const char* ip_to_string(uint32_t address);

// Performs an interface or route control request on the socket; on failure logs
// "sock_ioctl 0x%08x failed, errno = %d (%s)" and returns false with errno kept.
bool sock_ioctl(int sock, unsigned long request, void* argument);

// Gives the interface the address (host order), then the mask when not 0, then
// a default route through the gateway when not 0; stops at the first request
// that fails (the ones before stay in effect). True when every request made
// succeeded; on failure `failure`, when given, says which request the system
// refused and why ("the default route through 10.0.0.1 (Network is
// unreachable)").
// With a mask of all ones (a /32 lease) no router is on the address's own
// network: as DHCP clients do, the router is then reached on the link by a host
// route to it through the interface, made before the default route.
bool net_init(uint32_t address, uint32_t mask, uint32_t gateway, const char* iface, std::string* failure = nullptr);
// net_init with address, mask and gateway 0: the address becomes 0.0.0.0, mask
// and routes stay.
bool net_clear(const char* iface, std::string* failure = nullptr);
// Sets the host name when not null (in simulation it is written to the root's
// "/etc/hostname" instead, since a network namespace does not hold it) and
// writes the resolver file: one "nameserver" line per server that is not 0, in
// argument order, then "search <domain>" when a domain is given. False only
// when the file cannot be created.
bool setup_dns(const char* host, const char* domain, uint32_t dns1, uint32_t dns2, uint32_t dns3 = 0,
               uint32_t dns4 = 0);
