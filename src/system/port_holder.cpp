#include "system/port_holder.h"

#include "sim/sim_path.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <unistd.h>

namespace QD {

namespace {

// The socket inodes of /proc/net/udp's lines whose local port is port.
std::set<unsigned long> udp_inodes(uint16_t port) {
    std::set<unsigned long> inodes;
    FILE* table = std::fopen(qd::sim::map_read_path("/proc/net/udp").c_str(), "r");
    if (!table)
        return inodes;
    char line[512];
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ..."
    if (std::fgets(line, sizeof line, table)) {
        while (std::fgets(line, sizeof line, table)) {
            unsigned address = 0, local_port = 0, uid = 0;
            unsigned long inode = 0;
            if (std::sscanf(line, " %*d: %x:%x %*x:%*x %*x %*x:%*x %*x:%*x %*x %u %*d %lu", &address, &local_port,
                            &uid, &inode) == 4 &&
                local_port == port && inode != 0)
                inodes.insert(inode);
        }
    }
    std::fclose(table);
    return inodes;
}

} // namespace

std::string UdpPortHolder(uint16_t port) {
    const std::set<unsigned long> inodes = udp_inodes(port);
    if (inodes.empty())
        return std::string();
    // The kernel's own list of processes, as the socket's holder is a real
    // process: a simulation root's /proc holds the board's files, none of them.
    DIR* processes = ::opendir("/proc");
    if (!processes)
        return std::string();
    constexpr int kMaxProcesses = 32768;
    std::string found;
    int seen = 0;
    while (found.empty() && seen++ < kMaxProcesses) {
        const struct dirent* entry = ::readdir(processes);
        if (!entry)
            break;
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0)
            continue;
        const std::string folder = qd::sim::map_read_path(std::string("/proc/") + entry->d_name);
        DIR* descriptors = ::opendir((folder + "/fd").c_str());
        if (!descriptors)
            continue; // another user's, or gone
        while (const struct dirent* fd = ::readdir(descriptors)) {
            char target[64];
            const ssize_t n = ::readlink((folder + "/fd/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            target[n] = '\0';
            unsigned long inode = 0;
            if (std::sscanf(target, "socket:[%lu]", &inode) != 1 || inodes.count(inode) == 0)
                continue;
            char name[64] = "";
            if (FILE* comm = std::fopen((folder + "/comm").c_str(), "r")) {
                if (std::fgets(name, sizeof name, comm))
                    name[std::strcspn(name, "\n")] = '\0';
                std::fclose(comm);
            }
            found = "process " + std::to_string(pid) + (name[0] ? std::string(" (") + name + ")" : std::string());
            break;
        }
        ::closedir(descriptors);
    }
    ::closedir(processes);
    return found;
}

} // namespace QD
