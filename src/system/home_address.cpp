#include "system/home_address.h"

#include "core/program_options.h"
#include "system/net_interface.h"

#include <arpa/inet.h>

QD::String GetHomeInterfaceName() {
    const QD::String& name = home_address_overrides().interface_name;
    return name.empty() ? QD::String("eth0") : name;
}

uint32_t GetHomeIpAddress() {
    const QD::String& ip = home_address_overrides().ip_address;
    if (!ip.empty())
        return ntohl(::inet_addr(ip.c_str()));
    return get_interface_address(GetHomeInterfaceName().c_str());
}

uint32_t GetPhoneIpAddress() { return GetHomeIpAddress(); }

uint32_t GetLocalIpAddress() { return GetHomeIpAddress(); }
