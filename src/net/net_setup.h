// Set-up of the phone's network interface: address, mask and default route, host
// name and resolver configuration, and the DHCP result record that feeds them.
//
// Changes of the host's network go through the simulation's host-change gate: in
// a simulation run they are skipped (and succeed); inside a test's own network
// namespace they apply there. The resolver file is written through the
// simulation-root mapping.
#pragma once

#include <cstdint>

// The result of a DHCP exchange. `options` tells which fields the server gave.
struct DHCP_Config {
    enum Option : uint32_t {
        OPT_ADDRESS = 1,
        OPT_MASK = 2,
        OPT_ROUTER = 4,
        OPT_DNS1 = 8,
        OPT_DNS2 = 16,
        OPT_HOST_NAME = 128,
        OPT_DOMAIN = 256,
        OPT_TFTP_SERVER = 512,
        OPT_TIME_SERVER = 1024,
        OPT_TIME_OFFSET = 2048,
    };
    uint32_t options = 0;
    uint32_t address = 0; // host order, as are the other addresses
    uint32_t mask = 0;
    uint32_t router = 0;
    uint32_t dns1 = 0;
    uint32_t dns2 = 0;
    uint32_t time_server = 0;
    char host_name[64] = {0};
    char domain[64] = {0};
    char tftp_server[64] = {0};
    int32_t time_offset = 0; // seconds east of UTC
};

// The dotted text of a host-order IPv4 address, in a buffer of the calling
// thread that its next call overwrites.
const char* ip_to_string(uint32_t address);

// Removes the interface's IPv4 address and its default route; true on success.
bool net_clear(const char* interface);
// Sets the interface's address and mask (host order), brings it up and, when
// gateway is not 0, makes it the default route; true on success.
bool net_init(uint32_t address, uint32_t mask, uint32_t gateway, const char* interface);
// Sets the host name (in simulation it is written to the root's "/etc/hostname"
// instead, since a network namespace does not hold it) and writes "/etc/resolv.conf" with the domain (when not
// empty) and the name servers that are not 0; true on success.
bool setup_dns(const char* host, const char* domain, uint32_t dns1, uint32_t dns2);
