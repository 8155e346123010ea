// Ini files and section readers: any text, loaded whole and read section by
// section into buffers of every size; the packed output always stays inside its
// buffer and keeps its shape.
#include "esl/esl_ini.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Packed text: entries ended by NULs and one more NUL at length.
void check_packed(const std::vector<char>& buf, size_t length, size_t size) {
    if (length == 0)
        return;
    if (length >= size || buf[length] != '\0' || buf[length - 1] != '\0')
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qdfuzz::start_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte sets the reader buffers' size; a name to look up may follow
    // before the first NUL.
    const size_t buffer_size = 1 + data[0] * 4u;
    std::string name, text;
    qdfuzz::split(data + 1, size - 1, name, text);
    if (text.empty())
        text.swap(name);

    {
        ESL_Ini_File file(text.data(), text.size());
        ESL_Pointer_Vector<ESL_String> names;
        file.get_section_names(names);
        for (ESL_UINT32 i = 0; i < file.count(); ++i)
            file.find_section(file.section(i)->name().c_str());
        file.find_section(name.c_str());
    }

    std::vector<char> buf(buffer_size + 1, '#');
    const char* begin = text.data();
    const char* end = begin + text.size();
    check_packed(buf, ini_get_section(begin, end, name.c_str(), buf.data(), buffer_size), buffer_size);

    ini_buffer cursor = {begin, end};
    check_packed(buf, ini_get_unnamed_section(&cursor, buf.data(), buffer_size), buffer_size);
    cursor = {begin, end};
    check_packed(buf, ini_get_section_names(&cursor, buf.data(), buffer_size), buffer_size);
    if (buf[buffer_size] != '#')
        __builtin_trap();
    return 0;
}
