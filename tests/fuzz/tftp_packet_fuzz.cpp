// TFTP packets: any bytes as a datagram from the server's transfer port, read by
// a transfer in any state (first byte: download or upload and whether the last
// block went out; next two: the block expected). The reader stays inside the
// 516-byte packet buffer, a message it hands out ends inside that buffer, and
// only a download takes data.
#include "fuzz_support.h"
#include "net/tftp_client.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qdfuzz::start_library();
    if (size < 3)
        return 0;
    const bool download = data[0] & 1, last = data[0] & 2;
    const uint32_t expected = (uint32_t(data[1]) << 8 | data[2]) + ((data[0] & 4) ? 0x10000u : 0u);
    data += 3;
    size -= 3;
    const size_t n = size < TFTPClient::PKTSIZE ? size : size_t(TFTPClient::PKTSIZE);
    std::vector<unsigned char> packet(TFTPClient::PKTSIZE, 0xA5); // exactly the packet buffer
    std::memcpy(packet.data(), data, n);
    const TFTPClient::Reading r = TFTPClient::read_packet(packet.data(), n, download, expected, last);
    switch (r.kind) {
    case TFTPClient::Reading::DATA:
        if (!download || r.length != n - 4 || r.length > TFTPClient::SEGSIZE || r.value != (expected & 0xFFFF))
            __builtin_trap();
        break;
    case TFTPClient::Reading::REPEAT:
        if (!download || expected < 2)
            __builtin_trap();
        break;
    case TFTPClient::Reading::ACK:
        if (download)
            __builtin_trap();
        break;
    case TFTPClient::Reading::ERROR: {
        const char* begin = reinterpret_cast<const char*>(packet.data());
        if (r.text && r.text >= begin && r.text < begin + packet.size() &&
            std::memchr(r.text, 0, size_t(begin + packet.size() - r.text)) == nullptr)
            __builtin_trap();
        break;
    }
    default:
        if (n >= 4 && data[0] == 0 && data[1] == 5)
            __builtin_trap(); // every error packet is taken
        break;
    }
    return 0;
}
