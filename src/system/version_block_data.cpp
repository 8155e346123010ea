// The program's version block, alone in its translation unit: the build stamps its
// fields into the linked program, so nothing here may be folded into code elsewhere.
// The readers (version_block.cpp) look at it only through an opaque pointer.
#include "system/version_block.h"

namespace {

constexpr void put(unsigned char* at, const char* text, int length) {
    for (int i = 0; i < length; ++i)
        at[i] = static_cast<unsigned char>(text[i]);
}

constexpr int length_of(const char* text) {
    int n = 0;
    while (text[n])
        ++n;
    return n;
}

// Placeholders until the build stamps the fields: only the leading '*' matters.
constexpr Version_Block_Bytes make_block() {
    Version_Block_Bytes b{};
    put(b.bytes + 0, "42953E3E-6FC6-49b5-9964-F6F2B49774D5", kVersionMarkerLength);
    put(b.bytes + 36, "256   48", 8);
    put(b.bytes + 48, "*product", length_of("*product"));
    put(b.bytes + 100, "*version", length_of("*version"));
    put(b.bytes + 112, "*build", length_of("*build"));
    put(b.bytes + 120, "*date", length_of("*date"));
    put(b.bytes + 144, "*host", length_of("*host"));
    put(b.bytes + 176, "*version", length_of("*version"));
    return b;
}

} // namespace

extern "C" __attribute__((used)) const Version_Block_Bytes qd_version_block = make_block();
