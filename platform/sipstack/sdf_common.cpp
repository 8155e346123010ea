// Error texts, lists, allocator and the live-handle counter of the SIP toolkit.
#include "sdf_common.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

const char* sdf_fn_uaErrorText(SipError code)
{
    switch (code) {
    case SDF_ERR_NONE: return "no error";
    case SDF_ERR_NO_MEMORY: return "no memory";
    case SDF_ERR_PARSE: return "parse error";
    case SDF_ERR_TABLE_FULL: return "table full";
    case SDF_ERR_DUPLICATE: return "duplicate key";
    case SDF_ERR_INVALID_STATE: return "invalid state";
    case SDF_ERR_SYSTEM: return "system call failed";
    case SDF_ERR_ENCODE: return "encoding failed";
    case SDF_ERR_NO_SUCH_ELEMENT: return "no such element";
    case SDF_ERR_INVALID_PARAM: return "invalid parameter";
    case SDF_ERR_NOT_SIP_URL: return "not a SIP URL";
    case SDF_ERR_NO_COMMON_MEDIA: return "no common media";
    case SDF_ERR_ANSWER_FORMED: return "response formed for sending";
    case SDF_ERR_ANSWER_FORMED_ALT: return "response formed for sending (bad state)";
    case SDF_ERR_VIA_NOT_ACCEPTABLE: return "topmost Via not acceptable";
    case SDF_ERR_REQUEST_REFUSED: return "request refused";
    case SDF_ERR_AUTH_REFUSED: return "authentication refused";
    case SDF_ERR_VERSION_NOT_SUPPORTED: return "SIP version not supported";
    default: return "unknown error";
    }
}

// ---------------------------------------------------------------------------------
// Lists
// ---------------------------------------------------------------------------------

namespace {

bool grow(SdfList* list, SipError* err)
{
    if (list->size < list->capacity)
        return true;
    const uint32_t cap = list->capacity ? list->capacity * 2 : 8;
    if (cap <= list->capacity) { // 32-bit overflow
        sdf_fn_uaSetError(err, SDF_ERR_NO_MEMORY);
        return false;
    }
    void** items = static_cast<void**>(realloc(list->items, sizeof(void*) * cap));
    if (!items) {
        sdf_fn_uaSetError(err, SDF_ERR_NO_MEMORY);
        return false;
    }
    list->items = items;
    list->capacity = cap;
    return true;
}

void free_element(const SdfList* list, void* element)
{
    if (list->freeElement && element)
        list->freeElement(element);
}

} // namespace

bool sdf_listInit(SdfList* list, SdfListFreeFn freeElement, SipError* err)
{
    if (!list) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return false;
    }
    list->items = nullptr;
    list->size = 0;
    list->capacity = 0;
    list->freeElement = freeElement;
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

bool sdf_listAppend(SdfList* list, void* element, SipError* err)
{
    if (!list) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return false;
    }
    return sdf_listInsertAt(list, list->size, element, err);
}

bool sdf_listInsertAt(SdfList* list, uint32_t index, void* element, SipError* err)
{
    if (!list) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return false;
    }
    if (index > list->size) {
        sdf_fn_uaSetError(err, SDF_ERR_NO_SUCH_ELEMENT);
        return false;
    }
    if (!grow(list, err))
        return false;
    memmove(list->items + index + 1, list->items + index, sizeof(void*) * (list->size - index));
    list->items[index] = element;
    ++list->size;
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

bool sdf_listSizeOf(const SdfList* list, uint32_t* size, SipError* err)
{
    if (!list || !size) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return false;
    }
    *size = list->size;
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

bool sdf_listGetAt(const SdfList* list, uint32_t index, void** element, SipError* err)
{
    if (!list || !element) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return false;
    }
    if (index >= list->size) {
        sdf_fn_uaSetError(err, SDF_ERR_NO_SUCH_ELEMENT);
        return false;
    }
    *element = list->items[index];
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

bool sdf_listSetAt(SdfList* list, uint32_t index, void* element, SipError* err)
{
    if (!list) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return false;
    }
    if (index >= list->size) {
        sdf_fn_uaSetError(err, SDF_ERR_NO_SUCH_ELEMENT);
        return false;
    }
    void* old = list->items[index];
    list->items[index] = element;
    if (old != element)
        free_element(list, old);
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

bool sdf_listRemoveAt(SdfList* list, uint32_t index, void** element, SipError* err)
{
    if (!list) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return false;
    }
    if (index >= list->size) {
        sdf_fn_uaSetError(err, SDF_ERR_NO_SUCH_ELEMENT);
        return false;
    }
    void* old = list->items[index];
    memmove(list->items + index, list->items + index + 1,
            sizeof(void*) * (list->size - index - 1));
    --list->size;
    if (element)
        *element = old;
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

bool sdf_listDeleteAt(SdfList* list, uint32_t index, SipError* err)
{
    void* old = nullptr;
    if (!sdf_listRemoveAt(list, index, &old, err))
        return false;
    free_element(list, old);
    return true;
}

bool sdf_listDeleteAll(SdfList* list, SipError* err)
{
    if (!list) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return false;
    }
    // Detach first: an element free function may look at the list again.
    void** items = list->items;
    const uint32_t size = list->size;
    list->items = nullptr;
    list->size = 0;
    list->capacity = 0;
    for (uint32_t i = 0; i < size; ++i)
        free_element(list, items[i]);
    free(items);
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

bool sip_listGetAt(const SdfList* list, uint32_t index, void** element, SipError* err)
{
    return sdf_listGetAt(list, index, element, err);
}

bool sip_listSizeOf(const SdfList* list, uint32_t* size, SipError* err)
{
    return sdf_listSizeOf(list, size, err);
}

// ---------------------------------------------------------------------------------
// Allocator
// ---------------------------------------------------------------------------------

void* sdf_fn_uaAlloc(size_t size, SipError* err)
{
    void* p = size ? calloc(1, size) : nullptr;
    sdf_fn_uaSetError(err, p ? SDF_ERR_NONE : SDF_ERR_NO_MEMORY);
    return p;
}

void sdf_fn_uaFree(void* ptr)
{
    free(ptr);
}

char* sdf_fn_uaStrdup(const char* text, SipError* err)
{
    if (!text) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return nullptr;
    }
    const size_t n = strlen(text) + 1;
    char* copy = static_cast<char*>(malloc(n));
    if (!copy) {
        sdf_fn_uaSetError(err, SDF_ERR_NO_MEMORY);
        return nullptr;
    }
    memcpy(copy, text, n);
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return copy;
}

// ---------------------------------------------------------------------------------
// Live-handle counter
// ---------------------------------------------------------------------------------

namespace {
std::atomic<int64_t> g_live_handles[SDF_HANDLE_KINDS];
}

void sdf_fn_uaHandleCreated(SdfHandleKind kind)
{
    if (kind < SDF_HANDLE_KINDS)
        g_live_handles[kind].fetch_add(1, std::memory_order_relaxed);
}

void sdf_fn_uaHandleReleased(SdfHandleKind kind)
{
    if (kind < SDF_HANDLE_KINDS)
        g_live_handles[kind].fetch_sub(1, std::memory_order_relaxed);
}

int64_t sdf_fn_uaLiveHandles(SdfHandleKind kind)
{
    if (kind < SDF_HANDLE_KINDS)
        return g_live_handles[kind].load(std::memory_order_relaxed);
    int64_t total = 0;
    for (auto& n : g_live_handles)
        total += n.load(std::memory_order_relaxed);
    return total;
}
