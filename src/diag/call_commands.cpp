#include "diag/call_commands.h"

#include "audio/audio_manager.h"
#include "config/config_guards.h"
#include "control/media_hook_controller.h"
#include "control/session_controller.h"
#include "control/session_manager.h"
#include "core/qd_monitor.h"
#include "core/terminal.h"
#include "core/ut_log.h"
#include "diag/test_commands.h"
#include "session/session.h"

#include <cstring>
#include <functional>
#include <strings.h>

namespace {

// The unit-test manager's channel of query answers.
constexpr unsigned kAnswerChannel = 44;
// Lines with a session.
constexpr int kFirstLine = 1;
constexpr int kLastLine = 2;

// The session manager while it runs (never created here).
QDSessionManager* running_manager() {
    QDSessionManager* manager = QDSessionManager::Current();
    return manager && manager->IsActive() ? manager : nullptr;
}

QDSessionController* running_controller() {
    QDSessionManager* manager = running_manager();
    return manager ? manager->GetSessionController() : nullptr;
}

// The session of a line; null for lines other than 1 and 2 or without one.
QDSession* line_session(int line) {
    if (line < kFirstLine || line > kLastLine)
        return nullptr;
    QDSessionController* controller = running_controller();
    return controller ? controller->GetSession(static_cast<uint8_t>(line)) : nullptr;
}

// Runs the work on "SIP_dispatch", which owns the sessions and changes them
// while it handles the calls, and waits for it (the work may still run after
// the wait ends, so it shares nothing with the caller's stack). Without a running
// session manager there are no sessions: nothing runs.
void on_dispatch(std::function<void()> work) {
    QDSessionManager* manager = running_manager();
    if (manager && !manager->RunOnDispatchAndWait(std::move(work), QDSessionManager::kHandOverBoundMs))
        TTerminal::active()->printf("Not done: SIP_dispatch did not answer\n");
}

// "s_check_idle" and the end of "s_force_idle".
void report_idle(int argc, char** argv) {
    const char* state = sip_idle_state();
    if (argc > 1 && strcasecmp(argv[1], "CheckIdle") == 0) {
        if (QD::UtIsConnected())
            QD::UtLog(kAnswerChannel, "SIP:%s", state);
        return;
    }
    TTerminal::active()->printf("SIP is %s\n", state);
}

void print_start_rtp_usage() {
    TTerminal* terminal = TTerminal::active();
    terminal->printf("NOTE: Sending is not completely implemented. Remote IP address and port are required.\n");
    terminal->printf("This command starts RTP sessions without engaging SIP negotiations.\n");
    terminal->printf("Format: start_rtp [1<dir> [2<dir> [3<dir> [4<dir>]]]]\n");
    terminal->printf("Digit indicates session number; <dir> - direction.\n");
    terminal->printf("Can be 's' - for sending and 'r' - for receiving\n");
    terminal->printf("Example: to turn sessions 1 and 2in send/receive mode:\n");
    terminal->printf("start_rtp 1sr 2sr\n");
}

} // namespace

const char* sip_idle_state() {
    QDSessionManager* manager = running_manager();
    if (!manager)
        return "Idle";
    if (!manager->IsIdle())
        return "Active";
    if (!QDMediaHookController::instance()->IsIdle())
        return "Active";
    AudioManager* audio = AudioManager::instance();
    QD::MonitorLock lock(audio);
    return audio->CheckIdle() ? "Idle" : "Active";
}

void cmd_s_check_idle(int argc, char** argv, const Shell_Cmnd_Context*) { report_idle(argc, argv); }

void cmd_s_force_idle(int argc, char** argv, const Shell_Cmnd_Context*) {
    if (QDSessionManager* manager = running_manager()) {
        // The calls belong to "SIP_dispatch": they are dropped there.
        if (!manager->RunOnDispatchAndWait(
                [manager] {
                    if (QDSessionController* controller = manager->GetSessionController())
                        controller->DropAllCalls(true);
                },
                QDSessionManager::kHandOverBoundMs))
            TTerminal::active()->printf("Calls not dropped: SIP_dispatch did not take the request within %lu ms "
                                        "(it is cancelled)\n",
                                        QDSessionManager::kHandOverBoundMs);
        {
            sip_config_WA sip;
            sip->dnd_status = false;
            sip->mute_status = false;
            sip->fwd_condition = 0;
            sip->fwd_address = "";
            sip->redial_btn_normal = true;
            sip->redial_special_ext = "";
        }
        manager->BringSipUp();
    }
    report_idle(argc, argv);
}

void cmd_s_hook_print(int, char**, const Shell_Cmnd_Context*) { QDMediaHookController::instance()->Print(true); }

void cmd_s_sess_print(int, char**, const Shell_Cmnd_Context*) {
    if (QDSessionController* controller = running_controller())
        controller->PrintSessions(true);
}

void cmd_s_sctrl_print(int, char**, const Shell_Cmnd_Context*) {
    if (QDSessionController* controller = running_controller())
        controller->PrintState(true);
}

void cmd_get_payload(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    if (argc != 2) {
        Shell_Cmnd::print_help(cmd);
        return;
    }
    const int line = command_number(argv[1]);
    QDSession* session = line_session(line);
    const int payload = session ? session->GetPayloadType() : -1;
    if (QD::UtIsConnected())
        QD::UtLog(kAnswerChannel, "Payload=%d", payload);
    TTerminal::active()->printf("Line %d: payload type=%d\n", line, payload);
}

void cmd_estate(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    const int line = argc >= 2 ? command_number(argv[1]) : 0;
    if (line < kFirstLine || line > kLastLine) {
        Shell_Cmnd::print_help(cmd);
        return;
    }
    QDSession* session = line_session(line);
    char text[32];
    std::snprintf(text, sizeof text, "Encrypt:%d:%d", line, session && session->IsEncrypted() ? 1 : 0);
    if (QD::UtIsConnected())
        QD::UtLog(kAnswerChannel, "%s", text);
    TTerminal::active()->printf("%s\n", text);
}

void cmd_emode(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    if (argc < 2) {
        Shell_Cmnd::print_help(cmd);
        return;
    }
    sip_config_WA sip;
    sip->encryption_mode = command_number(argv[1]);
}

void cmd_start_rtp(int argc, char** argv, const Shell_Cmnd_Context*) {
    if (argc < 2 || argc > 4) {
        print_start_rtp_usage();
        return;
    }
    bool sending[kLastLine + 1] = {};
    bool receiving[kLastLine + 1] = {};
    int directions = 0;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (std::strlen(word) < 2 || word[0] < '1' || word[0] > '4') {
            TTerminal::active()->printf("type start_rtp for help.\n");
            return;
        }
        const int line = word[0] - '0';
        const char second = word[1];
        const char third = word[2];
        if (second == 's' || third == 's') {
            if (line <= kLastLine)
                sending[line] = true;
            ++directions;
        }
        if (second == 'r' || third == 'r') {
            if (line <= kLastLine)
                receiving[line] = true;
            ++directions;
        }
    }
    if (directions == 0) {
        TTerminal::active()->printf("type start_rtp for help.\n");
        return;
    }
    const bool mixed = directions >= 2;
    on_dispatch([sending, receiving, mixed] {
        for (int line = kFirstLine; line <= kLastLine; ++line) {
            QDSession* session = line_session(line);
            if (!session)
                continue;
            if (sending[line])
                session->StartTestSending(mixed);
            if (receiving[line])
                session->StartTestReceiving(mixed);
        }
    });
}

void cmd_stop_rtp(int, char**, const Shell_Cmnd_Context*) {
    on_dispatch([] {
        for (int line = kFirstLine; line <= kLastLine; ++line) {
            if (QDSession* session = line_session(line)) {
                session->StopTestSending();
                session->StopTestReceiving();
            }
        }
    });
}
