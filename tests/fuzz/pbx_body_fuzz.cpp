// Bodies of the PBX event package: any bytes are read section by section as a
// NOTIFY body. Entries stay inside the reader's bound, keys and values hold no
// line end, and every value read is written into a status report and read back
// unchanged.
#include "control/pbx_event_package.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

bool has_line_end(const QD::String& s) {
    return std::memchr(s.c_str(), '\n', s.length()) != nullptr || std::memchr(s.c_str(), '\r', s.length()) != nullptr;
}

// Entries hold a key without "=" or line ends and fit the section bound.
void check_section(const PbxSection& section) {
    size_t packed = 0;
    for (const PbxEntry& entry : section.entries()) {
        if (entry.key.empty() || std::strchr(entry.key.c_str(), '=') != nullptr || has_line_end(entry.key) ||
            has_line_end(entry.value))
            __builtin_trap();
        packed += entry.key.length() + 1 + entry.value.length() + 1;
    }
    if (packed > kPbxSectionBufferSize - 1)
        __builtin_trap();
}

// A value read from a body survives being written as the location and read again.
void check_round_trip(const QD::String& value) {
    if (value.empty() || value.length() > 900)
        return;
    PbxPhoneStatus status;
    status.location = value;
    QD::String body = PbxStatusReportBody(status);
    if (PbxGetIniValue(body.c_str(), body.length(), kPbxSectionLocation, kPbxKeyName) != value)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qdfuzz::start_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input's size, so a read past the length is caught.
    std::vector<char> bytes(data, data + size);
    const char* body = bytes.empty() ? nullptr : bytes.data();

    static const char* const sections[] = {kPbxSectionEvent,  kPbxSectionPagingGroups, kPbxSectionAction,
                                           kPbxSectionDnd,    kPbxSectionLocation,     kPbxSectionPresence,
                                           kPbxSectionCapabilities};
    for (const char* name : sections) {
        PbxSection section = PbxReadSection(body, size, name);
        check_section(section);
        if (!section.empty()) {
            check_round_trip(section.First(section.entries()[0].key.c_str()));
            check_round_trip(section.Last(section.entries().back().key.c_str()));
        }
    }
    std::vector<QD::String> names = PbxEventNames(body, size);
    for (const QD::String& name : names)
        PbxErrorBody(name.c_str(), PbxErrorFor(PBX_ERR_NO_SESSION, name.c_str()));
    std::vector<PbxPagingGroup> groups = PbxReadPagingGroups(body, size);
    if (groups.size() > kPbxSectionBufferSize / 2)
        __builtin_trap();
    return 0;
}
