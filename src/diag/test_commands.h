// The test terminal's commands: "quit" and "reboot", which end or restart the
// program, and the settings commands "cfg", "get_cfg", "begin_set", "end_set"
// and "set_cfg" (diag/config_commands.h), and the audio test commands "msend",
// "ut_tone" and "stone" (diag/audio_test_commands.h). The start-up registers the table with
// the shell of the test terminal (Shell::add_command_table).
#pragma once

#include "core/shell.h"

// The table, ending with a record whose name is null.
extern const Shell_Cmnd tterm_cmd_table[];
