// Answers of DHCP servers: any bytes as a link-level and as a UDP DHCP datagram
// to a fixed transaction and hardware address, with the option search over what
// is accepted. Nothing is read outside the datagram and texts stay printable.
#include "fuzz_support.h"
#include "net/dhcp_client.h"

#include <cstdint>
#include <cstring>

namespace {

void check_text(const ESL_String& field) {
    if (field.length() > 255)
        __builtin_trap();
    for (size_t i = 0; i < field.length(); ++i)
        if (field.c_str()[i] < 0x21 || field.c_str()[i] > 0x7e)
            __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qdfuzz::start_library();
    static const uint8_t mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
    // The transaction and address the seeds answer; inputs may carry others.
    const uint32_t xid = 0x12345678;
    for (bool raw : {true, false}) {
        DhcpAnswer answer;
        // An exact-size copy, so that a read past the datagram is caught.
        uint8_t* copy = new uint8_t[size ? size : 1];
        if (size)
            std::memcpy(copy, data, size);
        const DhcpVerdict verdict = dhcp_parse_answer(copy, size, raw, xid, mac, &answer);
        delete[] copy;
        if (verdict.text)
            continue;
        DHCP_Config c;
        dhcp_read_options(answer.message, answer.siaddr, &c);
        check_text(c.host_name);
        check_text(c.domain);
        if ((c.valid & DHCP_Config::VALID_TFTP) && c.tftp.length() > 255)
            __builtin_trap();
        const DhcpLeaseTimes t = dhcp_lease_times(answer.message);
        if (t.lease == 0 || t.t1 > t.t2 || t.t2 > t.lease)
            __builtin_trap();
    }

    return 0;
}
