// A small program for the console terminal test: the UI manager on the console
// (curses with "xterm" on standard input and output) showing one window that
// prints the name of the last key function. Runs until SIGTERM or SIGINT.
#include "core/qd_button.h"
#include "core/qd_key_event.h"
#include "esl/esl_object_manager.h"
#include "ui/screen.h"
#include "ui/terminal.h"
#include "ui/ui_manager.h"
#include "ui/window.h"
#include "quiet_call_ops.h"

#include <csignal>
#include <pthread.h>

namespace {


class LastKeyWindow : public QD::Window {
public:
    explicit LastKeyWindow(QD::Screen* screen) : QD::Window(screen, 0, 0, 14, 2) {}
    bool handleEvent(QDEvent* event) override {
        auto* key = dynamic_cast<QD::KeyEvent*>(event);
        if (!key)
            return false;
        erase();
        printf(0, 0, "%.14s", ButtonName(key->GetFunction()));
        printf(0, 1, "key %d", key->GetTKey());
        refresh(false);
        return true;
    }
};

} // namespace

int main() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    ESL_Object_Manager::initialize();
    {
        QD::StdTerminal terminal("xterm");
        QD::UIManagerImpl ui;
        uitest::QuietCallOps ops;
        ui.SetCallOps(&ops);
        ui.Initialize(&terminal);
        auto* window = new LastKeyWindow(ui.GetScreen());
        window->printf(0, 0, "ready");
        window->show();
        int signal = 0;
        sigwait(&stop, &signal);
        ui.Shutdown();
        terminal.shutdown();
    }
    ESL_Object_Manager::finalize();
    return 0;
}
