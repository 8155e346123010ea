#include "system/stack_dump.h"

#include "core/emergency_log.h"
#include "core/qd_log.h"
#include "core/signals.h"
#include "core/stack_walk.h"
#include "esl/esl_assert.h"
#include "esl/esl_format.h"
#include "esl/esl_sys_basics.h"
#include "sim/sim_path.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::atomic<bool> dump_running{false};

constexpr int kDumpFrames = 20;

// State of the symbolic form (static: it may run where the heap is suspect).
char program_path[4096];
int saved_argc;
char** saved_argv;
char symbolic_command[8192];
char function_line[1024];
char place_line[1024];

// The line read without its line feed; false at the end of the output.
bool read_line(FILE* in, char* line, int size) {
    if (std::fgets(line, size, in) == nullptr)
        return false;
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n')
        line[n - 1] = '\0';
    return true;
}

// Appends text to the command as one single-quoted shell word.
bool append_quoted(char* command, size_t size, const char* text) {
    size_t at = std::strlen(command);
    auto put = [&](char c) {
        if (at + 1 >= size)
            return false;
        command[at++] = c;
        command[at] = '\0';
        return true;
    };
    if (!put('\''))
        return false;
    for (const char* p = text; *p; ++p) {
        if (*p == '\'') {
            for (const char* q = "'\\''"; *q; ++q)
                if (!put(*q))
                    return false;
        } else if (!put(*p)) {
            return false;
        }
    }
    return put('\'');
}

bool is_own_child(pid_t pid) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) == 0;
}

// Only this process, its threads and its children are signalled; anything else
// fails with EPERM (or ESRCH when it does not exist).
int signal_target(pid_t target, int signal) {
    pid_t self = ::getpid();
    if (target > 0 && ::tgkill(self, target, 0) == 0)
        return ::tgkill(self, target, signal);
    if (target > 0 && is_own_child(target))
        return ::kill(target, signal);
    if (::kill(target, 0) != 0)
        return -1;
    errno = EPERM;
    return -1;
}

// Index of the first frame that belongs to the caller of the dump (a sanitizer
// may put frames of its own in front of the dump function's).
int first_caller_frame(void* const* frames, int count, void* caller) {
    for (int i = 0; i < count; ++i)
        if (frames[i] == caller)
            return i;
    return 1;
}

int digit_entry(const struct dirent* entry) { return entry->d_name[0] >= '0' && entry->d_name[0] <= '9'; }

} // namespace

void print_stack_dump() {
    if (dump_running.exchange(true)) {
        std::printf("Recurcive stack dump call\n");
        return;
    }
    void* frames[kDumpFrames];
    int count = ::backtrace(frames, kDumpFrames);
    int first = first_caller_frame(frames, count, __builtin_return_address(0));
    global_log_error("========= stackdump start ========");
    for (int i = first; i < count; ++i) {
        char** symbol = ::backtrace_symbols(&frames[i], 1);
        if (symbol != nullptr) {
            global_log_error(symbol[0]);
            std::free(symbol);
        }
    }
    global_log_error("========= stackdump end   ========");
    dump_running.store(false);
}

void print_stack_dump_from_signal() {
    if (dump_running.exchange(true))
        return;
    void* frames[kDumpFrames];
    int count = ::backtrace(frames, kDumpFrames);
    int first = first_caller_frame(frames, count, __builtin_return_address(0));
    int pipe_fds[2];
    QD::EmergencyLog(0, "========= stackdump start ========");
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        for (int i = first; i < count; ++i) {
            ::backtrace_symbols_fd(&frames[i], 1, pipe_fds[1]);
            char line[512];
            ssize_t n = ::read(pipe_fds[0], line, sizeof line - 1);
            if (n <= 0)
                continue;
            line[n] = '\0';
            // One line per frame; a longer symbol text is cut, the rest drained.
            if (char* end = std::strchr(line, '\n'))
                *end = '\0';
            char rest[256];
            while (::read(pipe_fds[0], rest, sizeof rest) > 0) {
            }
            QD::EmergencyLog(0, line);
        }
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
    }
    QD::EmergencyLog(0, "========= stackdump end   ========");
    dump_running.store(false);
}

void stack_dump_init(const char* program, int argc, char** argv) {
    saved_argc = argc;
    saved_argv = argv;
    program_path[0] = '\0';
    if (program == nullptr)
        return;
    char cwd[4096];
    if (program[0] != '/' && ::getcwd(cwd, sizeof cwd) == nullptr)
        return;
    int n;
    if (program[0] == '/')
        n = std::snprintf(program_path, sizeof program_path, "%s", program);
    else if (std::strncmp(program, "./", 2) == 0)
        n = std::snprintf(program_path, sizeof program_path, "%s/%s", cwd, program + 2);
    else // "prog", "bin/prog", "../bin/prog"
        n = std::snprintf(program_path, sizeof program_path, "%s/%s", cwd, program);
    // A path that does not fit would name another file: keep none.
    if (n < 0 || static_cast<size_t>(n) >= sizeof program_path)
        program_path[0] = '\0';
}

void print_stack_dump_symbolic() {
    void* all[kDumpFrames];
    int total = ::backtrace(all, kDumpFrames);
    // The caller's frames only: this function's own is left out.
    int first = first_caller_frame(all, total, __builtin_return_address(0));
    void** frames = all + first;
    int count = total > first ? total - first : 0;
    std::snprintf(symbolic_command, sizeof symbolic_command, "addr2line %s ",
                  "--functions --demangle --basenames -e");
    append_quoted(symbolic_command, sizeof symbolic_command, program_path);
    for (int i = 0; i < count; ++i) {
        size_t at = std::strlen(symbolic_command);
        // Link addresses: what addr2line finds in the program file.
        std::snprintf(symbolic_command + at, sizeof symbolic_command - at, " %lX",
                      static_cast<unsigned long>(link_address(reinterpret_cast<uintptr_t>(frames[i]))));
    }
    std::fflush(stdout);
    FILE* tool = ::popen(symbolic_command, "r");
    if (tool == nullptr) {
        std::printf("popen() failed: %s", error_text(errno));
        return;
    }
    for (int i = 0; i < count; ++i) {
        if (!read_line(tool, function_line, sizeof function_line) || !read_line(tool, place_line, sizeof place_line))
            break;
        if (place_line[0] == '?') {
            std::printf(" %s at ", function_line);
            std::fflush(stdout);
            ::backtrace_symbols_fd(&frames[i], 1, STDOUT_FILENO);
        } else {
            std::printf(" %s at %s\n", function_line, place_line);
        }
    }
    std::printf("\n");
    if (::pclose(tool) == -1)
        std::printf("pclose() failed: %s", error_text(errno));
}

ESL_String get_process_name(const char* name) {
    char path[256];
    std::snprintf(path, sizeof path, "/proc/%s/status", name ? name : "");
    FILE* status = std::fopen(qd::sim::map_read_path(path).c_str(), "r");
    if (status == nullptr)
        return ESL_String();
    char line[4116];
    bool read = std::fgets(line, sizeof line, status) != nullptr;
    std::fclose(status);
    if (!read || std::strlen(line) < 6)
        return ESL_String();
    return ESL_String(line + 6);
}

void kill_processes(int signal, pid_t target) {
    ESL_String my_name = get_process_name("self");
    if (my_name.empty())
        esl_assertion_failed(__FILE__, __LINE__, "!my_name.is_empty()");

    if (target != 0) {
        fatal_signal_seen.store(false);
        if (signal_target(target, signal) != 0) {
            esl_printf("kill(target=%ld, %d) failed with error %d\n", static_cast<long>(target), signal, errno);
        } else {
            for (int i = 0; i < 10 && !fatal_signal_seen.load(); ++i)
                sleep_ms(10);
        }
    }

    struct dirent** entries = nullptr;
    std::string proc = qd::sim::map_read_path("/proc/");
    int count = ::scandir(proc.c_str(), &entries, digit_entry, alphasort);
    if (count < 0) {
        esl_printf("unable to scan directory '/proc/' (%s)", error_text(errno));
        return;
    }
    pid_t self = ::getpid();
    for (int i = 0; i < count; ++i) {
        const char* entry = entries[i]->d_name;
        if (get_process_name(entry) == my_name) {
            long pid = std::strtol(entry, nullptr, 10);
            if (pid == 0 || pid == static_cast<long>(target)) {
                esl_printf("Invalid pid detected: %ld from name:'%s'\n", pid, entry);
            } else if (pid == static_cast<long>(self) || is_own_child(static_cast<pid_t>(pid))) {
                if (::kill(static_cast<pid_t>(pid), signal) != 0)
                    esl_printf("kill(%ld, %d) failed with error %d\n", pid, signal, errno);
            }
        }
        std::free(entries[i]);
    }
    std::free(entries);
}
