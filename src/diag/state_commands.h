// The test terminal's commands on the phone's stored state (the handlers are
// rows of tterm_cmd_table, diag/test_commands.h):
//
// "flash_write N" renders and stores both settings texts N times on the
// terminal's thread; "clear_sets" turns forwarding, do not disturb and the redial
// key's special state off (telling call control through button events) and
// empties the address book (slots 1 to 99) and both call logs; "ds [v]" shows or
// sets DEBUG_SOCKETS. Every change goes through the sections' write guards, so
// the store's save threads save it like a change from the menus.
#pragma once

#include "core/shell.h"

void cmd_flash_write(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_clear_sets(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_ds(int argc, char** argv, const Shell_Cmnd_Context* cmd);
