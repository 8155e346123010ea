// Finding the processes a test's program started by their command line (a
// command given words of its own, such as "sleep 30.<test's pid>"), to see that
// they ended, and ending those that a fault left behind.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace qdtest {

// The processes whose command line is exactly the given words.
std::vector<pid_t> processes_with_command(const std::vector<std::string>& words);

// SIGKILL to each of them; how many there were.
size_t kill_processes_with_command(const std::vector<std::string>& words);

// What a process got from the one that started it, other than what a command
// should start with: descriptors above 2 (from /proc/<pid>/fd, with what they
// are), blocked signals, ignored ones other than SIGINT and SIGQUIT (a shell
// ignores those two in the commands it puts in the background); "" when there
// is none, or the process is gone. A program opens files of its own for a moment
// as it starts (the C library's locale files): what was found is looked at
// again, for up to 2 s, until there is nothing.
std::string unclean_start(pid_t pid);

} // namespace qdtest
