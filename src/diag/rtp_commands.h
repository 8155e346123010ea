// The test terminal's RTP statistics commands: "rtp_current" prints the record of
// each line's call in progress, "rtp_history" the records of the last calls, or
// with "clear" empties that history (records of the test terminal's table,
// diag/test_commands.h).
#pragma once

#include "core/shell.h"
#include "rtp/rtp_info.h"

#include <cstdint>
#include <string>

// "rtp_current": every current record.
void cmd_rtp_current(int argc, char** argv, const Shell_Cmnd_Context* cmd);
// "rtp_history [clear]": the history, or "done" after clearing it; any other
// word prints the history.
void cmd_rtp_history(int argc, char** argv, const Shell_Cmnd_Context* cmd);

// The lines of one record as the commands print them; local_address is the
// phone's own IPv4 address in host order.
std::string format_rtp_record(const RtpInfo& record, uint32_t local_address);
