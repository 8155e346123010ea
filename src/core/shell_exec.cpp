#include "core/shell_exec.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// waitpid(pid, &status, 0) repeated while interrupted.
void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void pause_ms(int ms) {
    struct timespec step = {ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&step, &step) != 0 && errno == EINTR) {
    }
}

// The number in a name of digits alone; 0 for any other name.
pid_t number_of(const char* name) {
    long value = 0;
    for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9' || value > 100000000L)
            return 0;
        value = value * 10 + (*c - '0');
    }
    return static_cast<pid_t>(value);
}

// True when the process is still in the group and has not ended (a zombie does
// nothing more, unless threads of it still run). Only async-signal-safe calls.
bool live_in_group(pid_t pid, pid_t group) {
    char path[40] = "/proc/";
    char digits[16];
    int count = 0;
    for (long value = pid; value > 0 && count < 15; value /= 10)
        digits[count++] = static_cast<char>('0' + value % 10);
    size_t at = 6;
    while (count > 0)
        path[at++] = digits[--count];
    std::memcpy(path + at, "/stat", 6);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false; // gone
    char stat[256];
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    stat[n] = 0;
    // "pid (name) state ppid pgrp ...": the name may hold anything but ends at
    // the last parenthesis.
    const char* end = std::strrchr(stat, ')');
    if (!end || end[1] != ' ' || end[2] == 0)
        return true; // not understood: counted as alive
    const char state = end[2];
    if (state == 'X')
        return false;
    // A zombie ends only once its last thread has: a process whose main thread
    // has ended shows its state while its other threads run on, and counts them
    // (num_threads, the 18th field after the state; 1 once only the main
    // thread's zombie is left).
    if (state == 'Z') {
        const char* field = end + 2;
        for (int i = 0; i < 17 && field; ++i) {
            field = std::strchr(field, ' ');
            field = field ? field + 1 : nullptr;
        }
        if (!field)
            return true; // not understood: counted as alive
        long threads = 0;
        for (const char* c = field; *c >= '0' && *c <= '9' && threads <= 100000000L; ++c)
            threads = threads * 10 + (*c - '0');
        if (threads <= 1)
            return false;
    }
    const char* field = std::strchr(end + 3, ' '); // before ppid
    field = field ? std::strchr(field + 1, ' ') : nullptr; // before pgrp
    if (!field)
        return true;
    long pgrp = 0;
    for (const char* c = field + 1; *c >= '0' && *c <= '9' && pgrp <= 100000000L; ++c)
        pgrp = pgrp * 10 + (*c - '0');
    return pgrp == group;
}

// For each of the groups, whose leaders are zombies not yet reaped (so that no
// one else can hold their numbers), whether a process other than the leader is
// still in it; every one true when the processes cannot be listed. The kernel's
// own list of processes: a simulation root holds none. Only async-signal-safe
// calls.
void find_live_groups(const pid_t* groups, int count, bool* live) {
    for (int i = 0; i < count; ++i)
        live[i] = false;
    if (count == 0)
        return;
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool listed = dir >= 0;
    alignas(struct dirent64) char buffer[4096];
    for (ssize_t n; listed && (n = ::getdents64(dir, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            listed = false;
            break;
        }
        for (ssize_t at = 0; at < n;) {
            const struct dirent64* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += entry->d_reclen;
            const pid_t pid = number_of(entry->d_name);
            if (pid <= 0)
                continue;
            const pid_t group = ::getpgid(pid);
            for (int i = 0; i < count; ++i) {
                if (!live[i] && group == groups[i] && pid != groups[i] && live_in_group(pid, group))
                    live[i] = true;
            }
        }
    }
    if (dir >= 0)
        ::close(dir);
    if (!listed) {
        for (int i = 0; i < count; ++i)
            live[i] = true;
    }
}

bool group_has_others(pid_t group) {
    bool live = true;
    find_live_groups(&group, 1, &live);
    return live;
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

// Signals the command's process group. The command's process makes the group as
// it starts (its session): until it has, no group of that number exists, and the
// process itself gets the signal, before it can start anything; the group once
// more in case it was made meanwhile. Safe in a signal handler. Only for a
// process not yet reaped, whose number, and its group's, are still its own.
void ShellChildGuard::signal_command(pid_t child, int signal) {
    if (::kill(-child, signal) == 0)
        return;
    ::kill(child, signal);
    ::kill(-child, signal);
}

void ShellChildGuard::on_interrupt(int) {
    ShellChildGuard* guard = instance();
    ++guard->interrupting_;
    std::atomic<pid_t>& child = guard->child_;
    pid_t seen = child.load();
    // No command recorded: leave the mark, unless one is recorded meanwhile.
    while (seen <= 0 && !child.compare_exchange_weak(seen, kInterrupted)) {
    }
    if (seen > 0)
        kill_command(seen);
    --guard->interrupting_;
}

int ShellChildGuard::find(pid_t child) const {
    for (int i = 0; i < group_count_; ++i) {
        if (groups_[i].id == child)
            return i;
    }
    return -1;
}

void ShellChildGuard::remove(int index) {
    groups_[index] = groups_[--group_count_];
}

void ShellChildGuard::prune() {
    pid_t held[kMaxGroups];
    int count = 0;
    for (int i = 0; i < group_count_; ++i) {
        if (groups_[i].ended)
            held[count++] = groups_[i].id;
    }
    bool live[kMaxGroups];
    find_live_groups(held, count, live);
    for (int i = 0; i < count; ++i) {
        if (live[i])
            continue;
        reap(held[i]);
        remove(find(held[i]));
    }
}

void ShellChildGuard::Started(pid_t child, AtEnd at_end) {
    if (child <= 0)
        return;
    std::lock_guard<std::mutex> lock(groups_lock_);
    // EndCommands sets the stop before it takes the lock: it either finds this
    // command recorded, or the command finds the stop. Not recorded, its waiter
    // reaps it.
    if (stopping_.load()) {
        kill_command(child);
        return;
    }
    // The groups that have ended are forgotten as each new one comes.
    prune();
    // No room, which MayStart told its caller before the fork unless another
    // thread's command took the last place meanwhile: unrecorded, whatever it
    // left in the background would outlive the program.
    if (group_count_ >= kMaxGroups) {
        kill_command(child);
        return;
    }
    groups_[group_count_++] = {child, at_end, false, false};
}

bool ShellChildGuard::MayStart() {
    std::lock_guard<std::mutex> lock(groups_lock_);
    prune();
    return group_count_ < kMaxGroups;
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
    // A handler on another thread that read the command before it was cleared
    // signals it before the command is handed back and reaped.
    while (interrupting_.load() != 0)
        ::sched_yield();
}

int ShellChildGuard::Wait(pid_t child, bool block) {
    for (;;) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) == 0) {
            if (info.si_pid == 0)
                return kRunning;
            switch (info.si_code) {
            case CLD_EXITED:
                return (info.si_status & 0xff) << 8;
            case CLD_KILLED:
                return info.si_status & 0x7f;
            case CLD_DUMPED:
                return (info.si_status & 0x7f) | 0x80;
            default:
                return -1;
            }
        }
        if (errno != EINTR)
            return -1;
    }
}

void ShellChildGuard::Terminate(pid_t child) {
    std::lock_guard<std::mutex> lock(groups_lock_);
    const int index = find(child);
    if (index >= 0 && groups_[index].terminated)
        return;
    if (index >= 0)
        groups_[index].terminated = true;
    // Not yet handed back (its waiter asks): still its own number.
    signal_command(child, SIGTERM);
}

void ShellChildGuard::Finished(pid_t child, bool killed) {
    // What a SIGKILL to the group ends is gone within moments (a process in an
    // uninterruptible wait takes longer: it is held then).
    constexpr int kKilledWaitMs = 1000;
    constexpr int kKilledStepMs = 10;
    std::unique_lock<std::mutex> lock(groups_lock_);
    int index = find(child);
    if (index < 0) {
        // Not recorded, or EndCommands has signalled its group already.
        reap(child);
        return;
    }
    groups_[index].ended = true;
    for (int waited = 0; killed && waited < kKilledWaitMs && group_has_others(child); waited += kKilledStepMs) {
        lock.unlock();
        pause_ms(kKilledStepMs);
        lock.lock();
        if (find(child) < 0)
            return; // held, and reaped by EndCommands
    }
    index = find(child);
    if (!group_has_others(child)) {
        reap(child);
        remove(index);
    }
}

void ShellChildGuard::EndCommands() {
    constexpr int kStepMs = 20;
    stopping_ = true;
    std::unique_lock<std::mutex> lock(groups_lock_);
    // With the lock: the "sh" command's waiter clears it before it hands the
    // process back, which takes the lock.
    const pid_t child = child_.load();
    if (child > 0)
        kill_command(child);
    bool waiting = false;
    for (int i = 0; i < group_count_; ++i) {
        if (!groups_[i].ended && groups_[i].at_end == AtEnd::terminate) {
            if (!groups_[i].terminated)
                signal_command(groups_[i].id, SIGTERM);
            groups_[i].terminated = true;
            waiting = true;
        }
    }
    for (int waited = 0; waiting && waited < kTermGraceMs; waited += kStepMs) {
        lock.unlock();
        pause_ms(kStepMs);
        lock.lock();
        waiting = false;
        for (int i = 0; i < group_count_ && !waiting; ++i)
            waiting = !groups_[i].ended && groups_[i].at_end == AtEnd::terminate && Wait(groups_[i].id, false) == kRunning;
    }
    for (int i = 0; i < group_count_; ++i) {
        kill_command(groups_[i].id);
        // A running one's waiter reaps it, finding it no longer recorded.
        if (groups_[i].ended)
            reap(groups_[i].id);
    }
    group_count_ = 0;
}

} // namespace QD
