// Gate for operations that would change the host itself: its network set-up (ARP
// entries, interface addresses, routes), its clock, or its power state.
//
// On the phone they run. In a simulation run (QD_SIM_ROOT set) the host is a
// developer's PC, so they are not applied: the caller skips the system call and
// goes on as if it had succeeded, and one line says what was skipped. A process
// that runs inside a network namespace made for it (tests, where run_in_netns
// sets QD_SIM_NETNS=1; a phone run on DHCP as the README shows) may apply
// network changes, which stay inside that namespace.
#pragma once

namespace qd {
namespace sim {

enum class HostChange { network, clock, power };

// True when the change may be applied. When it may not, prints
// "simulation: <what> not applied to the host\n" on standard error.
bool host_change_allowed(HostChange kind, const char* what);
// The same answer, without a line: for a caller that says itself what it
// leaves undone.
bool host_change_permitted(HostChange kind);

} // namespace sim
} // namespace qd
