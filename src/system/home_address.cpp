#include "system/home_address.h"

#include "core/host_address.h"
#include "core/program_options.h"
#include "system/net_interface.h"

QD::String GetHomeInterfaceName() {
    const QD::String& name = home_address_overrides().interface_name;
    return name.empty() ? QD::String("eth0") : name;
}

uint32_t GetHomeIpAddress() {
    const QD::String& ip = home_address_overrides().ip_address;
    if (!ip.empty()) {
        // Its numbers read as decimal, as the phone reads all its addresses.
        uint32_t address;
        return QD::ReadIpv4Text(ip.c_str(), &address) ? address : 0xFFFFFFFFu;
    }
    return get_interface_address(GetHomeInterfaceName().c_str());
}

uint32_t GetPhoneIpAddress() { return GetHomeIpAddress(); }

uint32_t GetLocalIpAddress() { return GetHomeIpAddress(); }
