#include "diag/display_commands.h"

#include "core/qd_timer.h"
#include "core/terminal.h"
#include "diag/test_commands.h"
#include "diag/unit_test_link.h"
#include "drivers/display.h"
#include "drivers/led.h"
#include "esl/esl_singleton.h"

#include <cstring>

namespace {

constexpr int kColumns = QD::Display::SCREEN_COL;
constexpr int kLines = QD::Display::SCREEN_LINE;
constexpr int kScreenBytes = kColumns * kLines;
constexpr int kLedCount = TLed::MAX_LED_INDEX;

// Unit-test channels of the answers.
constexpr unsigned kScreenChannel = 51;
constexpr unsigned kLedChannel = 52;

// On a timer worker running a repetition: the id it was due under (0 elsewhere).
thread_local long repeating_id = 0;

// The 28 characters shown, line 0 first (cells never written as blanks).
void screen_bytes(QD::Display* display, char out[kScreenBytes]) {
    for (int y = 0; y < kLines; ++y) {
        char row[kColumns + 1];
        display->RowText(y, row, sizeof row);
        std::memcpy(out + y * kColumns, row, kColumns);
    }
}

bool need(bool ok, const Shell_Cmnd_Context* cmd) {
    if (!ok)
        Shell_Cmnd::print_help(cmd);
    return ok;
}

} // namespace

void cmd_text(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    if (!need(argc >= 4, cmd))
        return;
    int x = command_number(argv[1]);
    const int y = command_number(argv[2]);
    if (!need(x >= 0 && y >= 0 && y < kLines, cmd) || lcd_driver == nullptr)
        return;
    auto put = [&x, y](char c) {
        // Nothing is written past the last column.
        if (x < kColumns) {
            lcd_driver->SetCursor(x, y);
            lcd_driver->PutChar(static_cast<uint8_t>(c));
        }
        ++x;
    };
    for (int i = 3; i < argc && x < kColumns; ++i) {
        if (i > 3)
            put(' ');
        for (const char* c = argv[i]; *c; ++c)
            put(*c);
    }
}

void cmd_cpos(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    if (need(argc >= 3, cmd) && lcd_driver != nullptr)
        lcd_driver->SetCursor(command_number(argv[1]), command_number(argv[2]));
}

void cmd_cset(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    if (need(argc >= 2, cmd) && lcd_driver != nullptr)
        lcd_driver->SetCursorMode(command_number(argv[1]));
}

void cmd_lcd(int, char**, const Shell_Cmnd_Context*) {}

void cmd_lcdctrt(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    if (need(argc >= 2, cmd) && lcd_driver != nullptr)
        lcd_driver->set_contrast(static_cast<int16_t>(command_number(argv[1]) & 0xFF));
}

void cmd_led(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    if (!need(argc >= 3, cmd))
        return;
    const int led = command_number(argv[1]);
    if (!need(led >= 0 && led < kLedCount, cmd))
        return;
    if (std::strcmp(argv[2], "?") == 0) {
        if (ut_is_connected())
            UTLog(kLedChannel, "%d:%s", led, TLed::instance()->GetLed(led));
        return;
    }
    TLed::instance()->SetLed(led, argv[2]);
}

void cmd_screen(int argc, char**, const Shell_Cmnd_Context* cmd) {
    if (!need(argc == 1, cmd) || lcd_driver == nullptr)
        return;
    char bytes[kScreenBytes];
    screen_bytes(lcd_driver, bytes);
    for (int y = 0; y < kLines; ++y)
        TTerminal::active()->printf("%.*s\n", kColumns, bytes + y * kColumns);
}

void cmd_scr_lock(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    if (need(argc == 2, cmd) && lcd_driver != nullptr)
        lcd_driver->Lock(command_number(argv[1]));
}

void cmd_tscreen(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    if (!need(argc <= 6, cmd))
        return;
    const int r = argc >= 2 ? command_number(argv[1]) : 0;
    const int c = argc >= 3 ? command_number(argv[2]) : 0;
    const long long start = static_cast<long long>(r) * kColumns + c;
    long long nc = argc >= 4 ? command_number(argv[3]) : kScreenBytes - start;
    const int times = argc >= 5 ? command_number(argv[4]) : 1;
    const int delay = argc >= 6 ? command_number(argv[5]) : 100;
    if (start >= 0 && start < kScreenBytes && nc > kScreenBytes - start)
        nc = kScreenBytes - start;

    // Only bytes of the screen go out; a start outside it or no count sends nothing.
    if (repeating_id != 0 && repeating_id != ESL_Singleton<__do_tscreen_helper>::instance()->timer_id)
        return;
    if (times != 0 && ut_is_connected() && lcd_driver != nullptr && start >= 0 && start < kScreenBytes && nc >= 1) {
        char bytes[kScreenBytes];
        screen_bytes(lcd_driver, bytes);
        UTLog(kScreenChannel, "%.*s", static_cast<int>(nc), bytes + start);
    }

    __do_tscreen_helper* helper = ESL_Singleton<__do_tscreen_helper>::instance();
    QD::Timer* gtimer = ESL_Singleton<QD::Timer>::instance();
    QD::MonitorLock lock(helper);
    // A repetition that another "tscreen" stopped or replaced while it waited for
    // the shell schedules nothing more.
    if (repeating_id != 0 && repeating_id != helper->timer_id)
        return;
    gtimer->cancel(helper->timer_id);
    helper->timer_id = 0;
    if (argc >= 5 && times >= 2) {
        helper->command.format("%s %d %d %d %d %d\n", argv[0], r, c, static_cast<int>(nc), times - 1, delay);
        auto* event = new QD::TimerEventT<__do_tscreen_helper>(static_cast<unsigned long>(delay < 0 ? 0 : delay),
                                                                  helper, &__do_tscreen_helper::execute);
        long id = gtimer->add(event);
        if (id == -1) {
            // The service is stopped: the event stays with us.
            delete event;
            id = 0;
        }
        helper->timer_id = id;
    }
}

__do_tscreen_helper::__do_tscreen_helper() = default;

__do_tscreen_helper::~__do_tscreen_helper() = default;

void __do_tscreen_helper::execute() {
    // The shell runs one line at a time, and a "tscreen" typed meanwhile holds it
    // while it waits for this monitor: the line runs outside the monitor, marked
    // with the id it was due under.
    QD::String line;
    TTerminal* terminal;
    long id;
    {
        QD::MonitorLock lock(this);
        terminal = TTerminal::active_or_null();
        if (command.empty() || terminal == nullptr || terminal->shell() == nullptr || timer_id == 0)
            return;
        line = command;
        id = timer_id;
    }
    repeating_id = id;
    terminal->shell()->execute(line.c_str(), tterm_cmd_table);
    repeating_id = 0;
}
