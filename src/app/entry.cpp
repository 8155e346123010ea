#include "app/entry.h"

#include "core/crash_report_info.h"
#include "core/hardware_info.h"
#include "core/program_options.h"
#include "core/qd_exception.h"
#include "core/qd_log.h"
#include "core/quit_request.h"
#include "core/shell.h"
#include "core/signals.h"
#include "core/tov_log_device.h"
#include "esl/esl_debug_manager.h"
#include "esl/esl_object_manager.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"
#include "sim/sim_path.h"
#include "system/stack_dump.h"
#include "system/sys_utils.h"
#include "system/version_block.h"
#include "ui/terminal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kUsage[] = {
    "Usage: qd7 [-option [-option ...]]",
    "Available options:",
    "-noredir       : keep terminal as stderr device",
    "-t             : UT test mode",
    "-tip IP_addr   : UT IP address",
    "-netcfg        : configure Linux network parameters",
    "-embedded | -e : use HW keyboard/LCD devices",
    "-sim           : hardware in simulation mode",
    "-newlcd        : use new LCD driver",
    "-oldlcd        : use old LCD driver",
    "-nfs           : load config from file, not from flash",
    "-rt [port]     : start remote terminal server. default port: 8023",
    "-novlan        : don't load switch config at start",
    "-eb            : no display (the display shows nothing)",
    "-notftp        : don't provision from the TFTP server at start",
    "-tftp IP_addr  : TFTP server for provisioning instead of the configured one",
    "-hif ifname    : network interface of the phone instead of the configured one",
    "-hip IP_addr   : IP address of the phone instead of its interface's address",
    "-tport port    : UT port",
    "-srpc_trace n  : UT trace level. default: 2",
};

#ifndef QD_LOCALE_DIR
#define QD_LOCALE_DIR ""
#endif

// In simulation the phone's locales come from the build's own folder (the host
// need not have them), unless LOCPATH already names a folder.
void use_built_locales() {
    const char* locpath = std::getenv("LOCPATH");
    if (!qd::sim::active() || (locpath && *locpath) || !*QD_LOCALE_DIR)
        return;
    struct stat st;
    if (::stat(QD_LOCALE_DIR, &st) == 0 && S_ISDIR(st.st_mode))
        ::setenv("LOCPATH", QD_LOCALE_DIR, 1);
}

// A log file larger than this is started afresh.
constexpr off_t kLogFileLimit = 1000000;

// Sends standard error into the log file; the descriptor opened, or -1.
int redirect_stderr(const char* file_name) {
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    struct stat st;
    if (::stat(file_name, &st) == 0 && st.st_size > kLogFileLimit)
        flags |= O_TRUNC;
    int fd = ::open(file_name, flags, 0640);
    if (fd < 0)
        std::fprintf(stderr, "cannot open log file %s: %s\n", file_name, error_text(errno));
    else
        ::dup2(fd, STDERR_FILENO);
    std::fprintf(stderr, "stderr redirected to file %s\n", file_name);
    std::fflush(stderr);
    return fd;
}

// The phone model's name, "unknown" when the board cannot be identified.
QD::String model_name(QD::GlobalLog* log) {
    try {
        return ESL_Singleton<HardwareInfo>::instance()->model_name();
    } catch (const ESL_Exception& e) {
        log->error("board not identified: %s", e.message());
        return "unknown";
    }
}

// True when the run ended without an exception; an escaping one is logged.
bool run_guarded(Run_Phone_Function run_phone, int argc, char** argv, QD::GlobalLog* log) {
    try {
        run_phone(argc, argv);
        return true;
    } catch (const QD::UIException& e) {
        log->error("main, unhandled UIException : %s", e.message());
    } catch (const QD::RTPException& e) {
        log->error("main, unhandled RTPException : %s", e.message());
    } catch (const QD::QDException& e) {
        log->error("main, unhandled QDException : %s", e.message());
    } catch (const ESL_Out_Of_Memory&) {
        log->error("main, ESL_Out_Of_Memory");
    } catch (const ESL_Exception& e) {
        log->error("main, ESL_Exception '%s'", e.message());
    } catch (...) {
        log->error("main, unknown exception");
    }
    return false;
}

} // namespace

void PrintUsage() {
    for (const char* line : kUsage)
        std::fprintf(stderr, "%s\n", line);
}

int EntryMain(int argc, char** argv, Run_Phone_Function run_phone) {
    SetProgramArguments(argc, argv);
    if (GetOption("-h") || GetOption("-help")) {
        PrintUsage();
        return 0;
    }

    // The environment changes only here, before any thread reads it.
    use_built_locales();
    ESL_Debug_Manager::set_device_factory(log_device_factory);
    SetInstanceNumbers();
    int log_fd = -1;
    if (!GetOption("-noredir"))
        log_fd = redirect_stderr(g_log_file_name);

    ESL_Object_Manager::initialize();
    // Still before any thread (the library starts none of its own).
    QD::UseProgramTerminfo();
    // The log device stays silent until the start-up initialises it with the
    // settings; until then its lines go to standard error, so that the banner and
    // the start-up reach the log file.
    if (QD::Tov_Log_Device* device = QD::Tov_Log_Device::instance()) {
        device->set_console(true);
        device->set_enabled(true);
    }
    QD::GlobalLog* log = ESL_Singleton<QD::GlobalLog>::instance();
    {
        QD::String model = model_name(log);
        SetInstanceName(model.c_str());
        log->info("%s v%s (build %s)", model.c_str(), get_version(), get_build_number());
    }
    log->info("Build date: %s, build host: %s", get_build_date(), get_build_host());

    // What the fatal-signal report and the debug shell show of this program.
    QD::CrashReportInfo::setDeviceName(GetDeviceName());
    QD::CrashReportInfo::setStackDump(print_stack_dump_from_signal);
    Shell::set_banner_function(print_start_banner);
    install_default_signal_handlers();
    ESL_Object_Manager::instance()->at_exit(restore_signal_handlers);

    const bool ran = run_guarded(run_phone, argc, argv, log);
    const std::string failure = StartFailure();

    log->info("============ Stop =================");
    ESL_Object_Manager::finalize();
    if (log_fd >= 0)
        ::close(log_fd);
    // A start that could not go on: its reason last, where the user sees it (the
    // console, or after the front-end's screen).
    if (!failure.empty()) {
        std::fprintf(stderr, "qd7: the phone did not start: %s\n", failure.c_str());
        std::fflush(stderr);
        return kStartFailedCode;
    }
    if (g_restart_requested)
        std::exit(75);
    // A run that ended in an error does not end as a success.
    return ran ? 0 : 1;
}
