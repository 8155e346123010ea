// The DHCP client: one client daemon for the phone's interface, on a thread of
// its own ("DHCP_cli"). It gets a lease (discover, offer, request,
// acknowledgement) over a link-level packet socket while the interface has no
// address, keeps it (renewal at T1 to the granting server, rebinding at T2 by
// broadcast, loss at its end) over a UDP socket, and tells its owner through a
// status callback called on the client's thread with the client's lock held.
// Lease and retry times run on the system uptime in whole seconds.
//
// The client never configures the interface itself: the owner reads the lease
// with dhcp_get_config and applies it (net/net_setup.h).
#pragma once

#include "esl/esl_debug_group.h"
#include "esl/esl_string.h"
#include "esl/esl_sync.h"
#include "esl/esl_thread.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>

// The configuration of a lease. `valid` tells which fields hold a value.
struct DHCP_Config {
    enum Valid : uint32_t {
        VALID_IP = 0x0001,
        VALID_MASK = 0x0002,
        VALID_GATEWAY = 0x0004,
        VALID_DNS1 = 0x0008,
        VALID_DNS2 = 0x0010,
        VALID_DNS3 = 0x0020,
        VALID_DNS4 = 0x0040,
        VALID_HOST_NAME = 0x0080,
        VALID_DOMAIN = 0x0100,
        VALID_TFTP = 0x0200,
        VALID_NTP = 0x0400,
        VALID_UTC_OFFSET = 0x0800,
        VALID_SERVER = 0x1000,
        VALID_MTU = 0x2000,
    };
    uint32_t valid = 0;
    uint32_t ip = 0; // host order, as are the other addresses
    uint32_t mask = 0;
    uint32_t gateway = 0;
    uint32_t dns[4] = {0, 0, 0, 0};
    ESL_String host_name;
    ESL_String domain;
    ESL_String tftp; // option 66, else the server's siaddr as dotted text
    uint32_t ntp = 0;
    int32_t utc_offset = 0; // seconds east of UTC
    uint32_t mtu = 0;
    uint32_t server = 0; // the DHCP server that granted the lease
};

// Status codes given to the callback.
enum DhcpStatus {
    DHCP_BUSY = 0,            // looking for a server or renewing
    DHCP_CFG_READY = 1,       // a lease is held; its configuration is available
    DHCP_CFG_UNAVAILABLE = 2, // the lease was lost
    DHCP_STOPPED = 3,         // the client ended
    DHCP_ERROR = 4,           // the client cannot work (no socket, no interface)
};
// The name of a status ("DHCP_UNKNOWN" for any other value).
const char* dhcp_status_name(int status);

typedef void (*DHCP_StatusCallback)(void* arg, int status);

// The size of a DHCP message as the client sends and keeps it, and of the
// link-level datagram around it (IPv4 and UDP headers).
enum { DHCP_MESSAGE_SIZE = 548, DHCP_DATAGRAM_SIZE = 576, DHCP_OPTIONS_OFFSET = 240, DHCP_OPTIONS_SIZE = 308 };

// One message read from a server, after the checks of its datagram.
struct DhcpAnswer {
    uint8_t message[DHCP_MESSAGE_SIZE] = {}; // zero-filled behind what came
    uint8_t type = 0;                        // option 53, 0 when absent
    uint32_t yiaddr = 0;
    uint32_t siaddr = 0;
};

// Why a datagram was dropped: the text the client logs and its level; a null
// text means accepted.
struct DhcpVerdict {
    const char* text;
    int level;
};

// Checks a received datagram: a link-level one (raw, starting with its IPv4
// header) or the payload of a UDP read. It must answer the transaction xid of
// the client with the hardware address mac. On acceptance the message is in
// answer. Nothing outside the first `length` bytes (at most 576, or 548 for UDP)
// is read. checksum_pending: the kernel reports that the local sender left the
// UDP checksum to be completed on the way out (a virtual link), so it is not
// checked, as when it is 0.
DhcpVerdict dhcp_parse_answer(const uint8_t* data, size_t length, bool raw, uint32_t xid, const uint8_t* mac,
                              DhcpAnswer* answer, bool checksum_pending = false);

// The option search over the 308-byte options area of a message: the first
// option with that code, when it is at least min_length long and fits the area;
// null otherwise (its length in *length). overload, when not null, is set when
// the walk met option 52.
const uint8_t* dhcp_find_option(const uint8_t* message, uint8_t code, size_t min_length, size_t* length,
                                bool* overload = nullptr);

// Fills config from an acknowledgement as the client takes it: the fields of
// the options present (texts only when printable and without blanks, of any
// length up to the option's 255 bytes) and siaddr as the TFTP server when
// option 66 is missing.
// The address and server fields are left to the caller.
void dhcp_read_options(const uint8_t* message, uint32_t siaddr, DHCP_Config* config);

// Lease, T1 and T2 of an acknowledgement in seconds (0xFFFFFFFF: infinite),
// with the defaults of half and seven eighths of the lease when T1 and T2 are
// missing or out of order. A short lease is taken as given; a lease of 0 counts
// as 60 s.
struct DhcpLeaseTimes {
    uint32_t lease;
    uint32_t t1;
    uint32_t t2;
};
DhcpLeaseTimes dhcp_lease_times(const uint8_t* message);

// Internet checksum (ones' complement of the ones'-complement sum of the
// big-endian 16-bit words; an odd last byte padded with zero).
uint16_t dhcp_checksum(const uint8_t* data, size_t length);

class DHCP_Client_Daemon final : public ESL_Thread {
public:
    enum State : int32_t { INIT_REBOOT, INIT, SELECTING, BOUND, RENEWING, REBINDING, STOPPED, ERROR };
    static const char* state_name(int32_t state);

    // The one instance; asserts that it exists.
    static DHCP_Client_Daemon* instance();
    // The instance or null, for owners that end it.
    static DHCP_Client_Daemon* running() { return instance_; }

    // Starts the client at once. `initial` (may be null) gives the host name
    // (bit VALID_HOST_NAME); vendor_class is sent in option 60; iface is the
    // interface of the link-level socket, renew_iface (null: iface) the one the
    // renewal's UDP socket is tied to. Asserts that no other instance exists.
    DHCP_Client_Daemon(const DHCP_Config* initial, DHCP_StatusCallback callback, void* callback_arg,
                       const char* vendor_class, const char* iface, const char* renew_iface);
    // Stops the thread (a client in any state ends within a moment, reporting
    // DHCP_STOPPED), closes the socket and clears the instance.
    ~DHCP_Client_Daemon() override;

    // Copies the lease held into out; with wait, first waits until the client is
    // bound or has ended (at most DHCP_GET_CONFIG_WAIT_MS). False without a lease.
    bool get_config(DHCP_Config* out, bool wait);
    int32_t state();

    void wakeup() override;

protected:
    void execute() override;

private:
    void change_state(int32_t next);
    void call_back(int status);
    void sh_init();
    void sh_selecting();
    void sh_bound();
    void request_lease();
    void apply_ack(const DhcpAnswer& ack);
    void init_socket(bool raw, bool reuse);
    void close_socket();
    void build(uint8_t* message, uint8_t type, uint32_t ciaddr, bool selecting);
    void send_raw(const uint8_t* message);
    void send_udp(const uint8_t* message, uint32_t to);
    // Waits for input until the uptime reaches deadline; false on time-out or stop.
    bool wait_input(uint32_t deadline);
    // Sleeps until the uptime reaches `until` (0xFFFFFFFF: until a stop) and a
    // new exchange may start; false when a stop ended the sleep.
    bool sleep_until(uint32_t until);
    // Reads one datagram and checks it; false when nothing acceptable came.
    bool receive(DhcpAnswer* answer);
    void new_xid();
    // An answer to a REQUEST: an ACK for the address applies the lease, a NAK
    // starts over; true when either ended the exchange.
    bool take_answer(const DhcpAnswer& answer);

    ESL_Debug_Group* group_;
    // cond_'s recursive mutex guards the state and the lease; `changed_` is its
    // condition, so that a reader's wait can be bounded.
    struct CondLock {
        ESL_Condition& c;
        void lock() { c.acquire(); }
        void unlock() { c.release(); }
    };
    ESL_Condition cond_;
    std::condition_variable_any changed_;
    int32_t state_ = INIT_REBOOT;
    int waiters_ = 0; // callers inside get_config; the destructor waits for them
    uint32_t start_time_;
    uint32_t secs_ = 0;
    int sock_ = -1;
    bool sock_raw_ = true;
    int wake_fd_ = -1; // eventfd: a stop breaks every wait
    uint8_t mac_[6] = {0};
    int ifindex_ = -1;
    uint32_t xid_ = 0;
    DHCP_StatusCallback callback_;
    void* callback_arg_;
    uint32_t server_id_ = 0;
    uint32_t offered_ip_ = 0;
    DHCP_Config config_;
    uint32_t lease_end_ = 0xFFFFFFFFu;
    uint32_t t1_ = 0xFFFFFFFFu;
    uint32_t t2_ = 0xFFFFFFFFu;
    // Uptime in milliseconds before which no new exchange starts: a second after
    // the last message sent, whatever lease, T1 or refusal the server gives.
    uint64_t next_exchange_ms_ = 0;
    char iface_[64] = {0};
    ESL_String vendor_class_;
    ESL_String host_name_;

    static DHCP_Client_Daemon* instance_;
};

enum { DHCP_GET_CONFIG_WAIT_MS = 30000 };

// Seeds the process random generator from "/dev/urandom" (the time when it
// cannot be read) and starts the one client in storage reserved for it;
// exceptions of the construction pass on.
DHCP_Client_Daemon* dhcp_start_daemon(const DHCP_Config* initial, DHCP_StatusCallback callback, void* callback_arg,
                                      const char* vendor_class, const char* iface, const char* renew_iface);
// DHCP_Client_Daemon::instance()->get_config(out, wait).
bool dhcp_get_config(DHCP_Config* out, bool wait);
// Ends the client started by dhcp_start_daemon, when there is one (the same
// runs at the object manager's exit).
void dhcp_stop_daemon();

// The seconds the system has been up.
uint32_t dhcp_uptime();
