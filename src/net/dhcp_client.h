// The DHCP client: one client daemon for the phone's interface, on a thread of
// its own. It gets a lease (discover, offer, request, acknowledgement), keeps it
// (renewal at half the lease time, rebinding, loss at its end) and tells its
// owner through a status callback on the client's thread.
//
// The result lands in the record the owner gave to dhcp_start and in the
// client's own copy that dhcp_get_config hands out.
#pragma once

#include "net/net_setup.h"

#include <cstddef>
#include <cstdint>

enum DhcpStatus {
    DHCP_BUSY = 0,            // looking for a server
    DHCP_CFG_READY = 1,       // a lease is held; its configuration is available
    DHCP_CFG_UNAVAILABLE = 2, // the lease was lost
    DHCP_STOPPED = 3,         // the client ended
    DHCP_ERROR = 4,           // the client cannot work (no socket, no interface)
};

typedef void (*DHCP_StatusCallback)(void* context, int status);

// Starts the client for the interface (packets leave through bind_interface, the
// same one when null or empty), asking for the host name when not empty. record
// (not owned, may be null) is filled whenever a lease is taken. False when a
// client already runs or the arguments are unusable.
bool dhcp_start(DHCP_Config* record, DHCP_StatusCallback callback, void* context, const char* host,
                const char* interface, const char* bind_interface);
// Copies the configuration of the lease held into record. Without wait, false at
// once when there is none; with wait, waits until there is one, the client ends
// or wait_limit_ms passed (false then).
enum { DHCP_GET_CONFIG_WAIT_MS = 30000 };
bool dhcp_get_config(DHCP_Config* record, bool wait, int wait_limit_ms = DHCP_GET_CONFIG_WAIT_MS);
// Ends the client (the lease is not released); it reports DHCP_STOPPED.
void dhcp_stop();
// True while a client runs.
bool dhcp_running();

// One answer of a DHCP server as the client reads it.
struct DhcpAnswer {
    uint8_t type = 0; // DHCP message type (2 offer, 5 acknowledgement, 6 refusal)
    uint32_t xid = 0;
    uint32_t yiaddr = 0;
    uint32_t server_id = 0;
    uint32_t lease = 0; // seconds
    DHCP_Config config; // what the answer offers, with its option bits
};

// Reads a server's answer to the client with the 6-byte hardware address mac;
// false when it is not a well-formed answer to that client. Texts that are not
// printable or do not fit their field are left out.
bool dhcp_parse_answer(const uint8_t* data, size_t length, const uint8_t* mac, DhcpAnswer* answer);
