// The phone's side of the remote unit-test link, as the rest of the program
// sees it.
//
// ut_start reads the link's options once the command line is saved: "-t" turns
// unit-test mode on, "-srpc_trace" sets the trace level (2 when absent), "-tip"
// and "-tport" name the test manager (port 0 means 49003), and "-tftp", "-hif"
// and "-hip" are stored in the home-address overrides (core/program_options.h).
// ut_connect, in unit-test mode, opens the link through the installed transport;
// UTLog then sends numbered log lines on the channels the manager enabled
// (56 and 57 are on from the start).
//
// The wire protocol lives behind UtTransport: the RPC client installs its
// implementation with ut_set_transport before ut_connect. Without one the link
// stays down and every caller sees ut_is_connected() false.
#pragma once

#include <cstdint>

class UtTransport {
public:
    virtual ~UtTransport();
    // Connects to the manager and registers. -1: failed; 0: connected; 1:
    // connected, and the manager asks the phone to restart.
    virtual int connect(uint32_t manager_address, uint16_t manager_port) = 0;
    // Sends one log line on a channel; false when the send failed.
    virtual bool send_log(unsigned channel, const char* text) = 0;
    // Closes the connection.
    virtual void close() = 0;
};

// Installs the transport (not owned; null removes it); returns the one before.
UtTransport* ut_set_transport(UtTransport* transport);

// The test manager's default TCP port.
constexpr uint16_t kUtManagerPort = 49003;
// Number of log channels (0 to 82).
constexpr unsigned kUtChannels = 83;

void ut_start();
// In unit-test mode: connects through the transport. True when the manager asks
// for a restart.
bool ut_connect();
// Closes the link.
void ut_stop();
// True while connected to the test manager.
bool ut_is_connected();

// When the link is connected and the channel is enabled: formats the text (at
// most 1023 characters are kept) and sends it; a failed send takes the link down.
void UTLog(unsigned channel, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Switches a channel on or off (the manager's channel control); others ignored.
void ut_enable_channel(unsigned channel, bool on);
bool ut_channel_enabled(unsigned channel);

// What ut_start read.
int ut_trace_level();
uint32_t ut_manager_address(); // host order, 0 when none was given
uint16_t ut_manager_port();    // kUtManagerPort unless "-tport" gave another
