#include "core/shell.h"

#include "core/dg_command.h"
#include "core/signals.h"
#include "core/shell_exec.h"
#include "core/terminal.h"
#include "esl/esl_assert.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_debug_manager.h"
#include "esl/esl_exception.h"
#include "esl/esl_singleton.h"
#include "esl/esl_string.h"
#include "esl/esl_sys_basics.h"
#include "esl/esl_time_zone.h"
#include "esl/esl_trace.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char kDelimiters[] = " ,\t\n";
const int kMaxWords = 100;

// The shell's trace group: errors at level 0, progress at level 2.
class Shell_Debug_Group : public ESL_Debug_Group {
public:
    Shell_Debug_Group() : ESL_Debug_Group("shell", true, 1, ESL_Debug_Group::DEFAULT_FORMAT) {}
};

void (*const trace)(int, const char*, ...) = esl_trace<Shell_Debug_Group>;

std::atomic<Shell::Banner_Function> banner_function{nullptr};

const Shell_Cmnd_Registrar* registrar_head = nullptr;

// The log directory of the program.
const char* log_directory() {
    const char* path = std::getenv("KV_LOG_PATH");
    return path ? path : "/tmp/";
}

// The trace clock: milliseconds since the debug manager started, or the raw
// clock when the manager's global time is on.
unsigned long trace_clock_ms() {
    uint32_t now = get_time_ms();
    ESL_Debug_Manager* manager = ESL_Debug_Manager::instance();
    return manager->global_time() ? now : now - manager->get_time_base();
}

struct tm local_now() {
    time_t now = ::time(nullptr);
    struct tm local;
    const bool ok = qd::tz::local_time(now, &local);
    ESL_ASSERT(ok);
    return local;
}

// The step of the wait for a command.
const int kWaitStepMs = 20;

// Runs command through /bin/sh as the process's real user and group, whatever
// identity the calling thread holds at the moment (another thread may be inside a
// temporary switch to root), in a session (and so a process group) of its own,
// and waits for it. A session rather than only a group: a group of the program's
// session is a background group of its terminal, which stops a command that reads
// the console or sets its mode ("read x", "stty sane") for good.
// The command keeps none of the program's descriptors and signal handling.
// When `stopping` says so while it runs, the whole group gets SIGTERM, and
// SIGKILL when it has not ended 2 s later (the command's own process too, in case
// it had not made its session yet).
int run_as_real_user(const char* command, const std::function<bool()>& stopping) {
    QD::ShellChildGuard* guard = QD::ShellChildGuard::instance();
    if (!guard->MayStart()) {
        std::fputs(QD::ShellChildGuard::kNoRoom, stderr);
        return -1;
    }
    pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // The shell thread keeps signals blocked that the command must get.
        prepare_command_child();
        gid_t gid = ::getgid();
        uid_t uid = ::getuid();
        // Plain system calls: only this thread exists in the child.
        if (::syscall(SYS_setresgid, gid, gid, gid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0)
            ::_exit(127);
        exec_shell_child(command);
    }
    // What it leaves running in the background ends with the program, and the
    // program's end gives it SIGTERM and its time as below.
    guard->Started(pid, QD::ShellChildGuard::AtEnd::terminate);
    int waited_after_term = -1;
    for (;;) {
        // Left unreaped: the guard reaps it once nothing can signal it by number.
        const int status = QD::ShellChildGuard::Wait(pid, false);
        if (status != QD::ShellChildGuard::kRunning) {
            guard->Finished(pid);
            return status;
        }
        if (waited_after_term < 0 && stopping()) {
            guard->Terminate(pid);
            waited_after_term = 0;
        } else if (waited_after_term >= 0 &&
                   (waited_after_term += kWaitStepMs) >= QD::ShellChildGuard::kTermGraceMs) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            const int killed = QD::ShellChildGuard::Wait(pid, true);
            guard->Finished(pid, true);
            return killed;
        }
        sleep_ms(kWaitStepMs);
    }
}

} // namespace

// ---- command records ------------------------------------------------------------

void Shell_Cmnd::print_help(const Shell_Cmnd* cmd) {
    if (cmd->help_handler)
        cmd->help_handler(cmd);
    else
        print_default_help(cmd);
}

void Shell_Cmnd::print_default_help(const Shell_Cmnd* cmd) {
    TTerminal::active()->printf(" %-20s%s\n", cmd->name, cmd->help ? cmd->help : "");
}

const Shell_Cmnd* Shell_Cmnd_List::find(const char* name) const {
    if (!table_)
        return nullptr;
    for (const Shell_Cmnd* c = table_; c->name; ++c)
        if (std::strcmp(c->name, name) == 0)
            return c;
    return nullptr;
}

void Shell_Cmnd_List::find_prefix(const char* prefix, Shell_Cmnd_Matches& matches) const {
    if (!table_)
        return;
    size_t n = std::strlen(prefix);
    for (const Shell_Cmnd* c = table_; c->name; ++c)
        if (std::strncmp(c->name, prefix, n) == 0)
            matches.push_back(c);
}

Shell_Cmnd_Registrar::Shell_Cmnd_Registrar(const Shell_Cmnd* t) : table(t), next(nullptr) {
    next = const_cast<Shell_Cmnd_Registrar*>(registrar_head);
    registrar_head = this;
}

const Shell_Cmnd_Registrar* Shell_Cmnd_Registrar::first() { return registrar_head; }

// ---- the shell ------------------------------------------------------------------

const Shell_Cmnd Shell::builtin_table_[] = {
    {"?", &Shell::cmd_list, "Print info on all commands. Use: ?", nullptr},
    {"help", &Shell::cmd_help, "Print help on command. Use: help [command-name]", nullptr},
    {"h", &Shell::cmd_history, "History list", nullptr},
    {"system", &Shell::cmd_system, "Run shell command. Example: system uptime", nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

Shell::Shell(TTerminal* term) : ESL_Thread("Shell"), term_(term), tables_(16, true), kbd_log_(nullptr) {
    ESL_Singleton<Shell_Debug_Group>::instance();
    add_command_table(builtin_table_);
    for (const Shell_Cmnd_Registrar* r = Shell_Cmnd_Registrar::first(); r; r = r->next)
        add_command_table(r->table);
    dg_add_commands(this);
    start();
}

Shell::~Shell() {
    // The shell thread opens and writes the keyboard log: stop it before touching
    // the log here (closing it flushes what is buffered).
    stop();
    if (kbd_log_)
        std::fclose(kbd_log_);
    kbd_log_ = nullptr;
}

Shell::Banner_Function Shell::set_banner_function(Banner_Function function) {
    return banner_function.exchange(function);
}

void Shell::add_command_table(const Shell_Cmnd* table) { add_list(new Shell_Cmnd_List(table)); }

void Shell::add_list(Shell_Cmnd_List* list) {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    tables_.push_back(list);
}

const Shell_Cmnd* Shell::find_command(const char* name) {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    for (ESL_UINT32 i = 0; i < tables_.size(); ++i) {
        if (const Shell_Cmnd* c = tables_[i]->find(name))
            return c;
    }
    return nullptr;
}

void Shell::execute(const char* line, const Shell_Cmnd* only_table) {
    // Runs exclude each other, but the table lock is held only for the lookup:
    // a long command (a "system" one) leaves lookups and registrations free.
    ESL_Guard<ESL_Mutex> run_guard(run_mutex_);
    if (!line)
        return;

    // Handlers may change their words: they point into a private copy.
    ESL_String copy(line);
    char* argv[kMaxWords + 1];
    int argc = 0;
    if (!copy.empty()) {
        char* save = nullptr;
        for (char* word = ::strtok_r(&copy[0], kDelimiters, &save); word && argc < kMaxWords;
             word = ::strtok_r(nullptr, kDelimiters, &save)) {
            if (argc == 0 && word[0] == '#')
                return;
            argv[argc++] = word;
        }
    }
    argv[argc] = const_cast<char*>(line);

    if (argc == 0) {
        if (Banner_Function banner = banner_function.load())
            banner();
        return;
    }

    const Shell_Cmnd* found = nullptr;
    if (only_table != nullptr) {
        found = Shell_Cmnd_List(only_table).find(argv[0]);
        if (!found) {
            TTerminal::active()->printf("Command %s can't be identified\n", argv[0]);
            return;
        }
    } else {
        found = find_command(argv[0]);
    }
    if (!found) {
        TTerminal::active()->printf("Command %s can't be identified\n", line);
        return;
    }
    if (!found->handler)
        return;

    Shell_Cmnd_Context context;
    static_cast<Shell_Cmnd&>(context) = *found;
    context.shell = this;
    try {
        found->handler(argc, argv, &context);
    } catch (const ESL_Exception& e) {
        trace(0, "Exception <%s> in command [%s]\n", e.message(), found->name);
    } catch (...) {
        trace(0, "Non-Esl Exception raised in command [%s]\n", found->name);
    }
}

void Shell::execute() {
    // SIGCONT, the stop request's wake-up, reaches this thread only while it waits
    // for a key (TTerminal::tgetc), so a request that comes while a line runs is
    // kept until the next wait instead of being lost.
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGCONT);
    ::pthread_sigmask(SIG_BLOCK, &wake, nullptr);

    trace(2, "Shell thread started\n");
    try {
        while (!stop_requested()) {
            const char* line = read_line();
            if (!line)
                break;
            trace(2, "%s\n", line);
            execute(line);
            prompt();
        }
    } catch (const ESL_Exception& e) {
        trace(0, "Shell ESL_Exception '%s'\n", e.message());
    } catch (...) {
        trace(0, "Shell unexpected exception\n");
    }
    trace(2, "Shell thread stopped\n");
}

void Shell::prompt() { TTerminal::active()->printf("%s > ", device_name()); }

// ---- built-in commands ----------------------------------------------------------

void Shell::cmd_list(int, char**, const Shell_Cmnd_Context* cmd) {
    Shell* shell = cmd->shell;
    ESL_Guard<ESL_Mutex> guard(shell->mutex_);
    for (ESL_UINT32 i = 0; i < shell->tables_.size(); ++i) {
        const Shell_Cmnd* table = shell->tables_[i]->table();
        for (const Shell_Cmnd* c = table; c && c->name; ++c)
            Shell_Cmnd::print_default_help(c);
    }
}

void Shell::cmd_help(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    if (argc < 2) {
        Shell_Cmnd::print_help(cmd);
        return;
    }
    if (const Shell_Cmnd* found = cmd->shell->find_command(argv[1]))
        Shell_Cmnd::print_help(found);
    else
        TTerminal::active()->printf("No help for command: <%s>\n", argv[1]);
}

void Shell::cmd_history(int, char**, const Shell_Cmnd_Context* cmd) {
    TTerminal* term = TTerminal::active();
    term->printf("History:\n");
    const Shell_History* history = cmd->shell->history();
    for (int i = 0; const char* line = history->get(i); ++i)
        term->printf("%2d. %s\n", i + 1, line);
}

void Shell::cmd_system(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    // The command is the text after the command word, wherever the word starts.
    const char* rest = argv[argc];
    rest += std::strspn(rest, kDelimiters);
    rest += std::strcspn(rest, kDelimiters);
    rest += std::strspn(rest, " \t");
    Shell* shell = cmd->shell;
    run_as_real_user(rest, [shell] { return shell->stop_requested() || termination_requested(); });
}

// ---- keyboard log ---------------------------------------------------------------

void Shell::open_kbd_log() {
    if (kbd_log_)
        return;
    char path[4096];
    std::snprintf(path, sizeof path, "%s/%s_kbd.log", log_directory(), device_name());
    // The name is predictable and the folder may be shared: never follow a link
    // planted there, and keep what is typed readable by the owner only.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return;
    }
    kbd_log_ = ::fdopen(fd, "a");
    if (!kbd_log_) {
        ::close(fd);
        return;
    }
    struct tm t = local_now();
    std::fprintf(kbd_log_, "\n------------ created %02d.%02d.%04d %02d:%02d:%02d ------------\n\n", t.tm_mon + 1,
                 t.tm_mday, t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

void Shell::log_key(int32_t key) {
    if (!kbd_log_)
        return;
    struct tm t = local_now();
    std::fprintf(kbd_log_, "[%02d.%02d.%04d %02d:%02d:%02d k:%lu] 0x%x\n", t.tm_mon + 1, t.tm_mday,
                 t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, trace_clock_ms(), static_cast<unsigned>(key));
}

void Shell::log_line(const char* line) {
    if (!kbd_log_)
        return;
    std::fprintf(kbd_log_, "\n%s\n\n", line);
    std::fflush(kbd_log_);
}
