// The settings restore over any upload: the bytes are collected as the restore
// page's parser callback gets them (the first input byte picks the piece size),
// then checked and completed with the serial section. A text it takes fits the
// store's buffer with its zero byte, holds no CR or zero byte, and the store's
// reader finds this phone's serial number in it; it never crashes.
#include "config/cfg_text.h"
#include "fuzz_support.h"
#include "web/web_backup.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qdfuzz::start_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const size_t piece = 1 + data[0] * 9;
    const char* body = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    releaseRestoreBuffer();
    restoreMessage.clear();
    for (size_t at = 0; at < length; at += piece)
        if (!restoreWriteBlock(body + at, int(std::min(piece, length - at))))
            break;
    const QD::String serial("00AABBCCDDEE");
    std::string text, message;
    const bool taken = restoreBuffer && prepareRestoreText(restoreBuffer, size_t(restoreLength), restoreTooLarge,
                                                           serial, &text, &message);
    if (restoreBuffer && size_t(restoreLength) > length)
        __builtin_trap();
    releaseRestoreBuffer();
    if (!taken)
        return 0;
    if (text.size() + 1 > size_t(kRestoreBufferSize) || text.find('\r') != std::string::npos ||
        std::memchr(text.data(), 0, text.size()))
        __builtin_trap();
    CfgTextReader reader(text.data(), text.size());
    QD::String value;
    if (reader.GetSection("QD7_CONFIG") <= 0 || !reader.FindValue("SERIAL_NO", value) || !(value == serial))
        __builtin_trap();
    return 0;
}
