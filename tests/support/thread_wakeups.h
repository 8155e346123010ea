// The threads of a process as the kernel knows them: their names and how often
// each has been switched in (voluntary and involuntary context switches), read
// from /proc/<pid>/task/*/. A thread that sleeps until it has work adds nothing
// while idle; one that polls adds one switch per turn.
#pragma once

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <dirent.h>
#include <vector>

namespace qdtest {

struct ThreadWakeups {
    std::string tid;
    std::string name;
    long switches = 0;
};

inline std::vector<ThreadWakeups> thread_wakeups(pid_t pid = ::getpid()) {
    std::vector<ThreadWakeups> threads;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir)
        return threads;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        ThreadWakeups t;
        t.tid = entry->d_name;
        std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
        if (!std::getline(comm, t.name))
            continue;
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.find("ctxt_switches:") == std::string::npos)
                continue;
            std::istringstream value(line.substr(line.find(':') + 1));
            long n = 0;
            value >> n;
            t.switches += n;
        }
        threads.push_back(t);
    }
    ::closedir(dir);
    return threads;
}

// The switches of the process's thread of that name; -1 when there is none.
inline long thread_switches(const std::string& name, pid_t pid = ::getpid()) {
    for (const ThreadWakeups& t : thread_wakeups(pid))
        if (t.name == name)
            return t.switches;
    return -1;
}

// Whether the thread of this process sleeps (waits on a lock or for an event).
inline bool thread_sleeps(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');
    return name_end != std::string::npos && text.compare(name_end, 3, ") S") == 0;
}

} // namespace qdtest
