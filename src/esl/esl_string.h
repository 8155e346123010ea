// ESL_String: the reference-counted string of the whole program.
//
// A string is one pointer to a shared descriptor (text block, atomic reference
// count, length, capacity). Copies share the descriptor; a string about to change
// its text first makes the descriptor private (copy on write). All empty strings
// share one static descriptor that is never freed, so an empty string allocates
// nothing and may live in static objects before the library starts. Descriptors
// and text blocks come from the string manager, whose blocks are multiples of 4
// bytes: every capacity has the form 4n + 3.
//
// Different ESL_String objects may be used from different threads even when they
// share a descriptor; one object must not be changed while another thread uses it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "esl/esl_types.h"

struct ESL_String_Data {
    char* text_;              // capacity_ + 1 bytes; text_[length_] is NUL
    std::int32_t ref_count_;  // strings sharing the descriptor (atomic)
    std::uint32_t length_;
    std::uint32_t capacity_;  // always 4n + 3
};

class ESL_String {
public:
    ESL_String();
    // A null s counts as an empty text.
    ESL_String(const char* s, size_t min_capacity = 0);
    // Copies exactly length bytes.
    ESL_String(const char* s, size_t length, size_t min_capacity);
    // A private empty string with at least this capacity (ESL_String(0) holds a
    // 4-byte block).
    template <typename I,
              typename std::enable_if<std::is_integral<I>::value && !std::is_same<I, bool>::value &&
                                          !std::is_same<I, char>::value,
                                      int>::type = 0>
    explicit ESL_String(I capacity) : ESL_String(Capacity_Tag(), static_cast<size_t>(capacity))
    {
    }
    ESL_String(const ESL_String& other);
    ~ESL_String();

    ESL_String& operator=(const ESL_String& other);
    ESL_String& operator=(const char* s);
    ESL_String& assign(const char* s, size_t length);

    ESL_String& append(const char* s, size_t n);
    ESL_String& operator+=(const char* s);
    ESL_String& operator+=(const ESL_String& other);
    ESL_String& operator+=(char c);

    // Makes the descriptor private with at least capacity c.
    void reserve(size_t c);
    void unshare();
    // Empties the string but keeps a private block of the same capacity.
    void reset();
    // Empties the string and shares the empty descriptor.
    void clear();

    const char* c_str() const { return data_->text_; }
    operator const char*() const { return data_->text_; }
    operator std::string_view() const { return std::string_view(data_->text_, data_->length_); }
    size_t length() const { return data_->length_; }
    bool empty() const { return data_->length_ == 0; }

    // Changing access: the index must lie within the text; unshares first. Any
    // integer type is taken as it is (the conversion to const char* would make a
    // signed index ambiguous).
    template <typename I, typename std::enable_if<std::is_integral<I>::value, int>::type = 0>
    char& operator[](I idx)
    {
        return char_at(static_cast<size_t>(idx));
    }

    // strcmp with the text; a null s counts as empty.
    int compare(const char* s) const;
    bool operator==(const ESL_String& other) const;
    bool operator!=(const ESL_String& other) const { return !(*this == other); }
    bool operator==(const char* s) const { return compare(s) == 0; }
    bool operator!=(const char* s) const { return compare(s) != 0; }

    // Replaces the text with the library formatter's output (esl_vformat, with its
    // "%p" letters). The arguments must not point into this string's own text.
    void format(const char* format_string, ...);
    void vformat(const char* format_string, va_list args);

    // Removes blanks from both ends: control characters, the space and every byte
    // from 0x80 up.
    ESL_String& trim();
    ESL_String& to_lower();
    ESL_String& to_upper();

    // Replaces the text with the whole file (text after an embedded NUL is not
    // counted). Files of reported size 0 (the kernel's proc files) are read up to
    // 4096 bytes. Paths below the phone's system folders go through the simulation
    // root. Returns false, with the string empty, when the file cannot be read.
    bool load_file(const char* file_name);

private:
    friend struct ESL_String_Inspector;  // tests look at the descriptor
    struct Capacity_Tag {};
    ESL_String(Capacity_Tag, size_t capacity);

    char& char_at(size_t idx);
    void init(const char* s, size_t length, size_t min_capacity);
    static void release(ESL_String_Data* desc);

    ESL_String_Data* data_;

    static ESL_String_Data null_string_descriptor_;
};

static_assert(sizeof(ESL_String) == sizeof(void*), "a string is one pointer wide");

// strncpy, then dst[size - 1] = NUL when size is not 0; returns dst.
char* esl_safe_strncpy(char* dst, const char* src, size_t size);

// Copies min(length, max_size - 1) bytes and a NUL; max_size must not be 0.
char* esl_copy_bounded(char* dst, const char* src, size_t length, size_t max_size);

// h = h * 5 + c over the bytes, each taken as a signed 8-bit value.
ESL_UINT32 esl_string_hash(const char* s);
