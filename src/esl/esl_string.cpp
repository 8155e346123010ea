#include "esl/esl_string.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "esl/esl_assert.h"
#include "esl/esl_atomic.h"
#include "esl/esl_exception.h"
#include "esl/esl_format.h"
#include "esl/esl_string_manager.h"
#include "sim/sim_path.h"

namespace {

const char empty_text[1] = {0};

// Capacities are stored in 32 bits; a text that cannot be described is as
// impossible to have as one the heap refuses.
constexpr size_t max_capacity = 0xFFFFFFF0u;

char* allocate_text(size_t capacity)
{
    if (capacity > max_capacity)
        throw ESL_Out_Of_Memory();
    return static_cast<char*>(ESL_String_Manager::allocate(capacity + 1));
}

// A private descriptor with an empty text of the given capacity (bits already set).
ESL_String_Data* new_descriptor(size_t capacity)
{
    char* text = allocate_text(capacity);
    void* d;
    try {
        d = ESL_String_Manager::allocate(sizeof(ESL_String_Data));
    } catch (...) {
        ESL_String_Manager::deallocate(text, capacity + 1);
        throw;
    }
    text[0] = 0;
    return new (d) ESL_String_Data{text, 1, 0, static_cast<std::uint32_t>(capacity)};
}

bool unshared(ESL_String_Data* d)
{
    return esl_atomic_read(&d->ref_count_) < 2;
}

// Output record of vformat: the window first, then the descriptor it writes into.
struct String_Output {
    esl_format_buffer buffer;
    ESL_String_Data* data;
};

// Grows the text block to twice its capacity and continues at the same offset.
int string_flush(esl_format_buffer* buffer)
{
    ESL_String_Data* data = reinterpret_cast<String_Output*>(buffer)->data;
    ESL_ASSERT(data->ref_count_ == 1);
    size_t offset = static_cast<size_t>(buffer->next - data->text_);
    size_t capacity = (static_cast<size_t>(data->capacity_) * 2) | 3;
    char* text = allocate_text(capacity);
    std::memcpy(text, data->text_, data->capacity_);
    ESL_String_Manager::deallocate(data->text_, data->capacity_ + 1);
    data->text_ = text;
    data->capacity_ = static_cast<std::uint32_t>(capacity);
    buffer->next = text + offset;
    buffer->end = text + capacity;
    return 0;
}

}  // namespace

ESL_String_Data ESL_String::null_string_descriptor_ = {const_cast<char*>(empty_text), 2, 0, 1};

ESL_String::ESL_String() : data_(&null_string_descriptor_)
{
    esl_atomic_increment(&data_->ref_count_);
}

ESL_String::ESL_String(const char* s, size_t min_capacity)
{
    init(s, s ? std::strlen(s) : 0, min_capacity);
}

ESL_String::ESL_String(const char* s, size_t length, size_t min_capacity)
{
    init(s, length, min_capacity);
}

ESL_String::ESL_String(Capacity_Tag, size_t capacity) : data_(new_descriptor(capacity | 3)) {}

ESL_String::ESL_String(const ESL_String& other) : data_(other.data_)
{
    esl_atomic_increment(&data_->ref_count_);
}

ESL_String::~ESL_String()
{
    release(data_);
}

void ESL_String::init(const char* s, size_t length, size_t min_capacity)
{
    size_t capacity = length > min_capacity ? length : min_capacity;
    if (length == 0 && capacity == 0) {
        esl_atomic_increment(&null_string_descriptor_.ref_count_);
        data_ = &null_string_descriptor_;
        return;
    }
    ESL_String_Data* d = new_descriptor(capacity | 3);
    if (length)
        std::memcpy(d->text_, s, length);
    d->text_[length] = 0;
    d->length_ = static_cast<std::uint32_t>(length);
    data_ = d;
}

void ESL_String::release(ESL_String_Data* desc)
{
    if (esl_atomic_decrement(&desc->ref_count_) != 0)
        return;
    ESL_ASSERT(desc != &null_string_descriptor_);
    ESL_String_Manager::deallocate(desc->text_, size_t(desc->capacity_) + 1);
    ESL_String_Manager::deallocate(desc, sizeof(ESL_String_Data));
}

ESL_String& ESL_String::operator=(const ESL_String& other)
{
    if (this != &other) {
        release(data_);
        data_ = other.data_;
        esl_atomic_increment(&data_->ref_count_);
    }
    return *this;
}

ESL_String& ESL_String::operator=(const char* s)
{
    return assign(s, s ? std::strlen(s) : 0);
}

ESL_String& ESL_String::assign(const char* s, size_t length)
{
    if (length == 0) {
        clear();
        return *this;
    }
    if (unshared(data_) && data_->capacity_ >= length) {
        // memmove: s may point into this very text.
        std::memmove(data_->text_, s, length);
        data_->text_[length] = 0;
        data_->length_ = static_cast<std::uint32_t>(length);
        return *this;
    }
    // The new descriptor is made first, so that a failed allocation leaves the
    // string as it was.
    ESL_String_Data* old = data_;
    init(s, length, 0);
    release(old);
    return *this;
}

ESL_String& ESL_String::append(const char* s, size_t n)
{
    // Appending a piece of this string's own text: hold the old descriptor until
    // the copy is done, reserve() may free it otherwise.
    ESL_String_Data* keep = nullptr;
    if (n && s >= data_->text_ && s <= data_->text_ + data_->length_) {
        keep = data_;
        esl_atomic_increment(&keep->ref_count_);
    }
    try {
        reserve(size_t(data_->length_) + n);
    } catch (...) {
        if (keep)
            release(keep);
        throw;
    }
    if (n)
        std::memcpy(data_->text_ + data_->length_, s, n);
    data_->length_ += static_cast<std::uint32_t>(n);
    data_->text_[data_->length_] = 0;
    if (keep)
        release(keep);
    return *this;
}

ESL_String& ESL_String::operator+=(const char* s)
{
    if (s && *s)
        append(s, std::strlen(s));
    return *this;
}

ESL_String& ESL_String::operator+=(const ESL_String& other)
{
    if (!other.empty())
        append(other.data_->text_, other.data_->length_);
    return *this;
}

ESL_String& ESL_String::operator+=(char c)
{
    return append(&c, 1);
}

void ESL_String::reserve(size_t c)
{
    c |= 3;
    if (unshared(data_) && data_->capacity_ >= c)
        return;
    if (c < data_->capacity_)
        c = data_->capacity_;
    ESL_String_Data* old = data_;
    init(old->text_, old->length_, c);
    release(old);
}

void ESL_String::unshare()
{
    reserve(data_->capacity_);
}

void ESL_String::reset()
{
    if (data_ == &null_string_descriptor_)
        return;
    if (unshared(data_)) {
        data_->length_ = 0;
    } else {
        ESL_String_Data* old = data_;
        data_ = new_descriptor(old->capacity_);
        release(old);
    }
    data_->text_[0] = 0;
}

void ESL_String::clear()
{
    if (data_ == &null_string_descriptor_)
        return;
    release(data_);
    esl_atomic_increment(&null_string_descriptor_.ref_count_);
    data_ = &null_string_descriptor_;
}

char& ESL_String::char_at(size_t idx)
{
    ESL_ASSERT(idx < data_->length_);
    unshare();
    return data_->text_[idx];
}

int ESL_String::compare(const char* s) const
{
    return std::strcmp(data_->text_, s ? s : "");
}

bool ESL_String::operator==(const ESL_String& other) const
{
    return data_->length_ == other.data_->length_ && std::strcmp(data_->text_, other.data_->text_) == 0;
}

void ESL_String::format(const char* format_string, ...)
{
    ESL_ASSERT(format_string);
    va_list args;
    va_start(args, format_string);
    try {
        vformat(format_string, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
}

void ESL_String::vformat(const char* format_string, va_list args)
{
    ESL_ASSERT(format_string);
    if (data_ != &null_string_descriptor_)
        reset();
    else
        reserve(63);
    String_Output out;
    out.buffer.next = data_->text_;
    out.buffer.end = data_->text_ + data_->capacity_;
    out.data = data_;
    int f_length;
    try {
        f_length = esl_vformat(string_flush, &out.buffer, format_string, args);
    } catch (...) {
        // A block that could not grow: the string stays empty and whole.
        data_->text_[0] = 0;
        throw;
    }
    ESL_ASSERT(f_length >= 0);
    ESL_ASSERT((size_t)f_length <= data_->capacity_);
    data_->length_ = static_cast<std::uint32_t>(f_length);
    data_->text_[f_length] = 0;
}

ESL_String& ESL_String::trim()
{
    size_t length = data_->length_;
    if (length == 0)
        return *this;
    const char* text = data_->text_;
    auto blank = [](char c) { return static_cast<signed char>(c) < 33; };
    size_t first = 0;
    while (first < length && blank(text[first]))
        ++first;
    size_t new_length = 0;
    if (first < length) {
        size_t last = length - 1;
        while (blank(text[last]))
            --last;
        new_length = last - first + 1;
    }
    if (new_length == length)
        return *this;
    if (!unshared(data_)) {
        ESL_String_Data* old = data_;
        init(text + first, new_length, 0);
        release(old);
        return *this;
    }
    if (first)
        std::memmove(data_->text_, text + first, new_length);
    data_->length_ = static_cast<std::uint32_t>(new_length);
    data_->text_[new_length] = 0;
    return *this;
}

ESL_String& ESL_String::to_lower()
{
    unshare();
    for (char* p = data_->text_; *p; ++p)
        if (*p >= 'A' && *p <= 'Z')
            *p = static_cast<char>(*p - 'A' + 'a');
    return *this;
}

ESL_String& ESL_String::to_upper()
{
    unshare();
    for (char* p = data_->text_; *p; ++p)
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 'a' + 'A');
    return *this;
}

bool ESL_String::load_file(const char* file_name)
{
    ESL_ASSERT(file_name);
    reset();
    std::string path = qd::sim::map_read_path(file_name);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    struct Closer {
        FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{f};

    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0)
        size = std::ftell(f);
    std::rewind(f);
    if (size < 0 || static_cast<unsigned long>(size) > max_capacity)
        return false;  // not a regular file (a folder reports an absurd size)
    if (size > 0) {
        reserve(static_cast<size_t>(size));
        if (std::fread(data_->text_, 1, static_cast<size_t>(size), f) != static_cast<size_t>(size)) {
            data_->text_[0] = 0;
            return false;
        }
        data_->text_[size] = 0;
    } else {
        // The proc file system reports 0 for files that do have contents.
        char buffer[4096];
        size_t n = std::fread(buffer, 1, sizeof buffer, f);
        if (std::ferror(f))
            return false;
        reserve(n);
        if (n)
            std::memcpy(data_->text_, buffer, n);
        data_->text_[n] = 0;
    }
    data_->length_ = static_cast<std::uint32_t>(std::strlen(data_->text_));
    return true;
}

char* esl_safe_strncpy(char* dst, const char* src, size_t size)
{
    std::strncpy(dst, src, size);
    if (size)
        dst[size - 1] = 0;
    return dst;
}

char* esl_copy_bounded(char* dst, const char* src, size_t length, size_t max_size)
{
    ESL_ASSERT(max_size);
    size_t n = length < max_size - 1 ? length : max_size - 1;
    if (n)
        std::memcpy(dst, src, n);
    dst[n] = 0;
    return dst;
}

ESL_UINT32 esl_string_hash(const char* s)
{
    ESL_UINT32 h = 0;
    for (; *s; ++s)
        h = h * 5 + static_cast<ESL_UINT32>(static_cast<ESL_INT32>(static_cast<signed char>(*s)));
    return h;
}
