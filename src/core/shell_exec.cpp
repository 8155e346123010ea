#include "core/shell_exec.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// pidfd_send_signal's flag that signals the process group the descriptor's
// process leads (or led: the group outlives its leader), not the process.
constexpr unsigned kSignalProcessGroup = 1u << 2;

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// 0 when sent; -1 with errno (ESRCH: nothing to signal; EINVAL: a kernel
// without the flag).
int pidfd_signal(int pidfd, int signal, unsigned flags) {
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, flags));
#else
    (void)pidfd;
    (void)signal;
    (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}

} // namespace

void prepare_command_child() {
    ::setsid();
    // The dispositions first: a signal let through next finds the default, not
    // a handler of the program.
    struct sigaction plain;
    std::memset(&plain, 0, sizeof plain);
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal)
        ::sigaction(signal, &plain, nullptr); // SIGKILL, SIGSTOP and the gaps refuse: nothing to do
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void exec_shell_child(const char* command, const char* zero) {
    // Inherited descriptors (sockets, devices, pipes of other threads) must not
    // live on in the command.
    ::close_range(3u, UINT_MAX, 0);
    char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command),
                          const_cast<char*>(zero), nullptr};
    ::execv("/bin/sh", argv);
    ::_exit(127);
}

int wait_for_process(int pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) >= 0)
            return status;
        if (errno != EINTR)
            return -1;
    }
}

namespace QD {

ShellChildGuard* ShellChildGuard::instance() {
    static ShellChildGuard guard;
    return &guard;
}

// Kills the command's process group. The command's process makes the group as
// it starts (its session): until it has, no group of that number exists, and the
// process itself is killed, before it can start anything; the group once more in
// case it was made meanwhile. Safe in a signal handler. Only for a process not
// yet waited for, whose number is still its own.
void ShellChildGuard::kill_command(pid_t child) {
    if (::kill(-child, SIGKILL) == 0)
        return;
    ::kill(child, SIGKILL);
    ::kill(-child, SIGKILL);
}

// As kill_command, through the process descriptor: the number of a group whose
// leader was waited for may have gone to another process since the group ended.
void ShellChildGuard::kill_group(const Group& group) {
    if (group.pidfd < 0) {
        kill_command(group.id);
        return;
    }
    if (pidfd_signal(group.pidfd, SIGKILL, kSignalProcessGroup) != 0 && errno == EINVAL) {
        // A kernel that signals no group through a descriptor.
        kill_command(group.id);
        return;
    }
    pidfd_signal(group.pidfd, SIGKILL, 0);
    pidfd_signal(group.pidfd, SIGKILL, kSignalProcessGroup);
}

// True when neither the command's process nor its group has anything left to
// signal (a process not yet in its own group still counts).
bool ShellChildGuard::group_ended(const Group& group) {
    if (group.pidfd < 0)
        return ::kill(-group.id, 0) != 0 && errno == ESRCH && ::kill(group.id, 0) != 0 && errno == ESRCH;
    if (pidfd_signal(group.pidfd, 0, 0) == 0 || errno != ESRCH)
        return false;
    if (pidfd_signal(group.pidfd, 0, kSignalProcessGroup) == 0)
        return false;
    return errno == ESRCH || (errno == EINVAL && ::kill(-group.id, 0) != 0 && errno == ESRCH);
}

void ShellChildGuard::on_interrupt(int) {
    std::atomic<pid_t>& child = instance()->child_;
    pid_t seen = child.load();
    // No command recorded: leave the mark, unless one is recorded meanwhile.
    while (seen <= 0 && !child.compare_exchange_weak(seen, kInterrupted)) {
    }
    if (seen > 0)
        kill_command(seen);
}

void ShellChildGuard::Started(pid_t child) {
    if (child <= 0)
        return;
    const Group group = {child, open_pidfd(child)};
    std::lock_guard<std::mutex> lock(groups_lock_);
    // The groups that have ended are forgotten as each new one comes.
    int kept = 0;
    for (int i = 0; i < group_count_; ++i) {
        if (!group_ended(groups_[i]))
            groups_[kept++] = groups_[i];
        else if (groups_[i].pidfd >= 0)
            ::close(groups_[i].pidfd);
    }
    group_count_ = kept;
    const bool recorded = group_count_ < kMaxGroups;
    if (recorded)
        groups_[group_count_++] = group;
    // EndCommands sets the stop before it takes the lock: it either finds this
    // command recorded, or the command finds the stop.
    if (stopping_.load())
        kill_group(group);
    if (!recorded && group.pidfd >= 0)
        ::close(group.pidfd);
}

// The handler is in place before the command is recorded, so that whoever sees
// the command running can interrupt it (recorded first, an interrupt that came
// in between reached the program's own handler and the command ran on); one
// that comes between the two, on this thread or another, leaves its mark, which
// the recording finds and kills the command for.
void ShellChildGuard::Begin(pid_t child) {
    Started(child);
    child_ = 0;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = &ShellChildGuard::on_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &previous_);
    // The command is recorded before the stop is looked at, and EndCommands sets
    // the stop before it looks at the command: one of the two sees the other.
    if (child_.exchange(child) == kInterrupted || stopping_.load())
        kill_command(child);
}

void ShellChildGuard::End() {
    ::sigaction(SIGINT, &previous_, nullptr);
    child_ = 0;
}

void ShellChildGuard::EndCommands() {
    stopping_ = true;
    const pid_t child = child_.load();
    if (child > 0)
        kill_command(child);
    std::lock_guard<std::mutex> lock(groups_lock_);
    for (int i = 0; i < group_count_; ++i) {
        kill_group(groups_[i]);
        if (groups_[i].pidfd >= 0)
            ::close(groups_[i].pidfd);
    }
    group_count_ = 0;
}

} // namespace QD
