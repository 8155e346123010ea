// STUN messages: any bytes as a datagram from a STUN server. Nothing is read
// outside the datagram (an exact-size copy), an accepted message has consumed
// exactly its length field, and its texts stay terminated inside their fields.
#include "fuzz_support.h"
#include "net/stun_client.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qdfuzz::start_library();
    static QD::StunClient* client = new QD::StunClient;
    if (size > QD::StunClient::RECEIVE_BUFFER)
        size = QD::StunClient::RECEIVE_BUFFER;
    std::vector<unsigned char> copy(data, data + size);
    auto message = std::make_unique<QD::StunMessage>();
    std::memset(message.get(), 0, sizeof *message);
    if (client->parse_message(copy.data(), int(copy.size()), message.get())) {
        if (size < 20u + message->length)
            __builtin_trap();
        if (message->has_error_code && std::memchr(message->error_code.reason, 0, 256) == nullptr)
            __builtin_trap();
        if (message->has_username && std::memchr(message->username.value, 0, 256) == nullptr)
            __builtin_trap();
        if (message->has_unknown_attributes && message->unknown_attributes.count > 4)
            __builtin_trap();
        // What was accepted encodes again within the encoder's buffer.
        unsigned char wire[QD::StunClient::ENCODE_BUFFER];
        if (client->encode_message(*message, wire, sizeof wire) > int(sizeof wire))
            __builtin_trap();
    }
    return 0;
}
