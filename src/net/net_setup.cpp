#include "net/net_setup.h"

#include "host_changes.h"
#include "sim_path.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

const char* ip_to_string(uint32_t address) {
    static thread_local char text[INET_ADDRSTRLEN];
    struct in_addr in;
    in.s_addr = htonl(address);
    ::inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

namespace {

struct Socket {
    Socket() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd >= 0)
            ::close(fd);
    }
    int fd;
};

void set_sin(struct sockaddr* sa, uint32_t address) {
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(address);
    std::memcpy(sa, &sin, sizeof sin);
}

bool valid_name(const char* interface) {
    if (!interface || !*interface || std::strlen(interface) >= IFNAMSIZ) {
        std::fprintf(stderr, "net: invalid interface name\n");
        return false;
    }
    return true;
}

bool interface_ioctl(int fd, unsigned long request, struct ifreq* ifr, const char* what) {
    if (::ioctl(fd, request, ifr) == 0)
        return true;
    std::fprintf(stderr, "net: %s of %s failed: %s\n", what, ifr->ifr_name, std::strerror(errno));
    return false;
}

bool default_route(int fd, unsigned long request, uint32_t gateway, const char* interface) {
    struct rtentry route = {};
    set_sin(&route.rt_dst, 0);
    set_sin(&route.rt_genmask, 0);
    set_sin(&route.rt_gateway, gateway);
    route.rt_flags = RTF_UP | (gateway ? RTF_GATEWAY : 0);
    route.rt_dev = const_cast<char*>(interface);
    return ::ioctl(fd, request, &route) == 0;
}

} // namespace

bool net_clear(const char* interface) {
    if (!valid_name(interface))
        return false;
    if (!qd::sim::host_change_allowed(qd::sim::HostChange::network, "interface address removal"))
        return true;
    Socket s;
    if (s.fd < 0)
        return false;
    default_route(s.fd, SIOCDELRT, 0, interface); // there may be none
    struct ifreq ifr = {};
    std::strncpy(ifr.ifr_name, interface, IFNAMSIZ - 1);
    set_sin(&ifr.ifr_addr, 0);
    return interface_ioctl(s.fd, SIOCSIFADDR, &ifr, "address removal");
}

bool net_init(uint32_t address, uint32_t mask, uint32_t gateway, const char* interface) {
    if (!valid_name(interface))
        return false;
    if (!qd::sim::host_change_allowed(qd::sim::HostChange::network, "interface address set-up"))
        return true;
    Socket s;
    if (s.fd < 0)
        return false;
    struct ifreq ifr = {};
    std::strncpy(ifr.ifr_name, interface, IFNAMSIZ - 1);
    set_sin(&ifr.ifr_addr, address);
    if (!interface_ioctl(s.fd, SIOCSIFADDR, &ifr, "address"))
        return false;
    set_sin(&ifr.ifr_netmask, mask);
    if (!interface_ioctl(s.fd, SIOCSIFNETMASK, &ifr, "mask"))
        return false;
    if (!interface_ioctl(s.fd, SIOCGIFFLAGS, &ifr, "flags"))
        return false;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (!interface_ioctl(s.fd, SIOCSIFFLAGS, &ifr, "bring-up"))
        return false;
    if (gateway) {
        default_route(s.fd, SIOCDELRT, 0, interface);
        if (!default_route(s.fd, SIOCADDRT, gateway, interface)) {
            std::fprintf(stderr, "net: default route via %s failed: %s\n", ip_to_string(gateway),
                         std::strerror(errno));
            return false;
        }
    }
    return true;
}

bool setup_dns(const char* host, const char* domain, uint32_t dns1, uint32_t dns2) {
    bool ok = true;
    if (host && *host && std::strpbrk(host, " \t\r\n")) {
        std::fprintf(stderr, "net: invalid host name ignored\n");
    } else if (host && *host && qd::sim::active()) {
        // A network namespace does not hold the host name: in simulation it is
        // only recorded below the root.
        const std::string name_path = qd::sim::map_path("/etc/hostname");
        FILE* file = std::fopen(name_path.c_str(), "w");
        if (!file || std::fprintf(file, "%s\n", host) < 0) {
            std::fprintf(stderr, "net: %s not written: %s\n", name_path.c_str(), std::strerror(errno));
            ok = false;
        }
        if (file && std::fclose(file) != 0)
            ok = false;
    } else if (host && *host) {
        if (::sethostname(host, std::strlen(host)) != 0) {
            std::fprintf(stderr, "net: host name not set: %s\n", std::strerror(errno));
            ok = false;
        }
    }
    std::string text;
    if (domain && *domain) {
        // One word only: a line end in the domain would add resolver options.
        if (std::strpbrk(domain, " \t\r\n")) {
            std::fprintf(stderr, "net: invalid domain name ignored\n");
        } else {
            text += "domain ";
            text += domain;
            text += "\nsearch ";
            text += domain;
            text += "\n";
        }
    }
    for (uint32_t dns : {dns1, dns2}) {
        if (dns) {
            text += "nameserver ";
            text += ip_to_string(dns);
            text += "\n";
        }
    }
    const std::string path = qd::sim::map_path("/etc/resolv.conf");
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) {
        std::fprintf(stderr, "net: %s not written: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written && ok;
}
