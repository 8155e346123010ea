// The call-object table: every live call object of the SIP stack, kept in a hash
// table of the stack so that a received message can be matched to its call.
//
// The session manager builds the table at its start and adds and removes calls;
// the message decoder, the stack callbacks and the porting functions look calls
// up. Every user takes the table's lock (LockCallObjectTable) around each use.
// The table's hash, key comparison and release functions are defined here; the
// stack calls them from its hash operations.
#pragma once

#include "sipstack/sdf_toolkit.h"

#include <cstdint>

// Key of the call-object table, allocated with the stack's allocator. The table
// owns a key once it is added and releases it with CallObjectHashKeyFree.
struct CallObjectHashKey {
    SdfCallObjectKey* callObjectKey; // one reference owned by the record
    SipMessage*       message;       // one reference owned by the record; null in
                                     // stored keys, the received message in look-ups
    // In a call's application data: the call is the dialog of another branch's
    // 2xx, being ended.
    bool              otherDialog = false;
};

// Buckets and the most calls the table holds.
constexpr uint32_t CALL_OBJECT_TABLE_BUCKETS = 509;
constexpr uint32_t CALL_OBJECT_TABLE_MAX_CALLS = 100;

// A new record that takes over one reference on the call-object key and (when not
// null) one on the message; null with the stack's code when it cannot be made (the
// references are then still the caller's).
CallObjectHashKey* NewCallObjectHashKey(SdfCallObjectKey* callObjectKey, SipMessage* message,
                                        SipError* err);

// Table functions (void* as the stack's hash table calls them).
// ELF hash of the Call-ID of the record's call-object key; 0 without a Call-ID.
uint32_t CallObjectHash(void* key);
// 0 when the keys denote the same call, 1 otherwise. b is the look-up key: a
// REGISTER message in it makes keys that differ only by tags match.
uint8_t CallObjectHashKeyCompare(void* a, void* b);
// Releases the table's reference on the call object.
void CallObjectHashElementFree(void* element);
// Releases the record's key and message and the record itself; null is allowed.
void CallObjectHashKeyFree(void* key);

// Marks the call as the dialog of another branch's 2xx that is being ended (its
// application data's key record, which AddCallToHash made); false when it has
// none. IsOtherDialog reads the mark.
bool MarkOtherDialog(SdfCallObject* call);
bool IsOtherDialog(SdfCallObject* call);

// Releases the key record a call's application data carries (the session manager
// stores it there when the call enters the table); the program's application-data
// free callback calls it. Always true.
bool FreeCallObjectAppData(SdfAppData* appData, SipError* err);

// True when the pointer is not null.
bool IsCallObjectValid(SdfCallObject* call);

// Builds the empty table (509 buckets, at most 100 calls). Called by the session
// manager's start; false with the stack's code when the table cannot be built.
bool InitCallObjectTable(SipError* err);
// Releases every call in the table and the table itself (the session manager's end).
void FreeCallObjectTable();

// The table's lock, a recursive mutex; every user of the table goes through it.
void LockCallObjectTable();
void UnlockCallObjectTable();
// The stack hash table; all-zero (unusable) before InitCallObjectTable.
SdfHashTable* GetCallObjectTable();

// Holds the call-object table's lock for a scope.
class CallObjectTableGuard {
public:
    CallObjectTableGuard() { LockCallObjectTable(); }
    ~CallObjectTableGuard() { UnlockCallObjectTable(); }
    CallObjectTableGuard(const CallObjectTableGuard&) = delete;
    CallObjectTableGuard& operator=(const CallObjectTableGuard&) = delete;
};
