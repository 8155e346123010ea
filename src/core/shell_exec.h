// The child side of running a shell command, and waiting for a child.
#pragma once

// In a freshly forked child: closes every descriptor from 3 up, then replaces the
// child with "/bin/sh -c command"; leaves with status 127 when that fails. Only
// async-signal-safe calls, so it is safe after fork in a threaded process.
[[noreturn]] void exec_shell_child(const char* command);

// waitpid(pid, &status, 0) repeated while interrupted: the wait status, or -1 on
// any other failure.
int wait_for_process(int pid);
