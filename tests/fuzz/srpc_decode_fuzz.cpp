// The unit-test link's zero-run decoding: any input decodes at capacities 0, 2,
// 257 and 1280 without writing past the capacity, and a length it reports never
// exceeds it. What decodes encodes again and decodes back to the same bytes.
#include "diag/srpc/srpc_msg.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096)
        return 0;
    // The input in an allocation of its own size, so a read past it is seen.
    std::vector<uint8_t> input(data, data + size);
    for (int capacity : {0, 2, 257, 1280}) {
        // Exactly the capacity: a write past it lands outside the allocation.
        std::vector<uint8_t> out(static_cast<size_t>(capacity));
        int n = RQ_Srpc::ZeroUnpack(input.data(), static_cast<int>(input.size()), out.data(), capacity);
        if (n > capacity)
            std::abort();
        if (n < 0)
            continue;
        out.resize(static_cast<size_t>(n));
        std::vector<uint8_t> encoded(static_cast<size_t>(n) + 2);
        int e = RQ_Srpc::ZeroPack(out.data(), n, encoded.data(), static_cast<int>(encoded.size()));
        if (e < 0)
            std::abort(); // a record always fits its own size plus 2
        std::vector<uint8_t> back(static_cast<size_t>(n));
        if (RQ_Srpc::ZeroUnpack(encoded.data(), e, back.data(), n) != n || back != out)
            std::abort();
    }
    return 0;
}
