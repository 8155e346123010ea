// Hash table of the SIP toolkit: generic over keys and elements through four
// functions of its owner, with a bucket count and a maximum number of entries.
//
// The table locks itself: every operation, including iteration, is safe from any
// thread, and it needs nothing of the toolkit's start (a table may be built during
// static initialisation). A fetch puts a hold on the entry; a removed entry that is
// still held stays alive, invisible to look-ups, until its last hold is released, and
// only then are its element and key freed. An iterator holds the entry it stands on,
// so the element it shows stays valid even when another thread removes it; an
// iterator left before the end must be given back with sdf_ivk_uaHashFreeIterator.
//
// The owner's functions are called with the table's lock held, except the element and
// key free functions, which run after it is released. The key comparison receives the
// stored key first and the key being looked up second.
#pragma once

#include "sdf_common.h"

typedef uint32_t (*SdfHashFn)(void* key);
// 0 when the stored key (first) matches the look-up key (second).
typedef uint8_t (*SdfHashKeyCompareFn)(void* storedKey, void* lookupKey);
typedef void (*SdfHashElementFreeFn)(void* element);
typedef void (*SdfHashKeyFreeFn)(void* key);

struct SdfHashImpl;

// Embedded in its owner; all-zero until sdf_ivk_uaHashInit.
struct SdfHashTable {
    SdfHashImpl* impl;
};

struct SdfHashEntry;

// Position of an iteration. element and key are null at the end.
struct SdfHashIterator {
    void*         element;
    void*         key;
    SdfHashEntry* entry;  // internal: the held entry
    uint32_t      bucket; // internal
};

// Builds an empty table. Buckets and maximum must be at least 1; the two free
// functions may be null.
bool sdf_ivk_uaHashInit(SdfHashTable* hash, SdfHashFn hashFn, SdfHashKeyCompareFn compareFn,
                        SdfHashElementFreeFn elementFree, SdfHashKeyFreeFn keyFree,
                        uint32_t buckets, uint32_t maxElements, SipError* err);
// Frees every entry (held ones too) and the table itself; the record may be built again.
bool sdf_ivk_uaHashFree(SdfHashTable* hash, SipError* err);

// Adds element under key; the table owns both from then on. SDF_ERR_TABLE_FULL at the
// maximum, SDF_ERR_DUPLICATE when a live entry already has that key.
bool sdf_ivk_uaHashAdd(SdfHashTable* hash, void* element, void* key, SipError* err);
// Element stored under key with a hold taken on its entry, or null.
void* sdf_ivk_uaHashFetch(SdfHashTable* hash, void* key);
// Gives back one hold taken by a fetch with this key: one the calling thread took
// (live entry before removed), else one another thread took. False when none is held.
bool sdf_ivk_uaHashRelease(SdfHashTable* hash, void* key);
// Removes the entry of key; it is freed now, or when its last hold is released.
// SDF_ERR_NO_SUCH_ELEMENT when there is none.
bool sdf_ivk_uaHashRemove(SdfHashTable* hash, void* key, SipError* err);
// Number of live entries.
uint32_t sdf_ivk_uaHashCount(SdfHashTable* hash);

// Iteration over the live entries:
//   SdfHashIterator it;
//   for (sdf_ivk_uaHashInitIterator(&t, &it); it.element; sdf_ivk_uaHashNext(&t, &it)) ...
bool sdf_ivk_uaHashInitIterator(SdfHashTable* hash, SdfHashIterator* it);
bool sdf_ivk_uaHashNext(SdfHashTable* hash, SdfHashIterator* it);
// Ends an iteration before its end (gives back the hold); harmless at the end.
void sdf_ivk_uaHashFreeIterator(SdfHashTable* hash, SdfHashIterator* it);

// The System V ELF hash over the bytes of a zero-terminated text; 0 for null.
uint32_t sdf_ivk_uaElfHash(const char* text);
