#include "core/process_utils.h"

#include "core/meminfo.h"
#include "core/qd_regex.h"
#include "core/qd_string.h"
#include "sim/sim_path.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

std::atomic<uint8_t> reboot_reason_flags{0};
std::atomic<uint8_t> flash_lock_flags{0};

namespace {

// The kernel's character devices (random source, null sink) change nothing on the
// host: the simulation root's own one when it provides it, else the host's.
std::string kernel_device(const char* path) {
    std::string mapped = qd::sim::map_path(path);
    if (mapped != path && ::access(mapped.c_str(), F_OK) != 0)
        return path;
    return mapped;
}

// Status a failed kill or killall command reports (exit code 1).
const int kCommandFailed = 1 << 8;

} // namespace

bool read_urandom(void* buf, int n) {
    if (n < 0)
        return false;
    int fd = ::open(kernel_device("/dev/urandom").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t got = n > 0 ? ::read(fd, buf, static_cast<size_t>(n)) : 0;
    ::close(fd);
    return got == n;
}

int get_memory_status(long* available, long* arena, long* in_use, long* free_chunks) {
    QD::String text;
    if (text.load_file("/proc/meminfo")) {
        QD::RegEx mem("Mem:[[:space:]]+([[:digit:]]+)[[:space:]]+([[:digit:]]+)[[:space:]]+([[:digit:]]+)"
                      "[[:space:]]+([[:digit:]]+)[[:space:]]+([[:digit:]]+)[[:space:]]+([[:digit:]]+)",
                      REG_EXTENDED);
        std::vector<QD::String> figures;
        Meminfo_Kb kb;
        if (mem.match_groups(text.c_str(), figures, 64) == 7) {
            // Linux 2.4: total, used, free, shared, buffers, cached in bytes.
            if (available)
                *available = std::strtol(figures[3].c_str(), nullptr, 10) + std::strtol(figures[6].c_str(), nullptr, 10);
        } else if (parse_meminfo_kb(text.c_str(), &kb)) {
            if (available)
                *available = static_cast<long>((kb.free + kb.cached) * 1024);
        }
    }
    struct mallinfo2 heap = ::mallinfo2();
    if (arena)
        *arena = static_cast<long>(heap.arena);
    if (in_use)
        *in_use = static_cast<long>(heap.uordblks);
    if (free_chunks)
        *free_chunks = static_cast<long>(heap.ordblks);
    return 0;
}

int run_shell_command(const char* cmd) {
    if (cmd == nullptr)
        return -1;
    // Prepared before the fork: the child may only make async-signal-safe calls.
    std::string null_device = kernel_device("/dev/null");

    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &block, &previous);
    pid_t pid = ::fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::setsid();
        // All of the command's streams go nowhere, whatever it runs.
        int null_fd = ::open(null_device.c_str(), O_RDWR);
        if (null_fd < 0)
            ::_exit(127);
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
        exec_shell_child(cmd);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return pid < 0 ? -1 : pid;
}

bool process_running(int pid) {
    int status;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

int kill_process(int pid, int signal) {
    if (pid <= 0)
        return kCommandFailed;
    if (pid != ::getpid()) {
        // Only children of this process: waitid fails with ECHILD for any other.
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) != 0)
            return kCommandFailed;
    }
    return ::kill(pid, signal) == 0 ? 0 : kCommandFailed;
}

int killall_process(const char* name, int signal) {
    if (name == nullptr || *name == '\0')
        return kCommandFailed;
    char command[17] = {0};
    ::prctl(PR_GET_NAME, command, 0, 0, 0);
    if (std::strcmp(name, command) != 0 && std::strcmp(name, program_invocation_short_name) != 0)
        return kCommandFailed;
    return ::kill(::getpid(), signal) == 0 ? 0 : kCommandFailed;
}

int read_retry(int fd, void* buf, size_t n) {
    for (;;) {
        ssize_t got = ::read(fd, buf, n);
        if (got >= 0)
            return static_cast<int>(got);
        if (errno != EINTR)
            return -1;
    }
}

int write_all(int fd, const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    size_t left = n;
    while (left > 0) {
        ssize_t put = ::write(fd, p, left);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return -1;
        p += put;
        left -= static_cast<size_t>(put);
    }
    return static_cast<int>(n);
}

int set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return errno;
    if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return errno;
    return 0;
}

int set_socket_send_timeout(int fd, int seconds) {
    timeval timeout;
    timeout.tv_sec = seconds;
    timeout.tv_usec = 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0)
        return errno;
    return set_nonblocking(fd);
}

namespace {

const char* first_bit_text(uint8_t flags, const char* const* texts, int count, const char* none) {
    for (int bit = 0; bit < count; ++bit)
        if (flags & (1u << bit))
            return texts[bit];
    return none;
}

} // namespace

const char* reboot_reason_text() {
    static const char* const kTexts[] = {
        "Reboot was initiated",        "Reboot from DHCP_StatusCB on ready", "Reboot from DHCP_StatusCB on error",
        "Reboot from LANPortCallBack", "Reboot from MenuExit",
    };
    return first_bit_text(reboot_reason_flags.load(), kTexts, 5, "No reboot");
}

const char* flash_lock_text() {
    static const char* const kTexts[] = {"Flash Device Constructor", "Flash Device Erase", "Flash Device Write"};
    return first_bit_text(flash_lock_flags.load(), kTexts, 3, "No lock in Flash Device");
}
