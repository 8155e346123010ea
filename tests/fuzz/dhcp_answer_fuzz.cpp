// Answers of DHCP and SNTP servers: any bytes as a DHCP answer to a fixed
// hardware address and as an SNTP answer to a fixed request. Nothing is read
// outside the datagram, texts stay printable and terminated within their fields,
// and a refused answer says why.
#include "fuzz_support.h"
#include "net/dhcp_client.h"
#include "net/sntp.h"

#include <cstdint>
#include <cstring>

namespace {

void check_text(const char* field, size_t size) {
    size_t n = ::strnlen(field, size);
    if (n >= size)
        __builtin_trap();
    for (size_t i = 0; i < n; ++i)
        if (field[i] < 0x21 || field[i] > 0x7e)
            __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint8_t mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
    DhcpAnswer answer;
    if (dhcp_parse_answer(data, size, mac, &answer)) {
        const DHCP_Config& c = answer.config;
        check_text(c.host_name, sizeof c.host_name);
        check_text(c.domain, sizeof c.domain);
        check_text(c.tftp_server, sizeof c.tftp_server);
        if ((c.options & DHCP_Config::OPT_ADDRESS) && (c.address == 0 || c.address == 0xFFFFFFFFu))
            __builtin_trap();
        if (answer.type == 0)
            __builtin_trap();
    }

    // The same bytes as an SNTP answer; its originate field decides what was sent.
    uint64_t sent = 0;
    if (size >= 32)
        for (int i = 24; i < 32; ++i)
            sent = sent << 8 | data[i];
    QD::SntpSample sample;
    const char* why = nullptr;
    if (!QD::sntp_parse_answer(data, size, sent, 1700000000LL * 1000000, &sample, &why)) {
        if (!why)
            __builtin_trap();
    } else if (sample.delay_us < 0 || sample.stratum < 1 || sample.stratum > 15) {
        __builtin_trap();
    }
    return 0;
}
