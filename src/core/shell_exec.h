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
// A group is only ever signalled by its number while that number is still the
// command's: the command's process is not reaped (its waiter reads its status
// with Wait, which leaves it a zombie) until its group has nothing else left, or
// until the program's end has signalled the group. A zombie leader keeps its
// number and its group's from being given to anyone else. A process of a
// command that makes a session or a group of its own (setsid, a daemon) leaves
// the command's group, and so the program's care: its end does not reach it.
class ShellChildGuard {
public:
    // What the program's end does to a command still running.
    enum class AtEnd {
        kill,      // SIGKILL at once, as an interrupt does ("sh")
        terminate, // SIGTERM, and SIGKILL kTermGraceMs later if it has not ended ("system")
    };
    static constexpr int kTermGraceMs = 2000;

    static ShellChildGuard* instance();
    // Whether a command may start now: false while kMaxGroups commands run or
    // are held for what they left running in the background (after those whose
    // groups have nothing left are forgotten). The caller then starts none and
    // says so (kNoRoom): one that started would not be recorded, and what it left
    // in the background would outlive the program.
    bool MayStart();
    static constexpr int kMaxGroups = 64;
    static constexpr const char* kNoRoom =
        "Not started: 64 commands have left processes running in the background (they end with the phone); "
        "end some of them first\n";
    // A command's process, just forked, which makes its own session: recorded
    // for EndCommands, or killed at once after it, or when there is no room
    // (MayStart). Its waiter then waits with Wait and hands it back with
    // Finished, never with waitpid.
    void Started(pid_t child, AtEnd at_end = AtEnd::kill);
    // The "sh" command's process: Started, and SIGINT kills its group until End.
    void Begin(pid_t child);
    void End();
    // The wait status of the command's process once it has ended, leaving it
    // unreaped; with block false, kRunning while it runs. -1 on failure.
    static constexpr int kRunning = -2;
    static int Wait(pid_t child, bool block);
    // The running "system" command's group gets SIGTERM, once: from its waiter
    // as the shell stops, or from EndCommands, whichever comes first.
    void Terminate(pid_t child);
    // The command's process has ended (Wait saw it; after End for "sh"). It is
    // reaped now when nothing else is left in its group, else held until that
    // is so or until EndCommands. killed: the waiter has just sent its group
    // SIGKILL; what was in it is given a moment to go.
    void Finished(pid_t child, bool killed = false);
    // The program is ending (its shut-down, a restart, a reboot): kills the
    // running "sh" command as an interrupt does; gives a running "system"
    // command SIGTERM and kTermGraceMs to end; then kills every command's group
    // that still has a process, the ones put in the background included, and
    // every command started from now on as it starts, so that nothing waits for
    // one and none outlives the program. For the rest of the process.
    void EndCommands();
    // The running "sh" command's process, which leads the command's process
    // group (an interrupt kills the group); 0 for none.
    pid_t Child() const {
        const pid_t child = child_.load();
        return child > 0 ? child : 0;
    }

private:
    // A command's process, which leads its group.
    struct Group {
        pid_t id;
        AtEnd at_end;
        // Its process has ended and been handed back (Finished): a zombie held
        // here, reaped when its group has nothing else or at the end.
        bool ended;
        // It has had its SIGTERM.
        bool terminated;
    };
    static void signal_command(pid_t child, int signal);
    static void kill_command(pid_t child) { signal_command(child, SIGKILL); }
    static void on_interrupt(int);
    // Reaps the held commands whose groups have nothing else left; with the lock.
    void prune();
    // The index of the command's entry, or -1; with the lock.
    int find(pid_t child) const;
    void remove(int index);
    // The command's process; kInterrupted when an interrupt came while the
    // handler was in place but no command recorded. One word for both, so that
    // an interrupt handled on another thread and the command being recorded
    // cannot each miss the other.
    static constexpr pid_t kInterrupted = -1;
    std::atomic<pid_t> child_{0};
    // Interrupt handlers between reading the command and signalling it: End
    // waits for them, so that none signals a process its waiter has reaped.
    std::atomic<int> interrupting_{0};
    std::atomic<bool> stopping_{false};
    struct sigaction previous_;
    // The groups recorded, in a fixed table: recording allocates nothing, as
    // suits a process forked from one with threads. Past kMaxGroups commands
    // running or held at once, a new one is not started (MayStart), or killed
    // as it starts; a held command's process is a zombie, so no more than
    // kMaxGroups are held.
    std::mutex groups_lock_;
    Group groups_[kMaxGroups];
    int group_count_ = 0;
};

} // namespace QD
