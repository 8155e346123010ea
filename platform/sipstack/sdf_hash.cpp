// Hash table of the SIP toolkit: chained buckets under one lock per table, with holds
// on entries so that fetched and iterated elements outlive a concurrent removal.
#include "sdf_hash.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <pthread.h>
#include <vector>

// Holds of fetches are kept per thread: a release by key then finds the entry that the
// releasing thread fetched, even when several removed entries with that key are still
// held. Holds of iterators are counted apart and are never dropped by a release.
struct SdfHashEntry {
    void*                  key;
    void*                  element;
    uint32_t               bucket;
    uint32_t               iteratorHolds;
    std::vector<pthread_t> fetchHolders; // one item per fetch hold
    bool                   removed;
    SdfHashEntry*          next;

    bool held() const { return iteratorHolds || !fetchHolders.empty(); }
    bool heldBy(pthread_t self) const
    {
        return std::any_of(fetchHolders.begin(), fetchHolders.end(),
                           [self](pthread_t t) { return pthread_equal(t, self); });
    }
};

struct SdfHashImpl {
    std::mutex                 lock;
    SdfHashFn                  hashFn;
    SdfHashKeyCompareFn        compareFn;
    SdfHashElementFreeFn       elementFree;
    SdfHashKeyFreeFn           keyFree;
    uint32_t                   maxElements;
    uint32_t                   count; // live entries
    std::vector<SdfHashEntry*> buckets;
};

namespace {

struct Dead {
    void* key;
    void* element;
};

// Unlinks an entry (lock held) and returns what must be freed after unlocking.
Dead unlink(SdfHashImpl* t, SdfHashEntry* e)
{
    SdfHashEntry** p = &t->buckets[e->bucket];
    while (*p && *p != e)
        p = &(*p)->next;
    if (*p)
        *p = e->next;
    Dead d{e->key, e->element};
    delete e;
    return d;
}

void free_dead(SdfHashImpl* t, const Dead& d)
{
    if (t->elementFree && d.element)
        t->elementFree(d.element);
    if (t->keyFree && d.key)
        t->keyFree(d.key);
}

bool matches(SdfHashImpl* t, SdfHashEntry* e, void* key)
{
    return e->key == key || t->compareFn(e->key, key) == 0;
}

// First live entry with key in its bucket (lock held).
SdfHashEntry* find_live(SdfHashImpl* t, void* key)
{
    const uint32_t b = t->hashFn(key) % t->buckets.size();
    for (SdfHashEntry* e = t->buckets[b]; e; e = e->next)
        if (!e->removed && matches(t, e, key))
            return e;
    return nullptr;
}

// The first live entry at or after (bucket, from) (lock held).
SdfHashEntry* live_from(SdfHashImpl* t, uint32_t bucket, SdfHashEntry* from)
{
    for (uint32_t b = bucket; b < t->buckets.size(); ++b) {
        for (SdfHashEntry* e = (b == bucket && from) ? from : t->buckets[b]; e; e = e->next)
            if (!e->removed)
                return e;
        from = nullptr;
    }
    return nullptr;
}

// Frees a removed entry without holds (lock held); fills dead and returns true when
// the entry went.
bool collect(SdfHashImpl* t, SdfHashEntry* e, Dead* dead)
{
    if (e->removed && !e->held()) {
        *dead = unlink(t, e);
        return true;
    }
    return false;
}

void set_position(SdfHashIterator* it, SdfHashEntry* e)
{
    it->entry = e;
    it->element = e ? e->element : nullptr;
    it->key = e ? e->key : nullptr;
    if (e) {
        ++e->iteratorHolds;
        it->bucket = e->bucket;
    }
}

} // namespace

bool sdf_ivk_uaHashInit(SdfHashTable* hash, SdfHashFn hashFn, SdfHashKeyCompareFn compareFn,
                        SdfHashElementFreeFn elementFree, SdfHashKeyFreeFn keyFree,
                        uint32_t buckets, uint32_t maxElements, SipError* err)
{
    if (!hash || !hashFn || !compareFn || buckets == 0 || maxElements == 0) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return false;
    }
    SdfHashImpl* t = new (std::nothrow) SdfHashImpl;
    if (!t) {
        sdf_fn_uaSetError(err, SDF_ERR_NO_MEMORY);
        return false;
    }
    t->hashFn = hashFn;
    t->compareFn = compareFn;
    t->elementFree = elementFree;
    t->keyFree = keyFree;
    t->maxElements = maxElements;
    t->count = 0;
    t->buckets.assign(buckets, nullptr);
    hash->impl = t;
    sdf_fn_uaHandleCreated(SDF_HANDLE_HASH_TABLE);
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

bool sdf_ivk_uaHashFree(SdfHashTable* hash, SipError* err)
{
    if (!hash || !hash->impl) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return false;
    }
    SdfHashImpl* t = hash->impl;
    hash->impl = nullptr;
    std::vector<Dead> dead;
    {
        std::lock_guard<std::mutex> g(t->lock);
        for (auto& head : t->buckets) {
            while (head)
                dead.push_back(unlink(t, head));
        }
    }
    for (const Dead& d : dead)
        free_dead(t, d);
    delete t;
    sdf_fn_uaHandleReleased(SDF_HANDLE_HASH_TABLE);
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

bool sdf_ivk_uaHashAdd(SdfHashTable* hash, void* element, void* key, SipError* err)
{
    if (!hash || !hash->impl || !key) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return false;
    }
    SdfHashImpl* t = hash->impl;
    std::lock_guard<std::mutex> g(t->lock);
    if (t->count >= t->maxElements) {
        sdf_fn_uaSetError(err, SDF_ERR_TABLE_FULL);
        return false;
    }
    if (find_live(t, key)) {
        sdf_fn_uaSetError(err, SDF_ERR_DUPLICATE);
        return false;
    }
    SdfHashEntry* e = new (std::nothrow) SdfHashEntry{};
    if (!e) {
        sdf_fn_uaSetError(err, SDF_ERR_NO_MEMORY);
        return false;
    }
    e->key = key;
    e->element = element;
    e->bucket = t->hashFn(key) % t->buckets.size();
    e->iteratorHolds = 0;
    e->removed = false;
    // Appended at the bucket's end, so an iteration in progress sees it or not, but
    // never sees an entry twice.
    SdfHashEntry** p = &t->buckets[e->bucket];
    while (*p)
        p = &(*p)->next;
    e->next = nullptr;
    *p = e;
    ++t->count;
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

void* sdf_ivk_uaHashFetch(SdfHashTable* hash, void* key)
{
    if (!hash || !hash->impl || !key)
        return nullptr;
    SdfHashImpl* t = hash->impl;
    std::lock_guard<std::mutex> g(t->lock);
    SdfHashEntry* e = find_live(t, key);
    if (!e)
        return nullptr;
    try {
        e->fetchHolders.push_back(pthread_self());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return e->element;
}

bool sdf_ivk_uaHashRelease(SdfHashTable* hash, void* key)
{
    if (!hash || !hash->impl || !key)
        return false;
    SdfHashImpl* t = hash->impl;
    Dead dead{};
    bool gone = false;
    {
        std::lock_guard<std::mutex> g(t->lock);
        // An entry this thread fetched, live before removed; else any fetched one.
        const uint32_t b = t->hashFn(key) % t->buckets.size();
        const pthread_t self = pthread_self();
        SdfHashEntry* found = nullptr;
        for (int pass = 0; pass < 4 && !found; ++pass) {
            const bool want_removed = pass % 2 == 1;
            const bool own = pass < 2;
            for (SdfHashEntry* e = t->buckets[b]; e && !found; e = e->next)
                if (e->removed == want_removed && !e->fetchHolders.empty() &&
                    (!own || e->heldBy(self)) && matches(t, e, key))
                    found = e;
        }
        if (!found)
            return false;
        auto& h = found->fetchHolders;
        auto pos = std::find_if(h.begin(), h.end(),
                                [self](pthread_t x) { return pthread_equal(x, self); });
        h.erase(pos != h.end() ? pos : h.begin());
        gone = collect(t, found, &dead);
    }
    if (gone)
        free_dead(t, dead);
    return true;
}

bool sdf_ivk_uaHashRemove(SdfHashTable* hash, void* key, SipError* err)
{
    if (!hash || !hash->impl || !key) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return false;
    }
    SdfHashImpl* t = hash->impl;
    Dead dead{};
    bool gone = false;
    {
        std::lock_guard<std::mutex> g(t->lock);
        SdfHashEntry* e = find_live(t, key);
        if (!e) {
            sdf_fn_uaSetError(err, SDF_ERR_NO_SUCH_ELEMENT);
            return false;
        }
        e->removed = true;
        --t->count;
        gone = collect(t, e, &dead);
    }
    if (gone)
        free_dead(t, dead);
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

uint32_t sdf_ivk_uaHashCount(SdfHashTable* hash)
{
    if (!hash || !hash->impl)
        return 0;
    std::lock_guard<std::mutex> g(hash->impl->lock);
    return hash->impl->count;
}

bool sdf_ivk_uaHashInitIterator(SdfHashTable* hash, SdfHashIterator* it)
{
    if (!it)
        return false;
    it->element = nullptr;
    it->key = nullptr;
    it->entry = nullptr;
    it->bucket = 0;
    if (!hash || !hash->impl)
        return false;
    SdfHashImpl* t = hash->impl;
    std::lock_guard<std::mutex> g(t->lock);
    set_position(it, live_from(t, 0, nullptr));
    return true;
}

bool sdf_ivk_uaHashNext(SdfHashTable* hash, SdfHashIterator* it)
{
    if (!hash || !hash->impl || !it)
        return false;
    if (!it->entry)
        return true; // at the end already
    SdfHashImpl* t = hash->impl;
    Dead dead{};
    bool gone = false;
    {
        std::lock_guard<std::mutex> g(t->lock);
        SdfHashEntry* cur = it->entry;
        // The held entry is still linked, so its successor is valid.
        SdfHashEntry* next = cur->next ? live_from(t, cur->bucket, cur->next)
                                       : live_from(t, cur->bucket + 1, nullptr);
        --cur->iteratorHolds;
        gone = collect(t, cur, &dead);
        set_position(it, next);
    }
    if (gone)
        free_dead(t, dead);
    return true;
}

void sdf_ivk_uaHashFreeIterator(SdfHashTable* hash, SdfHashIterator* it)
{
    if (!hash || !hash->impl || !it || !it->entry)
        return;
    SdfHashImpl* t = hash->impl;
    Dead dead{};
    bool gone = false;
    {
        std::lock_guard<std::mutex> g(t->lock);
        --it->entry->iteratorHolds;
        gone = collect(t, it->entry, &dead);
        set_position(it, nullptr);
    }
    if (gone)
        free_dead(t, dead);
}

uint32_t sdf_ivk_uaElfHash(const char* text)
{
    if (!text)
        return 0;
    uint32_t h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        h = (h << 4) + *p;
        const uint32_t g = h & 0xF0000000u;
        if (g)
            h ^= g >> 24;
        h &= ~g;
    }
    return h;
}
