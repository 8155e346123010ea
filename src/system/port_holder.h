// Who holds a local UDP or TCP port: for a message that names the program that
// keeps the phone from binding its own.
#pragma once

#include <cstdint>
#include <string>

namespace QD {

// "process <pid> (<name>)" for a process with a UDP socket bound to the port
// (in this network namespace, on any address, IPv4 or IPv6), read from /proc;
// empty when none is found (none holds it, or the process is one this program
// may not look into). Lists no more than a bounded number of processes.
std::string UdpPortHolder(uint16_t port);

// The same for a process with a TCP socket listening on the port.
std::string TcpPortHolder(uint16_t port);

} // namespace QD
