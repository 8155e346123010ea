#include "app/system_reboot.h"

#include "core/qd_log.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"
#include "host_changes.h"
#include "sim_path.h"
#include "ui/remote_terminal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<SystemRebootBackend*> g_backend{nullptr};

// The restart code: whatever started the program starts it again.
constexpr int kRestartExitCode = 75;

[[noreturn]] void simulated_reboot() {
    std::fprintf(stderr, "simulation: system reboot requested, ending with code %d\n", kRestartExitCode);
    if (qd::sim::active()) {
        std::string record = qd::sim::map_path(kSimulatedRebootRecord);
        std::string var = qd::sim::map_path("/var");
        ::mkdir(var.c_str(), 0755);
        ::mkdir((var + "/run").c_str(), 0755);
        if (FILE* f = std::fopen(record.c_str(), "a")) {
            std::fprintf(f, "reboot\n");
            std::fclose(f);
        }
    }
    // A debug-shell command would outlive the process.
    QD::ShellChildGuard::instance()->EndCommands();
    std::fflush(nullptr);
    // The log goes through the remote terminal's capture of standard error: let
    // its last lines out before the process ends without its shut-down.
    QD::RTerminal::DrainCapturedOutput(1000);
    ::_exit(kRestartExitCode);
}

void default_reboot() {
#if defined(__mips__)
    // Only the phone's own target reboots its machine.
    if (qd::sim::host_change_allowed(qd::sim::HostChange::power, "system reboot")) {
        ::sync();
        sleep_ms(1000);
        if (::reboot(RB_AUTOBOOT) != 0)
            ESL_Singleton<QD::GlobalLog>::instance()->error("reboot failed: %s", error_text(errno));
        return;
    }
#endif
    simulated_reboot();
}

} // namespace

SystemRebootBackend* SetSystemRebootBackend(SystemRebootBackend* backend) { return g_backend.exchange(backend); }

void RebootSystem() {
    if (SystemRebootBackend* backend = g_backend.load())
        backend->RebootSystem();
    else
        default_reboot();
}
