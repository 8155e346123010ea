// The test terminal's audio commands (records of the test terminal's table,
// diag/test_commands.h): the analog path and its volume, echo cancelling, the
// canceller's calibration, hand-made port connections and their listing, the
// capture log, the codec thresholds, and the audio device thread's test blocks
// and received-test-tone check. Answers for the test manager go on unit-test
// channel 44.
#pragma once

#include "core/shell.h"

// "codec {? | path}": selects an analog path, or with ? reports the headset and
// the current path ("HEADSET:on|off", "CODEC:<name>").
void cmd_codec(int argc, char** argv, const Shell_Cmnd_Context* cmd);
// "codvol path volume".
void cmd_codvol(int argc, char** argv, const Shell_Cmnd_Context* cmd);
// "aec {speaker | headset | handset} {on | off}" (either word in any case).
void cmd_aec(int argc, char** argv, const Shell_Cmnd_Context* cmd);
// "acal": the echo canceller's calibration (once per run).
void cmd_acal(int argc, char** argv, const Shell_Cmnd_Context* cmd);
// "adcon src id dst id" with the ports codec, mixer, rtp and (as source) tone.
void cmd_adcon(int argc, char** argv, const Shell_Cmnd_Context* cmd);
// "adprint [CheckIdle]": the connections, or "AUDIO:Idle|Active" to the link.
void cmd_adprint(int argc, char** argv, const Shell_Cmnd_Context* cmd);
// "alog {clear | on | off}": the audio capture log.
void cmd_alog(int argc, char** argv, const Shell_Cmnd_Context* cmd);
// "cm_trs entry [level]": sets and shows an analog path's level threshold.
void cmd_cm_trs(int argc, char** argv, const Shell_Cmnd_Context* cmd);

// "msend id [n]": marker block id after n - 1 tone blocks (n 0 when absent).
void cmd_msend(int argc, char** argv, const Shell_Cmnd_Context* cmd);
// "stone id [ms]": test tone id for ms rounded up to 20 ms frames (10 frames
// when absent).
void cmd_stone(int argc, char** argv, const Shell_Cmnd_Context* cmd);
// "ut_tone {on | off | debug} [threshold] [chan]": the received-test-tone check;
// a threshold of 0 or less is a level in dB relative to 104000.
void cmd_ut_tone(int argc, char** argv, const Shell_Cmnd_Context* cmd);
