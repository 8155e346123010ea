// HTTP replies: any bytes as what a server sent, split into header and body as
// the HTTP client does. Nothing is read outside the reply (an exact-size copy),
// the header never ends past the reply, and the status and reason texts stay
// NUL-terminated inside their fields.
#include "fuzz_support.h"
#include "net/http_client.h"

#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qdfuzz::start_library();
    // An allocation of exactly the input's size, never null (an empty vector's data()
    // is, and the split must be given a real buffer even for an empty reply).
    std::unique_ptr<char[]> reply(new char[size]);
    if (size)
        std::memcpy(reply.get(), data, size);
    char status[4], reason[32];
    const long length = long(size);
    const long header = HTTP_client::split_reply(reply.get(), length, status, reason);
    const long end = HTTP_client::header_end(reply.get(), length);
    if (header < 0 || header > length || (end >= 0 && (end != header || end < 2)) || (end < 0 && header != length))
        __builtin_trap();
    if (status[3] != 0 || reason[31] != 0 || std::strlen(status) > 3 || std::strlen(reason) > 31)
        __builtin_trap();
    return 0;
}
