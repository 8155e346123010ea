// The phone's own network interface and IPv4 address, for the whole program.
//
// The command line may fix both ("-hif", "-hip"; stored by the unit-test link's
// start in the home-address overrides of core/program_options.h); otherwise the
// interface is "eth0" and the address is that interface's current one.
#pragma once

#include "core/qd_string.h"

#include <cstdint>

// The "-hif" value when not empty, else "eth0".
QD::String GetHomeInterfaceName();
// Host byte order: the "-hip" value when not empty (its four numbers read as
// decimal, QD::ReadIpv4Text; 0xFFFFFFFF when it is no address), else the current
// address of the home interface (0xFFFFFFFF when it has none).
uint32_t GetHomeIpAddress();
// The same address, for the session manager's start ...
uint32_t GetPhoneIpAddress();
// ... and for the SIP transport, the SDP helpers, the sessions and RTP.
uint32_t GetLocalIpAddress();
