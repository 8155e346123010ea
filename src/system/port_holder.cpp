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

// The socket inodes of the lines of the kernel's socket tables (".../udp" and
// ".../udp6", say) whose local port is port and, when state is not 0, whose state
// is that one (0A: listening).
std::set<unsigned long> socket_inodes(const char* const tables[2], uint16_t port, unsigned state) {
    std::set<unsigned long> inodes;
    for (int t = 0; t < 2; ++t) {
        FILE* table = std::fopen(qd::sim::map_read_path(tables[t]).c_str(), "r");
        if (!table)
            continue;
        char line[512];
        // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ..."
        // (an IPv6 table's addresses are 32 hexadecimal digits).
        if (std::fgets(line, sizeof line, table)) {
            while (std::fgets(line, sizeof line, table)) {
                unsigned local_port = 0, st = 0, uid = 0;
                unsigned long inode = 0;
                if (std::sscanf(line, " %*d: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x %*x:%*x %*x:%*x %*x %u %*d %lu",
                                &local_port, &st, &uid, &inode) == 4 &&
                    local_port == port && inode != 0 && (state == 0 || st == state))
                    inodes.insert(inode);
            }
        }
        std::fclose(table);
    }
    return inodes;
}

// "process <pid> (<name>)" of the first process found that holds one of the
// sockets; empty when none is found.
std::string socket_holder(const std::set<unsigned long>& inodes) {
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

} // namespace

std::string UdpPortHolder(uint16_t port) {
    static const char* const kTables[2] = {"/proc/net/udp", "/proc/net/udp6"};
    return socket_holder(socket_inodes(kTables, port, 0));
}

std::string TcpPortHolder(uint16_t port) {
    constexpr unsigned kListening = 0x0A;
    static const char* const kTables[2] = {"/proc/net/tcp", "/proc/net/tcp6"};
    return socket_holder(socket_inodes(kTables, port, kListening));
}

} // namespace QD
