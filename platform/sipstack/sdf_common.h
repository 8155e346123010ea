// Common definitions of the SIP user-agent toolkit: error codes and the result
// convention, the basic types, the toolkit's list, its allocator and the counter of
// live handles.
//
// Result convention: every toolkit call returns a bool (true: success) and reports a
// 32-bit code through its last argument, a SipError*. A call that succeeds sets
// SDF_ERR_NONE (2016). The error pointer may be null; the code is then dropped.
// A null pointer where an object is required gives false with
// SDF_ERR_INVALID_PARAM (2015); no call dereferences it.
//
// The toolkit is a C interface: plain functions over plain records, callable from
// any thread unless a header says otherwise. Objects handed to the caller are
// released exactly once through the matching free call.
#pragma once

#include <cstddef>
#include <cstdint>

// Error code of a toolkit call.
typedef uint32_t SipError;

enum : SipError {
    SDF_ERR_NONE               = 2016, // no error
    SDF_ERR_NO_MEMORY          = 2002, // allocation failed
    SDF_ERR_PARSE              = 2003, // text could not be parsed
    SDF_ERR_TABLE_FULL         = 2004, // a hash table holds its maximum of entries
    SDF_ERR_DUPLICATE          = 2005, // the key is already present
    SDF_ERR_INVALID_STATE      = 2006, // not allowed in the object's current state
    SDF_ERR_SYSTEM             = 2007, // a system call failed (errno is left as it was)
    SDF_ERR_ENCODE             = 2008, // a message could not be encoded
    SDF_ERR_NO_SUCH_ELEMENT    = 2012, // index, key or optional part absent
    SDF_ERR_INVALID_PARAM      = 2015, // null or out-of-range argument
    SDF_ERR_NOT_SIP_URL        = 2023, // From or Contact holds a URL that is not "sip:"
    SDF_ERR_NO_COMMON_MEDIA    = 2039, // an offer has no media line the answerer accepts
    SDF_ERR_ANSWER_FORMED      = 2044, // the kit formed a response the program must send
    SDF_ERR_ANSWER_FORMED_ALT  = 2045, // same, for a request that arrived in a bad state
    SDF_ERR_VIA_NOT_ACCEPTABLE = 2065, // the topmost Via cannot be accepted
    SDF_ERR_REQUEST_REFUSED    = 2066, // a new request was refused (answer 400)
    SDF_ERR_AUTH_REFUSED       = 2070, // a challenge the toolkit will not answer (Basic ...)
    SDF_ERR_VERSION_NOT_SUPPORTED = 2071, // a request of a SIP version other than 2.0
};

// Short English text of a code, for log lines ("unknown error" for others).
const char* sdf_fn_uaErrorText(SipError code);

// Sets *err to code when err is not null. Toolkit sources use it for every result.
inline void sdf_fn_uaSetError(SipError* err, SipError code)
{
    if (err)
        *err = code;
}

// ---------------------------------------------------------------------------------
// Result values and option words of the toolkit calls
// ---------------------------------------------------------------------------------

// Call state, the first member of a call's information.
typedef uint32_t SdfCallState;
enum : SdfCallState {
    Sdf_en_idle               = 1,  // no transaction in progress
    SDF_CALL_INVITE_SENT      = 2,
    SDF_CALL_INVITE_RECEIVED  = 3,
    SDF_CALL_RINGING_SENT     = 4,
    SDF_CALL_RINGING_RECEIVED = 5,
    SDF_CALL_ACCEPTED_SENT    = 6,  // 2xx sent, waiting for the ACK
    SDF_CALL_ACCEPTED_RECEIVED= 7,  // 2xx received, ACK to send
    SDF_CALL_CANCEL_SENT      = 8,
    SDF_CALL_CANCEL_RECEIVED  = 9,
    SDF_CALL_REACK_RELEASED   = 10, // a released call that may still send its ACK again
    SDF_CALL_FAILED           = 11, // final >= 300 exchanged
    Sdf_en_callEstablished    = 12, // dialog confirmed
    SDF_CALL_REINVITE_SENT    = 13,
    SDF_CALL_REINVITE_RECEIVED= 14,
    SDF_CALL_BYE_SENT         = 15,
    SDF_CALL_BYE_RECEIVED     = 16,
    SDF_CALL_TERMINATED       = 17,
};

// Option word of every sdf_ivk_uaSendCallToPeer call, and of message decoding.
enum : uint32_t {
    SDF_SEND_OPTIONS   = 0x41,
    SDF_DECODE_OPTIONS = 32,
};

// Transport type byte of a transport address.
enum : uint8_t {
    SDF_TRANSPORT_TCP = 1,
    SDF_TRANSPORT_UDP = 2,
};

// Cast type of a transport-info record.
enum : uint8_t {
    SDF_CAST_UNICAST   = 1,
    SDF_CAST_MULTICAST = 2,
};

// Transaction selector of sdf_ivk_uaClearTransaction.
enum : uint32_t {
    SDF_TXN_CLIENT = 0,
    SDF_TXN_SERVER = 1,
};

// Results of sdf_ivk_uaCompareCallObjectKeys.
enum : uint32_t {
    SDF_KEYS_DIFFERENT_CALLS = 0,
    SDF_KEYS_SAME_LEG        = 1,
    SDF_KEYS_DIFFERENT_LEGS  = 2, // both sides tagged and the tags differ
    SDF_KEYS_OVERLAP         = 3, // overlap dialling: same call, request URI changed
};

// Results of sdf_ivk_uaDecodeMessage.
enum : uint32_t {
    SDF_DECODE_RETRANSMISSION = 0,
    SDF_DECODE_FAILED         = 1,
    SDF_DECODE_OK             = 2,
};

// Results of sdf_ivk_uaUpdateCallDetails (any other value: invalid state transition).
enum : uint32_t {
    SDF_UPDATE_HANDLED        = 0,
    SDF_UPDATE_RETRANSMISSION = 2,
    SDF_UPDATE_FAILED         = 3,
    SDF_UPDATE_INVALID_STATE  = 4,
};

// Results of sdf_ivk_uaValidateUri (any other value: invalid, with a status code).
enum : uint32_t {
    SDF_URI_VALID     = 0,
    SDF_URI_INVALID   = 1,
    SDF_URI_DISCARDED = 2, // the Via points back to us
    SDF_URI_FAILED    = 3, // no Via
};

// Correlation texts of persistent header and body lists.
#define SDF_CORR_ROUTE_SET        "uat-routeset"
#define SDF_CORR_SESSION_SDP      "uat-session-sdp"
#define SDF_CORR_NEW_SDP_PROPOSED "uat-newsdp-proposed"
#define SDF_CORR_NEGOTIATED_SDP   "uat-negotiatedsdp"
#define SDF_CORR_CUSTOM           "korvan_cust_corr"

// ---------------------------------------------------------------------------------
// Types of the toolkit. Each is defined by the header of its part; declared here so
// that any header can name them.
// ---------------------------------------------------------------------------------
struct SipMessage;          // SIP request or response (sip_message.h)
struct SipHeader;           // one header of a message, with its type code
struct SipMsgBody;          // message body (dType)
struct SdpMessage;          // SDP session description
struct SdfCallObject;       // call object (sdf_call.h)
struct SdfCallObjectKey;    // From, To, Call-ID and caller flag
struct SdfCommonInfo;       // key and CSeq numbers of a call
struct SdfTransaction;      // client, server or overlap transaction
struct SdfInitData;         // profile: defaults for every call made with it
struct SdfTransportInfo;    // transport address and socket options
struct SdfEventContext;     // context handed to callbacks and time-outs
struct SdfHashTable;        // concurrent hash table (sdf_hash.h)

// ---------------------------------------------------------------------------------
// Lists: a growable array of element pointers owned by the list. The element free
// function (may be null) is called for every element the list deletes. A list is a
// plain record embedded in its owner; it is not locked.
// ---------------------------------------------------------------------------------
typedef void (*SdfListFreeFn)(void* element);

struct SdfList {
    void**        items;
    uint32_t      size;
    uint32_t      capacity;
    SdfListFreeFn freeElement;
};
typedef SdfList SipList;

// Makes an empty list (any previous content is forgotten, not freed).
bool sdf_listInit(SdfList* list, SdfListFreeFn freeElement, SipError* err);
bool sdf_listAppend(SdfList* list, void* element, SipError* err);
// Inserts before index (index == size appends); 2012 beyond the end.
bool sdf_listInsertAt(SdfList* list, uint32_t index, void* element, SipError* err);
bool sdf_listSizeOf(const SdfList* list, uint32_t* size, SipError* err);
// Element at index; 2012 when index >= size.
bool sdf_listGetAt(const SdfList* list, uint32_t index, void** element, SipError* err);
// Replaces the element at index, freeing the old one.
bool sdf_listSetAt(SdfList* list, uint32_t index, void* element, SipError* err);
// Deletes the element at index, freeing it.
bool sdf_listDeleteAt(SdfList* list, uint32_t index, SipError* err);
// Takes the element at index out of the list without freeing it.
bool sdf_listRemoveAt(SdfList* list, uint32_t index, void** element, SipError* err);
// Frees every element and the storage; the list stays usable and empty.
bool sdf_listDeleteAll(SdfList* list, SipError* err);

// The same operations under the names the message accessors use.
bool sip_listGetAt(const SdfList* list, uint32_t index, void** element, SipError* err);
bool sip_listSizeOf(const SdfList* list, uint32_t* size, SipError* err);

// ---------------------------------------------------------------------------------
// Allocator of the toolkit. Records the toolkit frees are allocated with it.
// ---------------------------------------------------------------------------------
// size bytes, zero-filled; null with 2002 when memory is exhausted (or size is 0).
void* sdf_fn_uaAlloc(size_t size, SipError* err);
// Frees what sdf_fn_uaAlloc or sdf_fn_uaStrdup returned; null is allowed.
void sdf_fn_uaFree(void* ptr);
// Copy of text; null with 2015 for a null text, 2002 without memory.
char* sdf_fn_uaStrdup(const char* text, SipError* err);

// ---------------------------------------------------------------------------------
// Live-handle counter. Every object the toolkit hands to a caller counts as one
// handle from its creation until its last release; tests read the count to prove
// that each object is released exactly once. The counters are atomic.
// ---------------------------------------------------------------------------------
enum SdfHandleKind : uint32_t {
    SDF_HANDLE_CALL_OBJECT,
    SDF_HANDLE_CALL_KEY,
    SDF_HANDLE_COMMON_INFO,
    SDF_HANDLE_TRANSACTION,
    SDF_HANDLE_INIT_DATA,
    SDF_HANDLE_TRANSPORT_INFO,
    SDF_HANDLE_EVENT_CONTEXT,
    SDF_HANDLE_HASH_TABLE,
    SDF_HANDLE_HEADER_LIST,
    SDF_HANDLE_MESSAGE,
    SDF_HANDLE_HEADER,
    SDF_HANDLE_MSG_BODY,
    SDF_HANDLE_SDP,
    SDF_HANDLE_OTHER,
    SDF_HANDLE_KINDS
};

void sdf_fn_uaHandleCreated(SdfHandleKind kind);
void sdf_fn_uaHandleReleased(SdfHandleKind kind);
// Live handles of one kind, or of all kinds for SDF_HANDLE_KINDS.
int64_t sdf_fn_uaLiveHandles(SdfHandleKind kind);
