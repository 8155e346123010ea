// Number and address parsing: any text through the whole-text number parsers, the
// MAC address parser and the numeric IP address parser. A refused number leaves
// its result untouched; an accepted address prints back to text that parses again.
#include "fuzz_support.h"
#include "system/ip_address.h"
#include "system/net_interface.h"
#include "system/sys_utils.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qdfuzz::start_library();
    ip_register_format_letters();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str();

    long l = 12345;
    if (!parse_long(t, &l) && l != 12345)
        __builtin_trap();
    int64_t ll = 12345;
    if (!parse_long_long(t, &ll) && ll != 12345)
        __builtin_trap();

    // A refused MAC address leaves all zeros.
    uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    const uint8_t zeros[6] = {};
    if (!parse_mac_address(mac, t) && std::memcmp(mac, zeros, sizeof mac) != 0)
        __builtin_trap();

    IP_Address ip{};
    if (ip_from_string(&ip, t)) {
        IP_Address again{};
        ESL_String printed = ip_to_string(&ip);
        if (!ip_from_string(&again, printed.c_str()))
            __builtin_trap();
    }
    return 0;
}
