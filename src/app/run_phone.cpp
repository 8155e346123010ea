#include "app/run_phone.h"

#include "app/qd7phone.h"

#include "core/memory_monitor.h"
#include "core/program_options.h"
#include "core/qd_log.h"
#include "core/qd_timer.h"
#include "core/quit_request.h"
#include "core/terminal.h"
#include "core/tov_log_device.h"
#include "devices/flash_emulator.h"
#include "diag/test_commands.h"
#include "diag/unit_test_link.h"
#include "esl/esl_os.h"
#include "esl/esl_singleton.h"

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

QD::GlobalLog* global_log() { return ESL_Singleton<QD::GlobalLog>::instance(); }

// Interval of the memory report in the log.
constexpr unsigned long kMemoryReportMs = 60000;

} // namespace

void ShutdownMessage(const char* what) { global_log()->info("Shutdown %s...", what); }

int RunPhone(int, char**) {
    std::fprintf(stderr, "Starting phone (instance %d(%d)) ...\n", static_cast<int>(g_instance_numbers[0]),
                 static_cast<int>(g_instance_numbers[1]));
    std::fflush(stderr);

    InstallQuitSignalHandlers();

    // Relative file names of the program (settings, pages, sounds, ini files) are
    // resolved from the folder of the executable.
    char start_dir_buffer[4096];
    const char* start_dir = ::getcwd(start_dir_buffer, sizeof start_dir_buffer);
    ESL_String exe_dir = ESL_OS::get_directory(ESL_OS::get_executable_path().c_str());
    if (!exe_dir.empty() && ::chdir(exe_dir.c_str()) != 0)
        global_log()->warning("cannot change to the program's folder %s", exe_dir.c_str());

    ut_start();
    QD::Tov_Log_Device::initialize();

    // The phone object: from here on a quit request sets its stop flag, and the
    // settings reach its state and restart requests.
    QD7phone::instance();

    // In simulation the flash partitions are served from files below the root.
    std::vector<std::shared_ptr<qd::devices::FlashEmulator>> flash = qd::devices::install_flash_emulators();

    QD::Timer* gtimer = ESL_Singleton<QD::Timer>::instance();
    gtimer->start(2, ESL_String(""));
    gtimer->add(new QD::IntervalTimerEventT<MemoryMonitor>(kMemoryReportMs, ESL_Singleton<MemoryMonitor>::instance(),
                                                           &MemoryMonitor::report));

    // The test terminal on the console, while the program has one.
    std::unique_ptr<TTerminal> tterm;
    if (::isatty(STDIN_FILENO)) {
        tterm.reset(new TTerminal(stdin, stdout));
        TTerminal::active()->shell()->add_command_table(tterm_cmd_table);
        TTerminal::active()->shell()->add_command_table(phone_cmd_table);
    }

    WaitForQuitRequest();

    ut_stop();
    ShutdownMessage("GTimer");
    gtimer->stop();
    ShutdownMessage("tterm");
    tterm.reset();
    std::fprintf(stderr, g_restart_requested ? "Restarting phone...\n" : "Terminating phone...\n");
    std::fflush(stderr);
    RemoveQuitSignalHandlers();
    if (start_dir != nullptr && ::chdir(start_dir) != 0)
        global_log()->warning("cannot change back to %s", start_dir);
    return 0;
}
