#include "ip_mode.h"

#include "ip_address.h"

#include "esl/esl_format.h"
#include "esl/esl_ini.h"
#include "esl/esl_singleton.h"
#include "esl/esl_string.h"
#include "esl/esl_string_list.h"
#include "sim/sim_path.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

IP_Mode_Socket_Probe g_probe = &::socket;

// The mode "config.ini" asks for: section "Net", key "IPv6", "dual" or "only".
int32_t configured_mode() {
    std::string file = qd::sim::exe_dir() + "config.ini";
    ESL_Ini_File ini(file.c_str());
    const ESL_Ini_Section* net = ini.find_section("Net");
    if (!net)
        return 0;
    ESL_String value = esl_string_find_value(net->entries(), "IPv6");
    value.trim();
    if (strcasecmp(value.c_str(), "dual") == 0)
        return 1;
    if (strcasecmp(value.c_str(), "only") == 0)
        return 2;
    return 0;
}

} // namespace

IP_Mode_Config::IP_Mode_Config() : mode(0) {
    ip_register_format_letters();
    mode = configured_mode();
    if (mode != 0) {
        int fd = g_probe(AF_INET6, SOCK_DGRAM, 0);
        if (fd < 0) {
            esl_printf("IPv6 is enabled in config.ini but kernel doesn't support it!\n");
            mode = 0;
        } else {
            if (mode == 2) {
                int on = 1;
                if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
                    esl_printf("IPV6_V6ONLY socket option is not supported by the kernel!\n");
                    mode = 1;
                }
            }
            ::close(fd);
        }
    }
    esl_printf("IP mode set to %s\n", ip_mode_name(mode));
}

int get_ip_mode() { return ESL_Singleton<IP_Mode_Config>::instance()->mode; }

bool ipv6_enabled() { return get_ip_mode() != 0; }

const char* ip_mode_name(int mode) {
    switch (mode) {
    case 0:
        return "IPv4 only";
    case 1:
        return "dual IPv4/IPv6";
    case 2:
        return "IPv6 only";
    default:
        return "unknown";
    }
}

void set_ip_mode_socket_probe(IP_Mode_Socket_Probe probe) { g_probe = probe ? probe : &::socket; }
