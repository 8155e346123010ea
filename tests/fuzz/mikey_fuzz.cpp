// MIKEY messages from a received SDP: any bytes, Base64-encoded, are processed as a
// first message and as the answer to a request of our own; the text itself is
// also processed as it is. Nothing may crash or read outside the message, and no
// received text lets a side answer without keys of its own.
#include "core/base64.h"
#include "fuzz_support.h"
#include "rtp/mikey_sa.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qdfuzz::start_library();
    std::string raw(reinterpret_cast<const char*>(data), size);
    std::vector<char> text(size * 2 + 8);
    if (base64_encode(data, size, text.data(), text.size(), 16000) != 0)
        return 0;

    MIKEY_SA fresh;
    fresh.set_local_nai("fuzz@127.0.0.1");
    fresh.process_message(text.data());
    fresh.process_message(raw.c_str());
    if (fresh.is_complete() && (fresh.get_tek_length() != 16 || fresh.get_salt_length() != 14))
        __builtin_trap();
    // A response (which announces keys) comes only from a side keyed by a request.
    QD::String answer;
    const bool keyed = fresh.is_complete();
    if (fresh.create_response(1, 2, answer) == 0 && !keyed)
        __builtin_trap();

    MIKEY_SA waiting;
    waiting.set_local_nai("fuzz@127.0.0.1");
    QD::String request;
    if (waiting.create_request(1, 2, request) != 0)
        __builtin_trap();
    waiting.process_message(text.data());
    return 0;
}
