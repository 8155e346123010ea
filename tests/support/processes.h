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

} // namespace qdtest
