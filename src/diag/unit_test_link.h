// The phone's side of the remote unit-test link, as the rest of the program
// sees it.
//
// UTInit runs once at start, before the configuration store: "-t" turns
// unit-test mode on, "-srpc_trace" sets the RPC trace level (2 when absent), and
// UTParseOptions reads "-tftp", "-hif", "-hip" (the home-address overrides,
// core/program_options.h), "-tip" and "-tport" (the test manager; port 0 means
// 49003). UTStart, in the start-up's system-time step, takes the mode again
// from "-t" or the "UTM" setting; in unit-test mode it connects to a manager
// named by "-tip" and, on instance 0, opens the discovery endpoint on which
// managers find the phone. UTConnect retries once a second until connected,
// aborted by UTDisconnect, or the phone stops. Once connected, UTLog sends
// numbered log lines on the channels the manager enabled (56 and 57 are on from
// the start).
//
// The wire protocol lives behind UtTransport: the program installs the RPC
// client (diag/srpc_ut_transport.h) with ut_set_transport before UTStart.
// Without one the link stays down and every caller sees ut_is_connected() false.
#pragma once

#include <cstdint>
#include <string>

class UtTransport {
public:
    virtual ~UtTransport();

    struct Registration {
        uint16_t instance = 0;  // the test instance number
        std::string device_id;  // at most 256 characters go out
    };
    struct Connected {
        uint32_t local_address = 0; // host order
        uint16_t local_port = 0;
    };
    // One attempt: makes a new client endpoint, connects to the manager and
    // registers. False with the failure's text in *error.
    virtual bool connect(uint32_t manager_address, uint16_t manager_port, const Registration& registration,
                         Connected* connected, std::string* error) = 0;
    // Sends one log line on a channel; false with the failure's text when the
    // send failed.
    virtual bool send_log(unsigned channel, const char* text, std::string* error) = 0;
    // Tells the manager that the phone leaves and gives back the connection; the
    // client endpoint stays until the next connect.
    virtual void close() = 0;
    // Deletes the client endpoint, if any.
    virtual void drop() {}
    // Opens the discovery endpoint (UDP 9997); throws on failure.
    virtual void start_discovery() {}
};

// Installs the transport (not owned; null removes it); returns the one before.
UtTransport* ut_set_transport(UtTransport* transport);

// The test manager's default TCP port.
constexpr uint16_t kUtManagerPort = 49003;
// Number of log channels (0 to 82).
constexpr unsigned kUtChannels = 83;

// The start of the process: mode, trace level, options and channel tables.
void UTInit();
void UTParseOptions();
// In the start-up: true only when the phone must restart ("Reboot requested":
// no local address was found at program start).
bool UTStart();
// Connects and registers with the manager, retrying once a second.
void UTConnect();
// Ends the link (and a connection attempt in progress).
void UTDisconnect();
// True while connected to the test manager.
bool ut_is_connected();

// When the link is connected and the channel is enabled: formats the text (at
// most 1023 characters are kept) and sends it; a failed send takes the link down.
void UTLog(unsigned channel, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The manager's channel control: operation 1 save the table, 2 restore it, 3
// save and disable 1-82, 4 save and enable 1-82, 5 disable 1-82, 6 enable 1-82;
// then action 1 disables, 2 enables each listed channel (0 and 83 and above
// skipped).
void ut_log_control(unsigned operation, unsigned action, const uint16_t* channels, unsigned count);
// Switches one channel on or off; others ignored.
void ut_enable_channel(unsigned channel, bool on);
bool ut_channel_enabled(unsigned channel);

// Runs a command line of the manager on the active terminal's shell; only the
// test terminal's commands are found for it. False when no terminal is active.
bool RunTerminalCommand(const char* line);

// What the options and the manager set.
int ut_trace_level();
uint32_t ut_manager_address(); // host order, 0 when none was given
uint16_t ut_manager_port();    // 0 means kUtManagerPort
uint32_t ut_home_address();    // host order
uint16_t ut_test_instance();
// The manager's "Uqconnect" and "Uqconn": the next connection attempt goes there.
void ut_set_manager(uint32_t address, uint16_t port);
// The manager's "Uqinst".
void ut_set_test_instance(uint16_t instance);
// The current "DEVICE_ID" differs from the one sent at the last registration.
bool DeviceIdChanged();
// The "DEVICE_ID" setting.
std::string ut_device_id();
