#include "diag/test_commands.h"

#include "core/quit_request.h"
#include "core/terminal.h"
#include "diag/audio_test_commands.h"
#include "diag/call_commands.h"
#include "diag/config_commands.h"
#include "diag/diag_phone.h"
#include "diag/display_commands.h"
#include "diag/key_commands.h"
#include "diag/net_commands.h"
#include "diag/rtp_commands.h"
#include "diag/state_commands.h"
#include "diag/system_commands.h"
#include "diag/unit_test_link.h"
#include "ui/remote_terminal.h"

#include <climits>
#include <cstdlib>
#include <string>

namespace {

// The unit-test manager's channel of query answers.
constexpr unsigned kAnswerChannel = 44;

void cmd_quit(int argc, char**, const Shell_Cmnd_Context* cmd) {
    if (argc != 1) {
        Shell_Cmnd::print_help(cmd);
        return;
    }
    OnQuitSignal(0);
}

void cmd_reboot(int argc, char**, const Shell_Cmnd_Context* cmd) {
    if (argc != 1) {
        Shell_Cmnd::print_help(cmd);
        return;
    }
    Reboot();
}

void cmd_sysreboot(int, char**, const Shell_Cmnd_Context*) {
    if (QD::DiagPhoneProvider* phone = QD::GetDiagPhoneProvider())
        phone->RebootSystem();
}

void cmd_cfg(int, char**, const Shell_Cmnd_Context*) {
    TTerminal::active()->printf("%s\n", config_stored_text_masked().c_str());
}

// Answers the unit-test manager only; nothing while the link is down.
void cmd_get_cfg(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    if (argc != 3) {
        Shell_Cmnd::print_help(cmd);
        return;
    }
    if (ut_is_connected())
        UTLog(kAnswerChannel, "CFG=%s", config_get_cfg(argv[1], argv[2]).c_str());
}

void cmd_set_cfg(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    if (argc != 4) {
        Shell_Cmnd::print_help(cmd);
        return;
    }
    if (!config_set_cfg(argv[1], argv[2], argv[3]))
        TTerminal::active()->printf("CFG:[%s] %s -- Unknown key\n", argv[1], argv[2]);
}

void cmd_begin_set(int, char**, const Shell_Cmnd_Context*) { config_begin_set(); }

void cmd_end_set(int, char**, const Shell_Cmnd_Context*) { config_end_set(); }

// The last lines of the log that the remote terminal keeps: n = the first word as
// a number (a word that is not one reads as 0, a negative count gives nothing),
// 500 without a word; further words are ignored.
void cmd_tail(int argc, char** argv, const Shell_Cmnd_Context*) {
    int count = QD::RTerminal::HISTORY_LINES;
    if (argc >= 2) {
        const long n = std::strtol(argv[1], nullptr, 10);
        count = n < INT_MIN ? INT_MIN : n > INT_MAX ? INT_MAX : static_cast<int>(n);
    }
    TTerminal::active()->printf("%s", QD::RTerminal::instance()->tail(count).c_str());
}

void cmd_ut_off(int, char**, const Shell_Cmnd_Context*) { UTDisconnect(); }

void cmd_ut_rtpstat(int, char**, const Shell_Cmnd_Context*) {}

void cmd_ut_print(int argc, char** argv, const Shell_Cmnd_Context*) {
    // One write for the whole line, so that a log line of another thread never
    // lands inside it.
    std::string line;
    for (int i = 1; i < argc; ++i) {
        line += argv[i];
        line += ' ';
    }
    line += '\n';
    TTerminal::active()->printf("%s", line.c_str());
}

} // namespace

int command_number(const char* word) {
    const long value = std::strtol(word, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return int(value);
}

const Shell_Cmnd tterm_cmd_table[] = {
    {"alog", cmd_alog, "Audio log control. [clear | off | on] [ch] (Note: at phone start it is clean and on", nullptr},
    {"acal", cmd_acal, "AEC Calibration - do it only once!!!!", nullptr},
    {"adcon", cmd_adcon, "Connect audiostreams Src[codec,mixer,rtp,tone],Id,Dst[codec,mixer,rtp,tone],Id", nullptr},
    {"adprint", cmd_adprint, "Print current connections", nullptr},
    {"aec", cmd_aec, "Switch AEC on/off. Syntax: aec <speaker | headset | handset> <on | off", nullptr},
    {"begin_set", cmd_begin_set, "Begin setting parameters", nullptr},
    {"char_inp", cmd_char_inp, "Emulating arbitrary character input: <char_inp S>", nullptr},
    {"clear_sets", cmd_clear_sets, "Clear persistent info (addr.book, DND etc.", nullptr},
    {"cm_trs", cmd_cm_trs, "Set audio treshold: <cm_trs codec [treshold]>", nullptr},
    {"codec", cmd_codec, "Select Codec [0: Handset  1: Headset, 2 -Speaker]", nullptr},
    {"codvol", cmd_codvol, "Set Codec Volume Codec:[0: Handset  1: Headset, 2 -Speaker], Volume [0-9]", nullptr},
    {"cpos", cmd_cpos, "Set cursor position x[0-19],y[0-2]", nullptr},
    {"cset", cmd_cset, "Set cursor mode 1/0 (On/Off)", nullptr},
    {"cfg", cmd_cfg, "Print current config", nullptr},
    {"dhcp_cb", cmd_dhcp_cb, "DHCP callback (BUSY | READY | ERROR)", nullptr},
    {"dig", cmd_dig, "Emulating digit keypress <dig 1234...>", nullptr},
    {"dns", cmd_dns, "dns service proto [domain]", nullptr},
    {"ds", cmd_ds, "Turn on/off debug sockets. ds [1/0]", nullptr},
    {"emode", cmd_emode, "Set encryption mode: 0-norm on, 1-norm off, 2-always on, 3-never on", nullptr},
    {"end_set", cmd_end_set, "End setting parameters", nullptr},
    {"estate", cmd_estate, "Get encryption state of line. Usage enc [line - 1..4]", nullptr},
    {"flash_write", cmd_flash_write, "Writes to flash N times", nullptr},
    {"get_cfg", cmd_get_cfg, "Get_parameter sect key", nullptr},
    {"get_payload", cmd_get_payload, "get_payload lnum: Get current rtp payload for line lnum", nullptr},
    {"http_list", cmd_http_list, "Gets file list from http page. Usage: http_list url ext", nullptr},
    {"http_tone", cmd_http_tone, "Sets int_cust_ring from given URL. Usage: http_tone url", nullptr},
    {"key", cmd_key, "Emulating keypress <key [key ...]>", nullptr},
    {"lcd", cmd_lcd, "cmd <hexval>", nullptr},
    {"lcdctrt", cmd_lcdctrt, "Set LCD Contrast Value: [0-255]", nullptr},
    {"led", cmd_led, "Set Led color <Led[0-11],Color[OOOO]", nullptr},
    {"mem", cmd_mem, "Print memory allocation status", nullptr},
    {"msend", cmd_msend, "Send marker block [msend id [n]]", nullptr},
    {"power", cmd_power, "Displays current power adapters.", nullptr},
    {"quit", cmd_quit, "quit", nullptr},
    {"pit_print", cmd_pit_print, "Print profiling info", nullptr},
    {"pit_start", cmd_pit_start, "Start profiling", nullptr},
    {"pit_stop", cmd_pit_stop, "Stop profiling", nullptr},
    {"reboot", cmd_reboot, "Rebooting the application", nullptr},
    {"rtp_current", cmd_rtp_current, "Print active RTP sessions", nullptr},
    {"rtp_history", cmd_rtp_history, "Print recent RTP sessions. Use option 'clear' to clear history.", nullptr},
    {"s_check_idle", cmd_s_check_idle, "Prints if SIP is idle.", nullptr},
    {"s_force_idle", cmd_s_force_idle, "Ensures all calls dropped; SIP idle.", nullptr},
    {"s_hook_print", cmd_s_hook_print, "Prints media & hook controller information.", nullptr},
    {"s_sctrl_print", cmd_s_sctrl_print, "Prints sip session controller information.", nullptr},
    {"s_sess_print", cmd_s_sess_print, "Prints sip session information.", nullptr},
    {"scr_lock", cmd_scr_lock, "Lock screen for n ms (0 - unlock)", nullptr},
    {"screen", cmd_screen, "Display current screen", nullptr},
    {"set_cfg", cmd_set_cfg, "Set_parameter sect key value", nullptr},
    {"start_rtp", cmd_start_rtp, "type start_rtp for help.", nullptr},
    {"stop_rtp", cmd_stop_rtp, "Stops any existing rtp traffic and disconnects all channels.", nullptr},
    {"sysreboot", cmd_sysreboot, "Reboots Linux.", nullptr},
    {"tail", cmd_tail,
     "tail [n] - Print n last lines from remote terminal log (see -rt option). Default is 500 lines.", nullptr},
    {"test", cmd_test, "test     - this is test", nullptr},
    {"text", cmd_text, "text to LCD - <x[0-13] y[0-1],text", nullptr},
    {"tscreen", cmd_tscreen, "Send screen data to the UTC <tscreen r c nc [times [delay]]>", nullptr},
    {"top", cmd_top, "CPU utilization", nullptr},
    {"ut_off", cmd_ut_off, "ut_off", nullptr},
    {"ut_rtpstat", cmd_ut_rtpstat, "ut_rtpstat", nullptr},
    {"ut_tone", cmd_ut_tone, "ut_tone {on | off | debug} [threshold] [chan]", nullptr},
    {"stone", cmd_stone, "Send tone [stone id [n]]", nullptr},
    {"ut_print", cmd_ut_print, "ut_print text", nullptr},
    {"version", cmd_version, "Get phone's name and s/w version", nullptr},
    {"bt", cmd_bt, "Print current stack back trace for all threads", nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
