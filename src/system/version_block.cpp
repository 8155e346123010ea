#include "system/version_block.h"

#include "sim/sim_path.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const int kChunkSize = 16384;
const char kUnknown[] = "Unknown";

// Offsets of the six fields inside the copied field area.
const int kFieldOffsets[kVersionFieldCount] = {0, 52, 64, 72, 96, 128};

// The program's own block, seen through a pointer the compiler cannot see through:
// the stamped values are written into the file after linking, so the placeholders
// the compiler knows must never be folded into the accessors.
const unsigned char* own_block() {
    const unsigned char* p = qd_version_block.bytes;
    __asm__ volatile("" : "+r"(p));
    return p;
}

const char* own_field(int index) {
    const char* text = reinterpret_cast<const char*>(own_block() + kVersionFieldsOffset + kFieldOffsets[index]);
    return text[0] == '*' ? kUnknown : text;
}

// The record of a block found in an image (block points at its marker).
Version_Info* build_record(const unsigned char* block, const char* source) {
    if (block == nullptr || source == nullptr)
        return nullptr;
    Version_Info* info = static_cast<Version_Info*>(std::malloc(sizeof(Version_Info)));
    if (info == nullptr)
        return nullptr;
    // Longer paths are cut: the name is only shown.
    std::snprintf(info->source, sizeof info->source, "%s", source);
    // One byte more than the field area, kept zero: a field of a foreign image that
    // fills its whole length without a terminator still ends inside the copy.
    info->fields = static_cast<char*>(std::malloc(kVersionFieldsSize + 1));
    if (info->fields == nullptr) {
        std::free(info);
        return nullptr;
    }
    std::memcpy(info->fields, block + kVersionFieldsOffset, kVersionFieldsSize);
    info->fields[kVersionFieldsSize] = '\0';
    return info;
}

// The marker, taken from the program's own block so that the program image holds
// it exactly once (a second copy would be found by scans of the program file).
void copy_marker(char* out) { std::memcpy(out, own_block(), kVersionMarkerLength); }

} // namespace

int find_marker(const char* bytes, int length, const char* marker, int marker_length) {
    if (bytes == nullptr || marker == nullptr || length <= 0 || marker_length <= 0)
        return -1;
    const void* at = ::memmem(bytes, static_cast<size_t>(length), marker, static_cast<size_t>(marker_length));
    return at ? static_cast<int>(static_cast<const char*>(at) - bytes) : -1;
}

extern "C" {

Version_Info* version_info_read_file(const char* path) {
    if (path == nullptr)
        return nullptr;
    char marker[kVersionMarkerLength];
    copy_marker(marker);

    FILE* f = std::fopen(qd::sim::map_read_path(path).c_str(), "rb");
    if (f == nullptr)
        return nullptr;
    char* buffer = static_cast<char*>(std::malloc(kChunkSize));
    if (buffer == nullptr) {
        std::fclose(f);
        return nullptr;
    }

    Version_Info* info = nullptr;
    while (!std::feof(f)) {
        size_t got = std::fread(buffer, 1, kChunkSize, f);
        if (std::ferror(f) || got < kVersionBlockSize)
            break;
        int count = static_cast<int>(got);
        int p = find_marker(buffer, count, marker, kVersionMarkerLength);
        if (p >= 0 && count - p < kVersionBlockSize) {
            // The block runs on into the next chunk: read it whole from its marker.
            unsigned char block[kVersionBlockSize];
            if (std::fseek(f, static_cast<long>(p - count), SEEK_CUR) == 0 &&
                std::fread(block, 1, sizeof block, f) == sizeof block && !std::ferror(f) &&
                std::memcmp(block, marker, kVersionMarkerLength) == 0)
                info = build_record(block, path);
            break;
        }
        if (p >= 0) {
            info = build_record(reinterpret_cast<unsigned char*>(buffer) + p, path);
            break;
        }
        // A marker cut by the end of this chunk is read whole with the next one.
        if (std::fseek(f, -kVersionMarkerLength, SEEK_CUR) != 0)
            break;
    }
    std::free(buffer);
    std::fclose(f);
    return info;
}

Version_Info* version_info_find(const char* image, int length) {
    if (image == nullptr)
        return nullptr;
    char marker[kVersionMarkerLength];
    copy_marker(marker);
    int p = find_marker(image, length, marker, kVersionMarkerLength);
    if (p < 0 || length - p < kVersionBlockSize)
        return nullptr;
    return build_record(reinterpret_cast<const unsigned char*>(image) + p, "memory");
}

void version_info_free(Version_Info* info) {
    if (info == nullptr)
        return;
    std::free(info->fields);
    std::free(info);
}

const char* version_info_field(const Version_Info* info, unsigned index) {
    if (info == nullptr || info->fields == nullptr || index >= kVersionFieldCount)
        return kUnknown;
    const char* text = info->fields + kFieldOffsets[index];
    return text[0] == '*' ? kUnknown : text;
}

const char* version_info_product(const Version_Info* info) { return version_info_field(info, 0); }
const char* version_info_version(const Version_Info* info) { return version_info_field(info, 1); }
const char* version_info_build_number(const Version_Info* info) { return version_info_field(info, 2); }
const char* version_info_build_date(const Version_Info* info) { return version_info_field(info, 3); }
const char* version_info_build_host(const Version_Info* info) { return version_info_field(info, 4); }
const char* version_info_second_version(const Version_Info* info) { return version_info_field(info, 5); }

} // extern "C"

const char* get_product() { return own_field(0); }
const char* get_version() { return own_field(1); }
const char* get_build_number() { return own_field(2); }
const char* get_build_date() { return own_field(3); }
const char* get_build_host() { return own_field(4); }
const char* get_second_version() { return own_field(5); }
