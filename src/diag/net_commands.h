// The test terminal's network commands: a DNS SRV look-up printed server by
// server ("dns"), a DHCP status fed into the phone as if its DHCP client had
// reported it ("dhcp_cb"), the file names of one extension linked from a web
// page ("http_list") and a ring sound downloaded and installed ("http_tone").
// Records of the test terminal's table (diag/test_commands.h).
#pragma once

#include "core/shell.h"
#include "net/dns_srv.h"

#include <cstdint>

// Receiver of a look-up that prints each server as "host:port" on the active
// terminal.
class dns_printer : public insrv_customer {
public:
    void add_server(const char* host, uint16_t port) override;
};

// The status code of a DHCP status word ("BUSY" 0, "READY" 1, "UNAVAIL" 2,
// "ERROR" 4; case ignored), or -1 for any other word.
int dhcp_status_code(const char* word);

void cmd_dns(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_dhcp_cb(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_http_list(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_http_tone(int argc, char** argv, const Shell_Cmnd_Context* cmd);
