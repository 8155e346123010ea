// The debug shell's "dg" command: shows the debug manager's state and every debug
// group's configuration, switches groups and the debug output on and off, sets
// maximum levels and prefix formats, chooses the time base of millisecond stamps,
// writes the configuration back to the debug ini file and re-reads it.
//
// It works only through the debug manager, so groups that exist and pending
// configurations of groups not created yet are treated alike. Sub-command, level,
// tag and time words compare without regard to case, group names exactly. All
// output goes to the active terminal.
#pragma once

class Shell;
struct Shell_Cmnd;
struct Shell_Cmnd_Context;

// Registers the "dg" table with the shell (the shell's constructor calls it).
void dg_add_commands(Shell* shell);

// The command's handler and its long help.
void dg_command(int argc, char** argv, const Shell_Cmnd_Context* ctx);
void dg_help(const Shell_Cmnd* cmd);

// Called with a group's name after every configuration change the command makes.
typedef void (*Dg_Change_Hook)(const char* name);
// Installs the hook (null: none) and returns it.
Dg_Change_Hook dg_set_change_hook(Dg_Change_Hook hook);

// Enables the named group at that maximum level; a name without configuration
// gets a pending one (enabled, that level, format 35). Calls the change hook.
bool dg_enable_group(const char* name, int level);
// Deletes the default debug ini file (the program's path + ".ini"); true when it
// was deleted.
bool dg_remove_ini();
