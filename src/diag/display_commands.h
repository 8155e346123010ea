// The test terminal's display, LED and screen commands: "text", "cpos", "cset",
// "lcd", "lcdctrt", "led", "screen", "scr_lock" and "tscreen", on the phone's
// display (lcd_driver) and LEDs (TLed).
//
// Positions are checked before they reach the drivers: "text" writes nothing
// past column 13 and refuses a line outside 0-1 or a negative column, "led"
// refuses an index outside 0-5 (both print their help line). "tscreen" sends
// only bytes of the 28-byte screen; a repetition runs the command again on a
// "GTimer" worker through the repetition object __do_tscreen_helper.
#pragma once

#include "core/qd_monitor.h"
#include "core/qd_string.h"
#include "core/shell.h"

void cmd_text(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_cpos(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_cset(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_lcd(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_lcdctrt(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_led(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_screen(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_scr_lock(int argc, char** argv, const Shell_Cmnd_Context* cmd);
void cmd_tscreen(int argc, char** argv, const Shell_Cmnd_Context* cmd);

// The pending "tscreen" repetition: its event on the global timer service and
// the command line it runs. Use it as ESL_Singleton<__do_tscreen_helper>.
class __do_tscreen_helper : public QD::Monitor {
public:
    __do_tscreen_helper();
    ~__do_tscreen_helper() override;

    // Runs the stored command on the active terminal's shell, when there is a
    // command, a terminal and a pending id.
    void execute();

    long timer_id = 0;
    QD::String command;
};
