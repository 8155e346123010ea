#include "support/processes.h"

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace qdtest {

std::vector<pid_t> processes_with_command(const std::vector<std::string>& words) {
    std::string wanted;
    for (const std::string& w : words)
        wanted += w + '\0';
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return found;
    while (struct dirent* e = ::readdir(proc)) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0)
            continue;
        const int fd = ::open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        if (n > 0 && std::string(buffer, size_t(n)) == wanted)
            found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

size_t kill_processes_with_command(const std::vector<std::string>& words) {
    const std::vector<pid_t> found = processes_with_command(words);
    for (const pid_t pid : found)
        ::kill(pid, SIGKILL);
    return found.size();
}

} // namespace qdtest
