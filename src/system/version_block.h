// The program's version block and the reading of version blocks in other images.
//
// The block is 256 bytes of constant data that starts with a marker, so that the
// build can stamp the fields into the linked program (tools/qd_stamp_version) and any
// program can find the block in a file or a memory image:
//
//   offset  length  content
//        0      36  marker "42953E3E-6FC6-49b5-9964-F6F2B49774D5", no terminator
//       36       8  "256   48" (block length, three blanks, offset of the first field)
//       44       4  zero
//       48      52  field 0, product name
//      100      12  field 1, version (dotted decimal numbers)
//      112       8  field 2, build number (decimal digits)
//      120      24  field 3, build date "YYYY/MM/DD hh:mm:ss"
//      144      32  field 4, build host
//      176      12  field 5, second version
//      188      68  zero
//
// Each field is zero-terminated and zero-filled. A field starting with '*' has not
// been stamped and reads as "Unknown".
#pragma once

#include <cstddef>

enum {
    kVersionBlockSize = 256,
    kVersionMarkerLength = 36,
    kVersionFieldsOffset = 48,
    kVersionFieldsSize = 140, // bytes 48 to 187
    kVersionFieldCount = 6,
};

// The bytes of a version block as the program carries them.
struct Version_Block_Bytes {
    unsigned char bytes[kVersionBlockSize];
};

extern "C" {

// The program's own block (its own translation unit; the linker keeps it).
extern const Version_Block_Bytes qd_version_block;

// A version block found by a scan. The caller owns it (version_info_free).
struct Version_Info {
    char source[256]; // the scanned file's path (cut to 255 characters) or "memory"
    char* fields;     // copy of bytes 48 to 187 of the block, zero-terminated after them
};

// Scans a file for a block; null when the path is null, the file cannot be read or
// holds no whole block.
Version_Info* version_info_read_file(const char* path);
// Scans a memory image; null when the image is null or holds no whole block.
Version_Info* version_info_find(const char* image, int length);
// Releases a record; null is accepted.
void version_info_free(Version_Info* info);

const char* version_info_product(const Version_Info* info);
const char* version_info_version(const Version_Info* info);
const char* version_info_second_version(const Version_Info* info);
const char* version_info_build_number(const Version_Info* info);
const char* version_info_build_date(const Version_Info* info);
const char* version_info_build_host(const Version_Info* info);
// Field 0 to 5 of the record; "Unknown" for an index of 6 or more, a field that
// starts with '*', or a null record.
const char* version_info_field(const Version_Info* info, unsigned index);

} // extern "C"

// The fields of the program's own block (pointers into the block, or "Unknown").
const char* get_product();
const char* get_version();
const char* get_second_version();
const char* get_build_number();
const char* get_build_date();
const char* get_build_host();

// Position of the first occurrence of marker in bytes, or -1 (also for a length of
// 0 or less).
int find_marker(const char* bytes, int length, const char* marker, int marker_length);
