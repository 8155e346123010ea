// The test terminal's key emulation: "key" presses keys by name, "dig" the keys
// named by the characters of one word, "char_inp" enters one character the way a
// user types it (multi-tap letters, the function key for digits, the pound key
// for capitals, the symbol list behind the star key). Presses go into the keypad
// driver's queue (TKBD::Push), so the phone cannot tell them from real ones.
#pragma once

#include "core/shell.h"

// The hardware key code of a key name (case-sensitive, whole), -1 for none.
int key_code(const char* name);

// Queues the key's code and waits 20 ms; with an unknown name prints
// "Invalid key symbol: "<name>"" and returns false. A full queue still counts
// as pressed (the driver reports the overflow).
bool press_key_name(const char* name);
bool press_key_char(char c);

// Every wait of these commands; tests replace it. Null restores the real sleep.
// Returns the one before.
using CommandSleep = void (*)(unsigned ms);
CommandSleep set_command_sleep(CommandSleep sleep);
void command_sleep(unsigned ms);

void cmd_key(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_dig(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_char_inp(int argc, char** argv, const Shell_Cmnd_Context* cmd);
