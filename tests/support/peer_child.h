// A peer program run by a test as a child: started with its output in a log file
// (optionally in another network namespace and a process group of its own),
// waited for until it is ready, and stopped within bounds.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qdtest {

// In a child just forked by the test process, before its exec (kept across it):
// the child gets SIGKILL when the thread that forked it ends, so that it never
// outlives a test process that dies, however it dies; a parent already gone
// (parent: the forking process's pid, taken before the fork) ends it at once. A
// program that changes its user or group loses the signal, so peers that would
// (dnsmasq, chronyd) are told to stay root.
void end_with_parent(pid_t parent);

// Starts args[0] (looked for in PATH when it names no folder) with args: standard
// input from /dev/null, standard output and error into logfile; killed when the
// test process dies (end_with_parent); in the network namespace at netns (a
// namespace file) when not empty; in a process group of its own when ownGroup; in
// the folder workdir when not empty. The child's pid, or -1 when it
// could not be forked.
pid_t spawn_peer(const std::vector<std::string>& args, const std::string& logfile, const std::string& netns = "",
                 bool ownGroup = false, const std::string& workdir = "");

// Waits up to timeoutMs for ready() while the child runs. False when it ended
// first (pid becomes -1) or the time ran out.
bool wait_peer_ready(pid_t& pid, int timeoutMs, const std::function<bool()>& ready);

// SIGTERM, then up to 5 s for the child to end, then SIGKILL (to the whole group
// when group, which also ends the workers it left behind); pid becomes -1.
void stop_peer(pid_t& pid, bool group = false);

} // namespace qdtest
