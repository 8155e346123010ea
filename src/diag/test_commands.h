// The test terminal's commands that end or restart the program: "quit" and
// "reboot". The start-up registers the table with the shell of the test
// terminal (Shell::add_command_table).
#pragma once

#include "core/shell.h"

// The table, ending with a record whose name is null.
extern const Shell_Cmnd tterm_cmd_table[];
