// The child side of running a shell command, waiting for a child, and the
// debug shell's record of the commands it started.
#pragma once

#include <atomic>
#include <csignal>
#include <mutex>
#include <sys/types.h>

// In a freshly forked child that is to run a debug-shell command ("sh" or
// "system"), before its exec: a session, and so a process group, of its own,
// every signal back to its default disposition and none blocked, whatever the
// forking thread had (the program ignores SIGPIPE, and its threads block the
// signals another thread waits for). exec_shell_child then closes every
// descriptor from 3 up. Only async-signal-safe calls.
void prepare_command_child();

// In a freshly forked child: closes every descriptor from 3 up, then replaces the
// child with "/bin/sh -c command" (with zero, that word as the shell's $0);
// leaves with status 127 when that fails. Only async-signal-safe calls, so it is
// safe after fork in a threaded process.
[[noreturn]] void exec_shell_child(const char* command, const char* zero = nullptr);

// waitpid(pid, &status, 0) repeated while interrupted: the wait status, or -1 on
// any other failure.
int wait_for_process(int pid);

namespace QD {

// The debug shell's commands. Each one's process group is recorded as it
// starts, and lives on after its shell has returned for as long as something
// it started in the background does: the program's end kills them all. The
// running "sh" command besides: while it runs, SIGINT kills it (SIGKILL)
// instead of reaching the program's own handler, which is put back when it
// ends.
class ShellChildGuard {
public:
    static ShellChildGuard* instance();
    // A command's process, just forked, which makes its own session: recorded
    // for EndCommands, or killed at once after it.
    void Started(pid_t child);
    // The "sh" command's process: Started, and SIGINT kills its group until End.
    void Begin(pid_t child);
    void End();
    // The program is ending (its shut-down, a restart, a reboot): kills the
    // running command as an interrupt does, every command's group that still
    // has a process, the ones put in the background included, and every
    // command started from now on as it starts, so that nothing waits for one
    // and none outlives the program. For the rest of the process.
    void EndCommands();
    // The running "sh" command's process, which leads the command's process
    // group (an interrupt kills the group); 0 for none.
    pid_t Child() const {
        const pid_t child = child_.load();
        return child > 0 ? child : 0;
    }

private:
    // A command's process and its process descriptor (-1 where the system has
    // none): through the descriptor a group whose leader has ended and been
    // waited for is still told from a later one that got the same number.
    struct Group {
        pid_t id;
        int pidfd;
    };
    static void kill_command(pid_t child);
    static void kill_group(const Group& group);
    static bool group_ended(const Group& group);
    static void on_interrupt(int);
    // The command's process; kInterrupted when an interrupt came while the
    // handler was in place but no command recorded. One word for both, so that
    // an interrupt handled on another thread and the command being recorded
    // cannot each miss the other.
    static constexpr pid_t kInterrupted = -1;
    std::atomic<pid_t> child_{0};
    std::atomic<bool> stopping_{false};
    struct sigaction previous_;
    // The groups recorded, in a fixed table: recording allocates nothing, as
    // suits a process forked from one with threads. Past kMaxGroups commands
    // still running at once, a new one is not recorded (an interrupt or its own
    // end still ends it).
    static constexpr int kMaxGroups = 64;
    std::mutex groups_lock_;
    Group groups_[kMaxGroups];
    int group_count_ = 0;
};

} // namespace QD
