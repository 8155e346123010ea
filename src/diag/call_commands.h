// The test terminal's call-control commands: whether call control is idle
// ("s_check_idle"), forcing it idle ("s_force_idle"), the hook, session and
// controller prints, a line's payload type and encryption state, the encryption
// mode, and RTP started and stopped on the lines without SIP ("start_rtp",
// "stop_rtp"). Records of the test terminal's table (diag/test_commands.h).
//
// Only lines 1 and 2 have sessions; every other line number reads as having
// none, never as an index into the controller's table. The sessions belong to
// "SIP_dispatch": the terminal's thread reads only what a session offers to
// other threads (the payload type, the encryption state), and "start_rtp" and
// "stop_rtp" change the sessions there, waiting for it.
#pragma once

#include "core/shell.h"

// "Idle" or "Active": idle when no session manager runs; else busy call control,
// a busy line or hook, or an audio port with a source is "Active".
const char* sip_idle_state();

void cmd_s_check_idle(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_s_force_idle(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_s_hook_print(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_s_sess_print(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_s_sctrl_print(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_get_payload(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_estate(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_emode(int argc, char** argv, const Shell_Cmnd_Context* cmd);
// Line words 3 and 4 are taken by the syntax but have no session: skipped.
void cmd_start_rtp(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_stop_rtp(int argc, char** argv, const Shell_Cmnd_Context* cmd);
