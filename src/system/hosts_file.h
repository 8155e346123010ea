// Look-ups in a hosts file of the simulation root.
#pragma once

#include <netinet/in.h>
#include <string>

// The address of the first IPv4 line of the hosts file at path that lists name,
// as official name or alias, compared without regard to case. False when the
// file cannot be read or lists no IPv4 address for the name.
bool hosts_file_ipv4(const std::string& path, const char* name, in_addr* address);
