#include "net/net_setup.h"

#include "esl/esl_debug_group.h"
#include "esl/esl_format.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"
#include "host_changes.h"
#include "net/net_trace.h"
#include "sim_path.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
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

class OsDebugGroup : public ESL_Debug_Group {
public:
    OsDebugGroup() : ESL_Debug_Group("os", true, 1, 35) {}
};

template <class... Args>
void os_log(int level, const char* fmt, Args... args) {
    net_trace(ESL_Singleton<OsDebugGroup>::instance(), level, fmt, args...);
}

void set_sin(struct sockaddr* sa, uint32_t address) {
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(address);
    std::memcpy(sa, &sin, sizeof sin);
}

// A name with white space would add lines of its own to the files it goes to.
bool one_word(const char* text) { return !std::strpbrk(text, " \t\r\n"); }

} // namespace

bool sock_ioctl(int sock, unsigned long request, void* argument) {
    if (::ioctl(sock, request, argument) == 0)
        return true;
    const int e = errno;
    os_log(0, "sock_ioctl 0x%08x failed, errno = %d (%s)\n", static_cast<unsigned>(request), e, error_text(e));
    errno = e;
    return false;
}

bool net_init(uint32_t address, uint32_t mask, uint32_t gateway, const char* iface, std::string* failure) {
    os_log(2, "net_init(%pa, %pa, %pa)\n", static_cast<unsigned>(address), static_cast<unsigned>(mask),
           static_cast<unsigned>(gateway));
    // What the system refused, and its reason.
    auto refused = [failure](const std::string& what) {
        const int e = errno;
        if (failure)
            *failure = what + " (" + error_text(e) + ")";
        return false;
    };
    if (!iface) {
        errno = EINVAL;
        return refused("an interface without a name");
    }
    if (!qd::sim::host_change_allowed(qd::sim::HostChange::network, "interface address set-up"))
        return true;
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        const int e = errno;
        os_log(0, "socket() failed, errno = %d (%s)\n", e, error_text(e));
        errno = e;
        return refused("a socket for the set-up");
    }
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, iface, IFNAMSIZ - 1);
    set_sin(&ifr.ifr_addr, address);
    bool ok = sock_ioctl(sock, SIOCSIFADDR, &ifr) ||
              refused(std::string("the address ") + ip_to_string(address) + " on " + ifr.ifr_name);
    if (ok && mask != 0) {
        set_sin(&ifr.ifr_netmask, mask);
        ok = sock_ioctl(sock, SIOCSIFNETMASK, &ifr) || refused(std::string("the mask ") + ip_to_string(mask));
    }
    if (ok && gateway != 0 && mask == 0xFFFFFFFFu && gateway != address) {
        // The address's network holds no other host: the router is on the link.
        struct rtentry host;
        std::memset(&host, 0, sizeof host);
        set_sin(&host.rt_dst, gateway);
        set_sin(&host.rt_genmask, 0xFFFFFFFFu);
        host.rt_flags = RTF_UP | RTF_HOST;
        host.rt_dev = ifr.ifr_name;
        ok = sock_ioctl(sock, SIOCADDRT, &host) ||
             refused(std::string("the route to the router ") + ip_to_string(gateway) + " on " + ifr.ifr_name);
    }
    if (ok && gateway != 0) {
        struct rtentry route;
        std::memset(&route, 0, sizeof route);
        set_sin(&route.rt_dst, 0);
        set_sin(&route.rt_gateway, gateway);
        route.rt_genmask.sa_family = AF_INET;
        route.rt_flags = RTF_UP | RTF_GATEWAY;
        ok = sock_ioctl(sock, SIOCADDRT, &route) ||
             refused(std::string("the default route through ") + ip_to_string(gateway));
    }
    ::close(sock);
    return ok;
}

bool net_clear(const char* iface, std::string* failure) { return net_init(0, 0, 0, iface, failure); }

bool setup_dns(const char* host, const char* domain, uint32_t dns1, uint32_t dns2, uint32_t dns3, uint32_t dns4) {
    os_log(2, "setup_dns(%s, %s, %pa, %pa, %pa, %pa)\n", host ? host : "(null)", domain ? domain : "(null)",
           static_cast<unsigned>(dns1), static_cast<unsigned>(dns2), static_cast<unsigned>(dns3),
           static_cast<unsigned>(dns4));
    if (host) {
        int failure = 0;
        if (!one_word(host)) {
            failure = EINVAL;
        } else if (qd::sim::active()) {
            // A network namespace does not hold the host name: in simulation it
            // is only recorded below the root.
            FILE* file = std::fopen(qd::sim::map_path("/etc/hostname").c_str(), "w");
            if (!file || std::fprintf(file, "%s\n", host) < 0)
                failure = errno ? errno : EIO;
            if (file && std::fclose(file) != 0 && !failure)
                failure = errno;
        } else if (::sethostname(host, std::strlen(host)) != 0) {
            failure = errno;
        }
        if (failure)
            os_log(1, "Cannot set hostname to '%s', errno = %d (%s)\n", host, failure, error_text(failure));
    }
    FILE* file = std::fopen(qd::sim::map_path("/tmp/resolv.conf").c_str(), "w");
    if (!file) {
        os_log(0, "Cannot create '/tmp/resolv.conf'\n");
        return false;
    }
    for (uint32_t server : {dns1, dns2, dns3, dns4}) {
        if (server == 0)
            continue;
        char line[40];
        esl_snprintf(line, sizeof line, "nameserver %pa", static_cast<unsigned>(server));
        std::fprintf(file, "%s\n", line);
    }
    if (domain) {
        if (one_word(domain))
            std::fprintf(file, "search %s\n", domain);
        else
            os_log(1, "domain '%s' not written: it holds white space\n", domain);
    }
    std::fclose(file);
    return true;
}
