// DNS SRV answers: any bytes as the answer of an SRV query. Nothing is read
// outside the answer (an exact-size copy of at most 512 bytes), an answer is
// either refused with an error or read into records whose count matches its
// header.
#include "fuzz_support.h"
#include "net/dns_srv.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qdfuzz::start_library();
    if (size > INSRV_ANSWER_SIZE)
        size = INSRV_ANSWER_SIZE;
    std::vector<unsigned char> copy(data, data + size);
    std::vector<DnsSrvRecord> records;
    bool usable = false;
    const int error = insrv_read_answer(copy.data(), int(copy.size()), records, &usable);
    if (error > 0)
        __builtin_trap();
    if (error == 0) {
        if (!usable || records.empty() || records.size() != size_t(copy[6] << 8 | copy[7]))
            __builtin_trap();
    } else if (!usable && !records.empty()) {
        __builtin_trap();
    }
    for (const DnsSrvRecord& r : records)
        if (r.target.size() > 1024)
            __builtin_trap();
    return 0;
}
