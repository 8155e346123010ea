// The test terminal's one command table, tterm_cmd_table, which the start-up
// registers with the shell of the test terminal (Shell::add_command_table) and
// through which the unit-test manager's command lines run. Its rows stand in
// the order "?" lists them; the bodies of the settings commands are in
// diag/config_commands.h, the audio test commands in diag/audio_test_commands.h,
// the RTP statistics commands in diag/rtp_commands.h, the call-control
// commands in diag/call_commands.h, the network commands in diag/net_commands.h.
//
// Every command decides by its word count (the command name included) and
// prints its help line " %-20s%s\n" for a count it does not take; answers meant
// for the test manager go out on the unit-test log only while the link is up.
#pragma once

#include "core/shell.h"

// The table, ending with a record whose name is null.
extern const Shell_Cmnd tterm_cmd_table[];

// The number a word starts with, read as atoi reads it (leading blanks and a
// sign allowed, 0 when it starts with none), with an overflow cut to the int
// range.
int command_number(const char* word);
