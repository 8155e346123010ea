#include "esl/esl_string_list.h"

#include "esl/esl_assert.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

static_assert(sizeof(ESL_String) == sizeof(void*), "a string list slot holds one string");
static_assert(alignof(ESL_String) <= alignof(void*), "a string list slot holds one string");

// The raw slot operations behind the string-list functions. A slot holds the
// string object itself; strings are constructed in place and destroyed in place,
// and the vector's own operations only move the slot words around.
struct esl_string_list_access {
    typedef ESL_Pointer_Vector<ESL_String> List;

    static ESL_String* slot(List& list, ESL_UINT32 index) {
        return reinterpret_cast<ESL_String*>(&list.at(index));
    }

    // Appends a copy of s. s may live in one of the list's own slots, which the
    // growth of the block frees, so it is copied out first.
    static ESL_UINT32 append(List& list, const ESL_String& s) {
        ESL_String copy(s);
        ESL_UINT32 index = list.push_back(nullptr);
        new (slot(list, index)) ESL_String(copy);
        return index;
    }

    static void destroy_all(List& list) {
        for (ESL_UINT32 i = 0; i < list.size_; ++i)
            slot(list, i)->~ESL_String();
        list.ESL_Pointer_Vector_Base::clear();
    }

    static void remove_at(List& list, ESL_UINT32 index) {
        ESL_String* s = slot(list, index); // asserts index < size_
        ESL_String removed(*s);
        s->~ESL_String();
        list.set(index, nullptr);
        list.compact();
    }

    static void reserve(List& list, ESL_UINT32 n) { list.ESL_Pointer_Vector_Base::reserve(n); }

    static int compare_keys(const void* a, const void* b) {
        const char* ka = static_cast<const ESL_String*>(a)->c_str();
        const char* kb = static_cast<const ESL_String*>(b)->c_str();
        const char* ea = std::strchr(ka, '=');
        const char* eb = std::strchr(kb, '=');
        size_t la = ea ? size_t(ea - ka) : std::strlen(ka);
        size_t lb = eb ? size_t(eb - kb) : std::strlen(kb);
        int r = std::memcmp(ka, kb, la < lb ? la : lb);
        if (r != 0)
            return r;
        return la < lb ? -1 : (la > lb ? 1 : 0);
    }

    static void sort(List& list) {
        if (list.size_ < 2)
            return;
        std::qsort(list.data_, list.size_, sizeof(void*), compare_keys);
    }
};

ESL_Pointer_Vector<ESL_String>::~ESL_Pointer_Vector() { esl_string_list_access::destroy_all(*this); }

namespace {

typedef esl_string_list_access Access;

// Index of the first string whose key matches, or -1.
int find_key(const ESL_Pointer_Vector<ESL_String>& list, const char* key) {
    if (!key)
        key = "";
    const size_t key_length = std::strlen(key);
    for (ESL_UINT32 i = 0; i < list.size(); ++i) {
        const char* s = list[i].c_str();
        const char* eq = std::strchr(s, '=');
        if (eq && size_t(eq - s) == key_length && strncasecmp(s, key, key_length) == 0)
            return int(i);
    }
    return -1;
}

ESL_String key_value(const char* key, const char* value) {
    if (!key)
        key = "";
    if (!value)
        value = "";
    const size_t kl = std::strlen(key);
    const size_t vl = std::strlen(value);
    ESL_String s(kl + 1 + vl);
    s.append(key, kl);
    s.append("=", 1);
    s.append(value, vl);
    return s;
}

} // namespace

ESL_UINT32 esl_add_string(ESL_Pointer_Vector<ESL_String>& list, const char* s) {
    return Access::append(list, ESL_String(s));
}

ESL_UINT32 esl_add_string(ESL_Pointer_Vector<ESL_String>& list, const ESL_String& s) {
    return Access::append(list, s);
}

void esl_clear_strings(ESL_Pointer_Vector<ESL_String>& list) { Access::destroy_all(list); }

void esl_copy_strings(ESL_Pointer_Vector<ESL_String>& destination,
                      const ESL_Pointer_Vector<ESL_String>& source) {
    const ESL_UINT32 n = source.size(); // source may be the destination itself
    Access::reserve(destination, n);
    for (ESL_UINT32 i = 0; i < n; ++i)
        Access::append(destination, source[i]);
}

void esl_remove_string_at(ESL_Pointer_Vector<ESL_String>& list, ESL_UINT32 index) {
    Access::remove_at(list, index);
}

int esl_find_string(const ESL_Pointer_Vector<ESL_String>& list, const char* s) {
    for (ESL_UINT32 i = 0; i < list.size(); ++i) {
        if (list[i].compare(s) == 0)
            return int(i);
    }
    return -1;
}

bool esl_strings_equal(const ESL_Pointer_Vector<ESL_String>& a, const ESL_Pointer_Vector<ESL_String>& b) {
    if (a.size() != b.size())
        return false;
    for (ESL_UINT32 i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i]))
            return false;
    }
    return true;
}

void esl_split_multi_string(ESL_Pointer_Vector<ESL_String>& list, const char* text, size_t length) {
    esl_clear_strings(list);
    const char* start = text;
    for (const char* p = text; p < text + length; ++p) {
        if (*p != 0)
            continue;
        if (p == start)
            break; // an empty run ends the list
        Access::append(list, ESL_String(start, size_t(p - start), 0));
        start = p + 1;
    }
}

size_t esl_multi_string_size(const ESL_Pointer_Vector<ESL_String>& list) {
    size_t n = 1;
    for (ESL_UINT32 i = 0; i < list.size(); ++i) {
        if (!list[i].empty())
            n += list[i].length() + 1;
    }
    return n;
}

char* esl_pack_multi_string(const ESL_Pointer_Vector<ESL_String>& list, char* buffer, size_t size) {
    ESL_ASSERT(size);
    size_t room = size - 1;
    char* pos = buffer;
    for (ESL_UINT32 i = 0; i < list.size() && room != 0; ++i) {
        size_t n = list[i].length() + 1;
        if (n > room)
            n = room;
        std::strncpy(pos, list[i].c_str(), n);
        pos[n - 1] = 0;
        pos += n;
        room -= n;
    }
    *pos = 0;
    return pos;
}

ESL_String esl_join_lines(const ESL_Pointer_Vector<ESL_String>& list) {
    size_t total = 0;
    for (ESL_UINT32 i = 0; i < list.size(); ++i)
        total += list[i].length() + 2;
    ESL_String text(total);
    for (ESL_UINT32 i = 0; i < list.size(); ++i) {
        text.append(list[i].c_str(), list[i].length());
        text.append("\r\n", 2);
    }
    return text;
}

bool esl_load_lines(ESL_Pointer_Vector<ESL_String>& list, const char* file_name) {
    ESL_String text;
    if (!text.load_file(file_name))
        return false;
    esl_clear_strings(list);
    const char* p = text.c_str();
    const char* end = p + text.length();
    while (p < end) {
        const char* start = p;
        while (p < end && *p != '\r' && *p != '\n')
            ++p;
        Access::append(list, ESL_String(start, size_t(p - start), 0));
        if (p < end && *p == '\r')
            ++p;
        if (p < end && *p == '\n')
            ++p;
    }
    return true;
}

ESL_String esl_string_key_at(const ESL_Pointer_Vector<ESL_String>& list, ESL_UINT32 index) {
    const ESL_String& s = list[index];
    const char* eq = std::strchr(s.c_str(), '=');
    if (!eq)
        return s;
    return ESL_String(s.c_str(), size_t(eq - s.c_str()), 0);
}

ESL_String esl_string_value_at(const ESL_Pointer_Vector<ESL_String>& list, ESL_UINT32 index) {
    const char* eq = std::strchr(list[index].c_str(), '=');
    if (!eq)
        return ESL_String();
    return ESL_String(eq + 1);
}

ESL_String esl_string_find_value(const ESL_Pointer_Vector<ESL_String>& list, const char* key) {
    int i = find_key(list, key);
    if (i < 0)
        return ESL_String();
    return ESL_String(std::strchr(list[ESL_UINT32(i)].c_str(), '=') + 1);
}

void esl_add_key_value(ESL_Pointer_Vector<ESL_String>& list, const char* key, const char* value) {
    Access::append(list, key_value(key, value));
}

void esl_set_key_value(ESL_Pointer_Vector<ESL_String>& list, const char* key, const char* value) {
    int i = find_key(list, key);
    if (i < 0) {
        esl_add_key_value(list, key, value);
        return;
    }
    *Access::slot(list, ESL_UINT32(i)) = key_value(key, value);
}

void esl_sort_by_key(ESL_Pointer_Vector<ESL_String>& list) { Access::sort(list); }
