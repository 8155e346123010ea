// Ini files: named sections of key=value lines.
//
// Text form: a line end is any run of LF and CR characters (empty lines vanish).
// A line whose very first character is '[' is a header; the section name is the
// text up to the first ']' (blanks kept), the rest of the line is ignored, and a
// header without ']' names nothing but still ends the section above it. Any other
// line is a body line: the key runs from its first non-blank to the first '='
// (trailing blanks and tabs removed, never empty), the value from after '=' and
// the blanks that follow to the end of the line, unchanged. Lines without '=' or
// with an empty key are ignored; there is no comment syntax. Section names
// compare without regard to letter case.
//
// The section readers copy what they find into the caller's buffer in the packed
// form (every key=value entry followed by a NUL, then one more NUL) and return the
// length before the final NUL. A line that does not fit is dropped whole, never
// cut; later lines are still tried. Turn the result into a string list with
// esl_split_multi_string(list, buffer, length).
//
// File names are used as given: callers map phone paths to the simulation root.
#pragma once

#include "esl/esl_string.h"
#include "esl/esl_types.h"
#include "esl/esl_vector.h"

#include <cstddef>
#include <cstdio>

// Cursor over text in memory; the readers advance it, so successive calls on the
// same record continue where the previous one stopped.
struct ini_buffer {
    const char* cur_; // next character
    const char* end_; // one past the last
};

// Character source of the readers.
class ini_parser_stream {
public:
    // The next character as 0..255, or -1 at the end of the input.
    virtual int get() = 0;
    // Gives back the character just read (one at a time). Giving back -1 does nothing.
    virtual void unget(int ch) = 0;

protected:
    ~ini_parser_stream() = default;
};

// Reads a C stream from its current position on.
class FILE_stream : public ini_parser_stream {
public:
    explicit FILE_stream(FILE* file) : file_(file) {}
    int get() override;
    void unget(int ch) override;

private:
    FILE* file_;
};

// Reads the memory of an ini_buffer, advancing the caller's record.
class buffer_stream : public ini_parser_stream {
public:
    explicit buffer_stream(ini_buffer* buf);
    int get() override;
    void unget(int ch) override;

private:
    ini_buffer* buf_;
};

// The first section named name from the current position; 0 when there is none
// or it holds no entry.
size_t ini_get_section(FILE* file, const char* name, char* buffer, size_t size);
size_t ini_get_section(ini_buffer* source, const char* name, char* buffer, size_t size);
// The same over the text from begin to end.
size_t ini_get_section(const char* begin, const char* end, const char* name, char* buffer, size_t size);

// All header names from the current position, one string each.
size_t ini_get_section_names(FILE* file, char* buffer, size_t size);
size_t ini_get_section_names(ini_buffer* source, char* buffer, size_t size);

// The body lines from the current position up to the first header.
size_t ini_get_unnamed_section(FILE* file, char* buffer, size_t size);
size_t ini_get_unnamed_section(ini_buffer* source, char* buffer, size_t size);

// Size of the scratch buffer used to read a file whose size is reported as
// file_size: 4096 when the size is unknown (0 or less, as for /proc files), at
// most 1 MiB.
size_t esl_ini_scratch_size(long file_size);

class ESL_Ini_Section {
public:
    // A section with the entries of packed text (as the readers return it).
    ESL_Ini_Section(const char* name, const char* packed, size_t length);

    ESL_Ini_Section(const ESL_Ini_Section&) = delete;
    ESL_Ini_Section& operator=(const ESL_Ini_Section&) = delete;

    const ESL_String& name() const { return name_; }
    // One key=value string per kept line, in file order.
    const ESL_Pointer_Vector<ESL_String>& entries() const { return entries_; }

private:
    ESL_String name_;
    ESL_Pointer_Vector<ESL_String> entries_;
};

// Every section of a file or of text in memory, loaded once; read-only afterwards.
// Of sections with the same name (ignoring case) the first one wins.
class ESL_Ini_File {
public:
    // An unreadable file gives no sections. A file without any header gives one
    // section named "" with its lines.
    explicit ESL_Ini_File(const char* file_name);
    // Text without any header gives no sections.
    ESL_Ini_File(const char* text, size_t size);

    ESL_Ini_File(const ESL_Ini_File&) = delete;
    ESL_Ini_File& operator=(const ESL_Ini_File&) = delete;

    ESL_UINT32 count() const { return sections_.size(); }
    // Empties list, then adds every section name in file order.
    void get_section_names(ESL_Pointer_Vector<ESL_String>& list) const;
    // The first section whose name equals name ignoring case, or null.
    const ESL_Ini_Section* find_section(const char* name) const;
    // Asserts index < count().
    const ESL_Ini_Section* section(ESL_UINT32 index) const { return sections_[index]; }

private:
    void load(ini_parser_stream& stream, void (*rewind)(void*), void* context, size_t scratch_size,
              bool unnamed_section);

    ESL_Pointer_Vector<ESL_Ini_Section> sections_;
};
