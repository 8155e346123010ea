#include "esl/esl_ini.h"

#include "esl/esl_allocator.h"
#include "esl/esl_assert.h"
#include "esl/esl_string_list.h"

#include <memory>
#include <strings.h>

// ---------------------------------------------------------------------------
// Character sources

int FILE_stream::get() { return getc(file_); }

void FILE_stream::unget(int ch) {
    if (ch >= 0)
        ungetc(ch, file_);
}

buffer_stream::buffer_stream(ini_buffer* buf) : buf_(buf) {
    ESL_ASSERT(buf_);
    ESL_ASSERT(buf_->cur_ <= buf_->end_);
}

int buffer_stream::get() {
    if (buf_->cur_ < buf_->end_)
        return static_cast<unsigned char>(*buf_->cur_++);
    return -1;
}

void buffer_stream::unget(int ch) {
    if (ch < 0)
        return; // the end of the input was not consumed
    --buf_->cur_;
    ESL_ASSERT(*buf_->cur_ == (char)ch);
}

// ---------------------------------------------------------------------------
// Readers

namespace {

bool is_line_end(int c) { return c == '\n' || c == '\r'; }
bool is_blank(int c) { return c == ' ' || c == '\t'; }

// Reads up to the line end; an LF or CR is given back.
void skip_to_line_end(ini_parser_stream& s) {
    for (int c = s.get(); c != -1; c = s.get()) {
        if (is_line_end(c)) {
            s.unget(c);
            return;
        }
    }
}

// Reads every LF and CR; the first other character is given back.
void skip_line_ends(ini_parser_stream& s) {
    int c = s.get();
    while (is_line_end(c))
        c = s.get();
    s.unget(c);
}

void skip_blanks(ini_parser_stream& s) {
    int c = s.get();
    while (is_blank(c))
        c = s.get();
    s.unget(c);
}

// Reads one body line and writes it as key=value followed by a NUL at pos.
// Returns the new write position; pos itself when the line is dropped (no '=',
// empty key, a NUL byte in it, or no room before limit).
char* read_body_line(ini_parser_stream& s, char* pos, char* limit) {
    skip_blanks(s);
    char* const line = pos;
    bool has_equals = false;
    // A NUL byte would split the entry in the packed form (or end the list);
    // such a line is dropped like one that does not fit.
    bool has_nul = false;
    for (;;) {
        if (pos >= limit) {
            skip_to_line_end(s);
            return line;
        }
        int c = s.get();
        if (c == -1)
            break;
        if (is_line_end(c)) {
            s.unget(c);
            break;
        }
        if (c == '=' && !has_equals) {
            if (pos == line) {
                skip_to_line_end(s);
                return line;
            }
            while (pos > line && is_blank(pos[-1]))
                --pos;
            skip_blanks(s);
            *pos++ = '=';
            has_equals = true;
        } else if (c == 0) {
            has_nul = true;
        } else {
            *pos++ = static_cast<char>(c);
        }
    }
    if (!has_equals || has_nul)
        return line;
    *pos++ = 0;
    return pos;
}

// Body lines up to the next header (left unread) or the end of the input.
char* read_section_body(ini_parser_stream& s, char* pos, char* limit) {
    while (pos < limit) {
        int c = s.get();
        if (c == -1)
            break;
        s.unget(c);
        if (c == '[')
            break;
        pos = read_body_line(s, pos, limit);
        skip_line_ends(s);
    }
    return pos;
}

// Compares the header after its '[' with name. Letters match either case (the
// two characters may differ by exactly 32). A header without ']' never matches,
// and its line end is left for the caller.
bool header_matches(ini_parser_stream& s, const char* name) {
    const unsigned char* wanted = reinterpret_cast<const unsigned char*>(name);
    for (;;) {
        int c = s.get();
        if (c == -1)
            return false;
        if (is_line_end(c)) {
            s.unget(c);
            return false;
        }
        if (c == ']') {
            skip_to_line_end(s);
            return *wanted == 0;
        }
        if (*wanted == 0 || !(c == *wanted || c - *wanted == 32 || *wanted - c == 32)) {
            skip_to_line_end(s);
            return false;
        }
        ++wanted;
    }
}

// Skips the lines before the next header; true once its '[' has been read.
bool next_header(ini_parser_stream& s) {
    for (;;) {
        int c = s.get();
        if (c == -1)
            return false;
        if (c == '[')
            return true;
        s.unget(c);
        skip_to_line_end(s);
        skip_line_ends(s);
    }
}

size_t read_section(ini_parser_stream& s, const char* name, char* buffer, size_t size) {
    if (size == 0)
        return 0;
    if (!name)
        name = "";
    char* pos = buffer;
    char* const limit = buffer + size - 1;
    while (pos < limit && next_header(s)) {
        bool match = header_matches(s, name);
        skip_line_ends(s);
        if (match) {
            pos = read_section_body(s, pos, limit);
            break;
        }
    }
    *pos = 0;
    return size_t(pos - buffer);
}

size_t read_section_names(ini_parser_stream& s, char* buffer, size_t size) {
    if (size == 0)
        return 0;
    char* pos = buffer;
    char* const limit = buffer + size - 1;
    while (pos < limit && next_header(s)) {
        char* const start = pos;
        bool closed = false, fits = true, has_nul = false;
        for (;;) {
            int c = s.get();
            if (c == -1)
                break;
            if (is_line_end(c)) {
                s.unget(c);
                break;
            }
            if (c == ']') {
                closed = true;
                skip_to_line_end(s);
                break;
            }
            if (pos >= limit) {
                fits = false;
                skip_to_line_end(s);
                break;
            }
            if (c == 0)
                has_nul = true;
            else
                *pos++ = static_cast<char>(c);
        }
        // The name and its NUL must stay below the limit.
        if (closed && fits && !has_nul && pos > start && pos < limit)
            *pos++ = 0;
        else
            pos = start;
        skip_line_ends(s);
    }
    *pos = 0;
    return size_t(pos - buffer);
}

size_t read_unnamed_section(ini_parser_stream& s, char* buffer, size_t size) {
    if (size == 0)
        return 0;
    char* pos = read_section_body(s, buffer, buffer + size - 1);
    *pos = 0;
    return size_t(pos - buffer);
}

} // namespace

size_t ini_get_section(FILE* file, const char* name, char* buffer, size_t size) {
    FILE_stream s(file);
    return read_section(s, name, buffer, size);
}

size_t ini_get_section(ini_buffer* source, const char* name, char* buffer, size_t size) {
    buffer_stream s(source);
    return read_section(s, name, buffer, size);
}

size_t ini_get_section(const char* begin, const char* end, const char* name, char* buffer, size_t size) {
    ini_buffer source = {begin, end};
    return ini_get_section(&source, name, buffer, size);
}

size_t ini_get_section_names(FILE* file, char* buffer, size_t size) {
    FILE_stream s(file);
    return read_section_names(s, buffer, size);
}

size_t ini_get_section_names(ini_buffer* source, char* buffer, size_t size) {
    buffer_stream s(source);
    return read_section_names(s, buffer, size);
}

size_t ini_get_unnamed_section(FILE* file, char* buffer, size_t size) {
    FILE_stream s(file);
    return read_unnamed_section(s, buffer, size);
}

size_t ini_get_unnamed_section(ini_buffer* source, char* buffer, size_t size) {
    buffer_stream s(source);
    return read_unnamed_section(s, buffer, size);
}

// ---------------------------------------------------------------------------
// Loaded files

namespace {

const size_t kMaxScratch = 1048576;

// Scratch buffer freed on every way out.
class Scratch {
public:
    explicit Scratch(size_t size)
        : data_(static_cast<char*>(ESL_Malloc_Allocator::allocate(size))), size_(size) {}
    ~Scratch() { ESL_Malloc_Allocator::deallocate(data_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    char* data() const { return data_; }
    size_t size() const { return size_; }

private:
    char* data_;
    size_t size_;
};

// Room for the text itself plus the NULs of the packed form: a single line
// without a header needs two bytes more than it has.
size_t scratch_for(size_t text_size) { return text_size > SIZE_MAX - 2 ? text_size : text_size + 2; }

void rewind_file(void* context) { rewind(static_cast<FILE*>(context)); }

struct Memory_Text {
    ini_buffer cursor;
    const char* start;
};

void rewind_buffer(void* context) {
    Memory_Text* t = static_cast<Memory_Text*>(context);
    t->cursor.cur_ = t->start;
}

} // namespace

size_t esl_ini_scratch_size(long file_size) {
    if (file_size <= 0)
        return 4096;
    size_t n = scratch_for(static_cast<unsigned long>(file_size));
    return n > kMaxScratch ? kMaxScratch : n;
}

ESL_Ini_Section::ESL_Ini_Section(const char* name, const char* packed, size_t length)
    : name_(name), entries_(16) {
    esl_split_multi_string(entries_, packed, length);
}

ESL_Ini_File::ESL_Ini_File(const char* file_name) : sections_(16, true) {
    FILE* f = fopen(file_name, "r");
    if (!f)
        return;
    struct Closer {
        FILE* f;
        ~Closer() { fclose(f); }
    } closer = {f};
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0)
        size = ftell(f);
    rewind(f);
    FILE_stream stream(f);
    load(stream, rewind_file, f, esl_ini_scratch_size(size), true);
}

ESL_Ini_File::ESL_Ini_File(const char* text, size_t size) : sections_(16, true) {
    Memory_Text memory = {{text, text + size}, text};
    buffer_stream stream(&memory.cursor);
    load(stream, rewind_buffer, &memory, scratch_for(size), false);
}

void ESL_Ini_File::load(ini_parser_stream& stream, void (*rewind)(void*), void* context,
                        size_t scratch_size, bool unnamed_section) {
    Scratch scratch(scratch_size);
    size_t length = read_section_names(stream, scratch.data(), scratch.size());
    if (length == 0) {
        if (!unnamed_section)
            return;
        rewind(context);
        length = read_unnamed_section(stream, scratch.data(), scratch.size());
        if (length) {
            std::unique_ptr<ESL_Ini_Section> s(new ESL_Ini_Section("", scratch.data(), length));
            sections_.push_back(s.get());
            s.release();
        }
        return;
    }
    ESL_Pointer_Vector<ESL_String> names(16);
    esl_split_multi_string(names, scratch.data(), length);
    sections_.reserve(names.size());
    rewind(context);
    for (ESL_UINT32 i = 0; i < names.size(); ++i) {
        const char* name = names[i].c_str();
        // Each read goes on from where the previous one stopped.
        length = read_section(stream, name, scratch.data(), scratch.size());
        if (find_section(name))
            continue; // the first section of a name wins
        std::unique_ptr<ESL_Ini_Section> s(new ESL_Ini_Section(name, scratch.data(), length));
        sections_.push_back(s.get());
        s.release();
    }
}

void ESL_Ini_File::get_section_names(ESL_Pointer_Vector<ESL_String>& list) const {
    esl_clear_strings(list);
    for (ESL_UINT32 i = 0; i < sections_.size(); ++i)
        esl_add_string(list, sections_[i]->name());
}

const ESL_Ini_Section* ESL_Ini_File::find_section(const char* name) const {
    if (!name)
        name = "";
    for (ESL_UINT32 i = 0; i < sections_.size(); ++i) {
        if (strcasecmp(sections_[i]->name().c_str(), name) == 0)
            return sections_[i];
    }
    return nullptr;
}
