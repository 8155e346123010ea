// Questions about the phone's own network attachment: the IPv4 addresses of an
// interface, the default route, the Ethernet (MAC) address, the phone's local
// address with its fall-back from "eth0" to the VLAN interface "eth0.4000", a
// number derived from the MAC address, the host name file, the address of the
// PBX server, and one ARP table entry.
//
// Every IPv4 address here is an unsigned 32-bit value in host order;
// 0xFFFFFFFF means "no address" unless a function says otherwise. Nothing here
// throws: unavailable data comes back as those values, 0, an empty name, false
// or six 0xFF bytes. Each call opens its own socket or file, so any thread may
// call them.
#pragma once

#include "esl/esl_string.h"

#include <cstdint>

// Addresses of an interface (names of up to 15 characters; a longer name, a
// missing interface or one without that address gives the result shown).
uint32_t get_interface_address(const char* ifname);   // 0xFFFFFFFF when none
uint32_t get_interface_dstaddr(const char* ifname);   // 0xFFFFFFFF when none
uint32_t get_interface_broadcast(const char* ifname); // 0xFFFFFFFF when none
uint32_t get_interface_netmask(const char* ifname);   // 0 when none

// "eth0" when it has an address, else "eth0.4000".
void get_local_interface_name(ESL_String& name);

// The phone's IPv4 address: that of "eth0"; on a PC-network platform the
// address of "eth0.4000" when "eth0" has none.
uint32_t get_local_address();

// The interface of the first default route in "/proc/net/route", or empty.
void get_default_route_interface(ESL_String& name);

// The gateway of the first default route whose interface starts with ifname
// (so "eth0" also matches "eth0.4000"), or 0.
uint32_t get_default_gateway(const char* ifname);

// "00:0a:95:9d:68:16" into six bytes; on failure the bytes are zeroed and the
// result is false.
bool parse_mac_address(uint8_t mac[6], const char* text);

// The Ethernet address of an interface; six 0xFF bytes and false when there is
// none (no such interface, or not an Ethernet one). In simulation a root that
// holds "/sys/class/net/<ifname>/address" gives the board's address from there
// (an error line and six 0xFF bytes when that file holds no address); without
// that file the interface of the current network namespace answers.
bool get_mac_address(const char* ifname, uint8_t mac[6]);

// Bytes 2 to 5 of the MAC address of "eth0" as one big-endian number, computed
// on the first call and kept.
uint32_t get_mac_id();

// The first word of "/etc/hostname" (up to 55 characters) into name; true when
// it is not empty. A missing file or a longer word leaves name unchanged.
bool read_hostname_file(ESL_String& name);

// The PBX server: the environment variable "KVE_SC", the host "kve_sc" of the
// hosts database (with a simulation root set, of the root's "/etc/hosts"), the
// server of an NFS root file system, else 127.0.0.1. Needs the object manager
// running (its lock guards the hosts walk).
uint32_t get_server_address();

// Creates an ARP entry (permanent when asked) through descriptor, or through a
// socket of its own when descriptor is 0 or less. Prints why on failure.
bool set_arp_entry(uint32_t ip, const uint8_t mac[6], int32_t descriptor, bool permanent);

// The address of the PC-network interface as found when first asked: "pci0"
// when the platform has a PC network and "config.ini" beside the program
// enables it ("[Net]" EnablePCINet=1), else "eth0".
uint32_t get_pc_network_address();

// Process-wide record behind get_pc_network_address (ESL_Singleton), filled
// once at creation.
class Local_Interfaces {
public:
    Local_Interfaces();

    uint32_t eth0_address; // address of "eth0" at creation
    uint32_t pc_address;   // address of "pci0" when enabled, else of "eth0"
};
