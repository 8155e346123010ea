// IP mode: whether the process uses IPv4 only, IPv4 and IPv6 together, or IPv6
// only. Read once from section "Net", key "IPv6" of "config.ini" beside the
// program, checked against what the kernel supports, and kept for the life of the
// process. Creating the record also registers the address letters of the
// formatter (ip_address.h).
#pragma once

#include <cstdint>

class IP_Mode_Config {
public:
    IP_Mode_Config();

    // 0 IPv4 only, 1 dual IPv4/IPv6, 2 IPv6 only.
    int32_t mode;
};

// The mode (0, 1 or 2); creates the record on first use.
int get_ip_mode();
// True when the mode is not 0 (IPv4 only).
bool ipv6_enabled();
// "IPv4 only", "dual IPv4/IPv6", "IPv6 only", or "unknown".
const char* ip_mode_name(int mode);

// The function the record uses to open its kernel probe socket (socket(2) by
// default). Tests replace it to play a kernel without IPv6 or without the
// IPv6-only option; it must be set before the first get_ip_mode().
using IP_Mode_Socket_Probe = int (*)(int domain, int type, int protocol);
void set_ip_mode_socket_probe(IP_Mode_Socket_Probe probe);
