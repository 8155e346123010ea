#include "system/net_interface.h"

#include "drivers/root_privilege_guard.h"
#include "core/host_address.h"
#include "core/qd_log.h"
#include "esl/esl_assert.h"
#include "esl/esl_format.h"
#include "esl/esl_ini.h"
#include "esl/esl_object_manager.h"
#include "esl/esl_singleton.h"
#include "esl/esl_string_list.h"
#include "esl/esl_sync.h"
#include "sim/host_changes.h"
#include "sim/sim_path.h"
#include "system/sys_utils.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const uint32_t kNoAddress = 0xFFFFFFFF;
const uint32_t kLoopback = 0x7F000001;

// Copies an interface name into a request record. The record holds 16 bytes
// with the terminating NUL, so longer names are refused rather than sent
// unterminated.
bool set_request_name(ifreq& request, const char* ifname) {
    if (!ifname || std::strlen(ifname) >= sizeof request.ifr_name)
        return false;
    std::memset(&request, 0, sizeof request);
    std::strcpy(request.ifr_name, ifname);
    return true;
}

// One interface-address request on a short-lived datagram socket; missing is
// the answer when there is no such address.
uint32_t interface_request(const char* ifname, unsigned long request_code, uint32_t missing) {
    ifreq request;
    if (!set_request_name(request, ifname))
        return missing;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return missing;
    uint32_t result = missing;
    if (::ioctl(fd, request_code, &request) == 0 && request.ifr_addr.sa_family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, &request.ifr_addr, sizeof in);
        result = ntohl(in.sin_addr.s_addr);
    }
    ::close(fd);
    return result;
}

// A field of "/proc/net/route" is taken only when it fits the 15 characters of
// an interface name or an address.
const int kRouteField = 16;

// Walks the default routes of "/proc/net/route" (destination 0) in file order
// and hands each one's interface and gateway (raw, as the kernel writes it) to
// take, until take returns true. Returns false when the file cannot be read.
template <class Take>
bool for_each_default_route(Take take) {
    FILE* file = std::fopen(qd::sim::map_read_path("/proc/net/route").c_str(), "r");
    if (!file)
        return false;
    char* line = nullptr;
    size_t room = 0;
    while (::getline(&line, &room, file) > 0) {
        char iface[kRouteField + 1], destination[kRouteField + 1], gateway[kRouteField + 1];
        if (std::sscanf(line, "%16s %16s %16s", iface, destination, gateway) != 3)
            continue;
        if (std::strlen(iface) >= kRouteField || std::strlen(destination) >= kRouteField ||
            std::strlen(gateway) >= kRouteField)
            continue;
        // The header line ("Iface Destination Gateway") is no hexadecimal number.
        char* end = nullptr;
        unsigned long dest = std::strtoul(destination, &end, 16);
        if (*end != '\0' || dest != 0)
            continue;
        unsigned long gw = std::strtoul(gateway, &end, 16);
        if (*end != '\0')
            continue;
        if (take(iface, static_cast<uint32_t>(gw)))
            break;
    }
    std::free(line);
    std::fclose(file);
    return true;
}

// The dotted IPv4 address at the start of text (up to a ',' or the end), or
// 0xFFFFFFFF when it is none.
uint32_t dotted_address(const char* text, size_t length) {
    char address[INET_ADDRSTRLEN];
    if (length >= sizeof address)
        return kNoAddress;
    std::memcpy(address, text, length);
    address[length] = '\0';
    uint32_t host;
    return QD::ReadIpv4Text(address, &host) ? host : kNoAddress;
}

uint32_t server_from_environment() {
    const char* value = std::getenv("KVE_SC");
    return value ? dotted_address(value, std::strlen(value)) : kNoAddress;
}

// The first entry of a hosts file whose official name is "kve_sc" and whose
// address is IPv4; used when a simulation root provides the hosts file.
uint32_t server_from_hosts_file(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file)
        return kNoAddress;
    uint32_t result = kNoAddress;
    char* line = nullptr;
    size_t room = 0;
    while (result == kNoAddress && ::getline(&line, &room, file) > 0) {
        if (char* comment = std::strchr(line, '#'))
            *comment = '\0';
        char* save = nullptr;
        const char* address = ::strtok_r(line, " \t\r\n", &save);
        const char* name = address ? ::strtok_r(nullptr, " \t\r\n", &save) : nullptr;
        in_addr in;
        if (name && std::strcmp(name, "kve_sc") == 0 && ::inet_pton(AF_INET, address, &in) == 1)
            result = ntohl(in.s_addr);
    }
    std::free(line);
    std::fclose(file);
    return result;
}

// The C library's hosts enumeration is process-wide state: the walk runs under
// the object manager's lock, from the start and closed again before the lock
// goes.
uint32_t server_from_hosts() {
    ESL_ASSERT(ESL_Object_Manager::active());
    ESL_Guard<ESL_Mutex> guard(ESL_Object_Manager::instance()->mutex());
    if (qd::sim::active())
        return server_from_hosts_file(qd::sim::map_read_path("/etc/hosts"));
    uint32_t result = kNoAddress;
    ::sethostent(1);
    while (hostent* entry = ::gethostent()) {
        if (std::strcmp(entry->h_name, "kve_sc") == 0 && entry->h_length == 4 && entry->h_addr_list[0]) {
            in_addr in;
            std::memcpy(&in, entry->h_addr_list[0], sizeof in);
            result = ntohl(in.s_addr);
            break;
        }
    }
    ::endhostent();
    return result;
}

// The value of the mount option "addr=" in a comma-separated option list, or
// 0xFFFFFFFF. Only a whole option counts ("mountaddr=" is another one).
uint32_t addr_option(const char* options) {
    const char* option = options;
    while (option && *option) {
        const char* comma = std::strchr(option, ',');
        size_t length = comma ? static_cast<size_t>(comma - option) : std::strlen(option);
        if (length > 5 && std::strncmp(option, "addr=", 5) == 0)
            return dotted_address(option + 5, length - 5);
        option = comma ? comma + 1 : nullptr;
    }
    return kNoAddress;
}

// The server of an NFS root file system, from the first entry of "/proc/mounts"
// mounted on "/" with type "nfs". Lines of any length are read whole.
uint32_t server_from_nfs_root() {
    FILE* file = std::fopen(qd::sim::map_read_path("/proc/mounts").c_str(), "r");
    if (!file) {
        std::fprintf(stderr, "Cannot open /proc/mounts\n");
        std::fflush(stderr);
        return kNoAddress;
    }
    uint32_t result = kNoAddress;
    char* line = nullptr;
    size_t room = 0;
    while (::getline(&line, &room, file) > 0) {
        char* save = nullptr;
        const char* device = ::strtok_r(line, " \t\r\n", &save);
        const char* mount_point = device ? ::strtok_r(nullptr, " \t\r\n", &save) : nullptr;
        const char* type = mount_point ? ::strtok_r(nullptr, " \t\r\n", &save) : nullptr;
        const char* options = type ? ::strtok_r(nullptr, " \t\r\n", &save) : nullptr;
        if (!mount_point || std::strcmp(mount_point, "/") != 0 || !type || std::strcmp(type, "nfs") != 0)
            continue;
        if (options)
            result = addr_option(options);
        break;
    }
    std::free(line);
    std::fclose(file);
    return result;
}

} // namespace

uint32_t get_interface_address(const char* ifname) { return interface_request(ifname, SIOCGIFADDR, kNoAddress); }

uint32_t get_interface_dstaddr(const char* ifname) { return interface_request(ifname, SIOCGIFDSTADDR, kNoAddress); }

uint32_t get_interface_broadcast(const char* ifname) {
    return interface_request(ifname, SIOCGIFBRDADDR, kNoAddress);
}

uint32_t get_interface_netmask(const char* ifname) { return interface_request(ifname, SIOCGIFNETMASK, 0); }

void get_local_interface_name(ESL_String& name) {
    name = get_interface_address("eth0") != kNoAddress ? "eth0" : "eth0.4000";
}

uint32_t get_local_address() {
    uint32_t address = get_interface_address("eth0");
    if (address == kNoAddress && is_pc_network_platform())
        address = get_interface_address("eth0.4000");
    return address;
}

void get_default_route_interface(ESL_String& name) {
    name.clear();
    for_each_default_route([&name](const char* iface, uint32_t) {
        name = iface;
        return true;
    });
}

uint32_t get_default_gateway(const char* ifname) {
    uint32_t result = 0;
    if (!ifname)
        return result;
    size_t prefix = std::strlen(ifname);
    for_each_default_route([&](const char* iface, uint32_t gateway) {
        if (std::strncmp(iface, ifname, prefix) != 0)
            return false;
        result = ntohl(gateway);
        return true;
    });
    return result;
}

bool parse_mac_address(uint8_t mac[6], const char* text) {
    unsigned int bytes[6];
    if (text && std::sscanf(text, "%x:%x:%x:%x:%x:%x", &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4],
                            &bytes[5]) == 6) {
        for (int i = 0; i < 6; ++i)
            mac[i] = static_cast<uint8_t>(bytes[i] & 0xFF);
        return true;
    }
    std::memset(mac, 0, 6);
    return false;
}

namespace {

// In simulation the board's Ethernet address is the text of the root's
// "/sys/class/net/<ifname>/address" (as the kernel shows it), whatever network
// namespace the program runs in. Answers whether the root holds that file; a
// file that does not hold an address is logged once and gives six 0xFF bytes.
bool simulated_mac_address(const char* ifname, uint8_t mac[6], bool& found) {
    if (!qd::sim::active())
        return false;
    const std::string name = std::string("/sys/class/net/") + ifname + "/address";
    const std::string file_name = qd::sim::map_path(name.c_str());
    FILE* file = std::fopen(file_name.c_str(), "r");
    if (!file)
        return false;
    char text[40] = "";
    const bool read = std::fgets(text, sizeof text, file) != nullptr;
    std::fclose(file);
    // Exactly "xx:xx:xx:xx:xx:xx", optionally followed by a newline.
    found = read && (std::strlen(text) == 17 || (std::strlen(text) == 18 && text[17] == '\n'));
    for (int i = 0; found && i < 6; ++i) {
        const char* pair = text + 3 * i;
        found = std::isxdigit(static_cast<unsigned char>(pair[0])) &&
                std::isxdigit(static_cast<unsigned char>(pair[1])) && (i == 5 || pair[2] == ':');
        if (found)
            mac[i] = static_cast<uint8_t>(std::strtoul(std::string(pair, 2).c_str(), nullptr, 16));
    }
    if (found)
        return true;
    std::memset(mac, 0xFF, 6);
    // Every reader of the address (start-up, DHCP, ...) asks again: the same
    // broken text is reported once, a changed one again.
    static std::mutex reported_lock;
    static std::string reported;
    {
        std::lock_guard<std::mutex> guard(reported_lock);
        const std::string seen = file_name + '\n' + text;
        if (seen == reported)
            return true;
        reported = seen;
    }
    ESL_Singleton<QD::GlobalLog>::instance()->error("%s holds no Ethernet address (six hexadecimal pairs "
                                                    "separated by ':'); the board has none",
                                                    file_name.c_str());
    return true;
}

} // namespace

bool get_mac_address(const char* ifname, uint8_t mac[6]) {
    bool found = false;
    if (ifname && std::strchr(ifname, '/') == nullptr && simulated_mac_address(ifname, mac, found))
        return found;
    ifreq request;
    if (set_request_name(request, ifname)) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd >= 0) {
            if (::ioctl(fd, SIOCGIFHWADDR, &request) == 0 && request.ifr_hwaddr.sa_family == ARPHRD_ETHER) {
                std::memcpy(mac, request.ifr_hwaddr.sa_data, 6);
                found = true;
            }
            ::close(fd);
        }
    }
    if (!found)
        std::memset(mac, 0xFF, 6);
    return found;
}

uint32_t get_mac_id() {
    static const uint32_t id = [] {
        uint8_t mac[6];
        get_mac_address("eth0", mac);
        return static_cast<uint32_t>(mac[2]) << 24 | static_cast<uint32_t>(mac[3]) << 16 |
               static_cast<uint32_t>(mac[4]) << 8 | static_cast<uint32_t>(mac[5]);
    }();
    return id;
}

bool read_hostname_file(ESL_String& name) {
    FILE* file = std::fopen(qd::sim::map_read_path("/etc/hostname").c_str(), "r");
    if (!file)
        return false;
    // Room for 55 characters; one more is read only to tell a longer word.
    char word[57] = "";
    int fields = std::fscanf(file, "%56s", word);
    std::fclose(file);
    if (fields == 1 && std::strlen(word) > 55)
        return false;
    name = word;
    return word[0] != '\0';
}

uint32_t get_server_address() {
    uint32_t address = server_from_environment();
    if (address == kNoAddress)
        address = server_from_hosts();
    if (address == kNoAddress)
        address = server_from_nfs_root();
    if (address == kNoAddress)
        address = kLoopback;
    return address;
}

bool set_arp_entry(uint32_t ip, const uint8_t mac[6], int32_t descriptor, bool permanent) {
    if (!qd::sim::host_change_allowed(qd::sim::HostChange::network, "ARP entry"))
        return true;
    int fd = descriptor;
    bool own_socket = descriptor <= 0;
    if (own_socket) {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0)
            return false;
    }
    arpreq request;
    std::memset(&request, 0, sizeof request);
    sockaddr_in protocol;
    std::memset(&protocol, 0, sizeof protocol);
    protocol.sin_family = AF_INET;
    protocol.sin_addr.s_addr = htonl(ip);
    std::memcpy(&request.arp_pa, &protocol, sizeof protocol);
    request.arp_ha.sa_family = ARPHRD_ETHER;
    std::memcpy(request.arp_ha.sa_data, mac, 6);
    request.arp_flags = ATF_COM | (permanent ? ATF_PERM : 0);
    int rc, error;
    {
        RootPrivilegeGuard root;
        rc = ::ioctl(fd, SIOCSARP, &request);
        error = errno;
    }
    if (own_socket)
        ::close(fd);
    if (rc != 0) {
        esl_printf("Cannot create ARP entry for %08x, errno = %d (%s)\n", ip, error, error_text(error));
        return false;
    }
    return true;
}

Local_Interfaces::Local_Interfaces() : eth0_address(get_interface_address("eth0")), pc_address(kNoAddress) {
    const char* pc_interface = "eth0";
    if (is_pc_network_platform()) {
        std::string path = qd::sim::exe_dir() + "config.ini";
        ESL_Ini_File config(path.c_str());
        if (const ESL_Ini_Section* net = config.find_section("Net")) {
            ESL_String enabled = esl_string_find_value(net->entries(), "EnablePCINet");
            if (enabled.trim() == "1")
                pc_interface = "pci0";
        }
    }
    pc_address = get_interface_address(pc_interface);
}

uint32_t get_pc_network_address() { return ESL_Singleton<Local_Interfaces>::instance()->pc_address; }
