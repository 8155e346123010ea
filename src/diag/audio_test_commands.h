// The test terminal's commands that drive the audio device thread's test blocks
// and its received-test-tone check: "msend", "stone" and "ut_tone" (records of
// the test terminal's table, diag/test_commands.h).
#pragma once

#include "core/shell.h"

// "msend id [n]": marker block id after n - 1 tone blocks (n 0 when absent).
void cmd_msend(int argc, char** argv, const Shell_Cmnd_Context* cmd);
// "stone id [ms]": test tone id for ms rounded up to 20 ms frames (10 frames
// when absent).
void cmd_stone(int argc, char** argv, const Shell_Cmnd_Context* cmd);
// "ut_tone {on | off | debug} [threshold] [chan]": the received-test-tone check;
// a threshold of 0 or less is a level in dB relative to 104000.
void cmd_ut_tone(int argc, char** argv, const Shell_Cmnd_Context* cmd);
