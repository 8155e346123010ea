#include "support/processes.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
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

namespace {

std::string unclean_now(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string found;
    if (DIR* fds = ::opendir((proc + "/fd").c_str())) {
        while (struct dirent* e = ::readdir(fds)) {
            if (e->d_name[0] == '.' || std::atoi(e->d_name) <= 2)
                continue;
            char target[256] = "";
            const ssize_t n = ::readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
            found += std::string(" fd ") + e->d_name + " " + std::string(target, n > 0 ? size_t(n) : 0) + ";";
        }
        ::closedir(fds);
    }
    const uint64_t shell_ignores = (1u << (SIGINT - 1)) | (1u << (SIGQUIT - 1));
    std::ifstream status(proc + "/status");
    std::string line;
    while (std::getline(status, line)) {
        const bool blocked = line.rfind("SigBlk:", 0) == 0, ignored = line.rfind("SigIgn:", 0) == 0;
        if (!blocked && !ignored)
            continue;
        uint64_t mask = std::strtoull(line.c_str() + 7, nullptr, 16);
        if (ignored)
            mask &= ~shell_ignores;
        if (mask != 0)
            found += " " + line + ";";
    }
    return found;
}

} // namespace

std::string unclean_start(pid_t pid) {
    std::string found = unclean_now(pid);
    for (int i = 0; i < 100 && !found.empty(); ++i) {
        ::usleep(20 * 1000);
        found = unclean_now(pid);
    }
    return found;
}

} // namespace qdtest
