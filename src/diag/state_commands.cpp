#include "diag/state_commands.h"

#include "config/config_guards.h"
#include "control/session_manager.h"
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/terminal.h"
#include "diag/test_commands.h"

namespace {

QDConfigManager* manager() { return ESL_Singleton<QDConfigManager>::instance(); }

// Tells call control that a feature was switched off from outside, as if its key
// had been pressed; the queue owns the event. Without call control (never in the
// running phone) there is nobody to tell, and no manager is created for it.
void post_button(int button) {
    if (QDSessionManager* sessions = QDSessionManager::Current())
        sessions->PostEvent(new ButtonEvent(button, -1));
}

} // namespace

void cmd_flash_write(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    const int times = argc == 2 ? command_number(argv[1]) : 0;
    if (times == 0) {
        Shell_Cmnd::print_help(cmd);
        return;
    }
    TTerminal* terminal = TTerminal::active();
    terminal->printf("Saving configuration %d times.\n", times);
    for (int i = 0; i < times; ++i) {
        // A failed write is reported by the store itself.
        manager()->WriteAll(0);
        manager()->WriteAll(1);
        terminal->printf(".");
    }
    terminal->printf("\nDone saving configuration.");
}

void cmd_clear_sets(int, char**, const Shell_Cmnd_Context*) {
    TTerminal* terminal = TTerminal::active();
    {
        sip_config_WA sip;
        if (sip->fwd_condition != 0) {
            terminal->printf("Turning off FWD\n");
            sip->fwd_condition = 0;
            sip->fwd_address = "";
            post_button(BN_FWD);
        }
        if (sip->dnd_status) {
            terminal->printf("Turning off DND\n");
            sip->dnd_status = false;
            post_button(BN_DND);
        }
        // The redial key treats an empty special extension like its normal state.
        if (!sip->redial_btn_normal) {
            terminal->printf("Turning off Redial special state\n");
            sip->redial_special_ext = "";
        }
    }
    terminal->printf("Clearing address book... ");
    {
        address_book_WA book;
        for (int i = 1; i < book->capacity(); ++i) {
            terminal->printf("%2d\b\b", i);
            number_entry& entry = book->entries[size_t(i)];
            entry.name = "";
            entry.SetNumber("");
        }
        terminal->printf("done\n");
    }
    terminal->printf("Clearing call logs: dialed... ");
    dialed_numbers_WA()->entries.clear();
    terminal->printf("received... ");
    recved_numbers_WA()->entries.clear();
    terminal->printf("done.\n");
}

void cmd_ds(int argc, char** argv, const Shell_Cmnd_Context*) {
    int shown;
    if (argc == 2) {
        shown = command_number(argv[1]);
        general_info_WA()->debug_sockets = shown != 0;
    } else {
        shown = general_info_RA()->debug_sockets ? 1 : 0;
    }
    TTerminal::active()->printf("debug sockets: %d\n", shown);
}
