#include "diag/test_commands.h"

#include "core/quit_request.h"

namespace {

void cmd_quit(int, char**, const Shell_Cmnd_Context*) { OnQuitSignal(0); }

void cmd_reboot(int, char**, const Shell_Cmnd_Context*) { Reboot(); }

} // namespace

const Shell_Cmnd tterm_cmd_table[] = {
    {"quit", cmd_quit, "quit", nullptr},
    {"reboot", cmd_reboot, "Rebooting the application", nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
