// Call model of the SIP toolkit: name information, call-object keys, common
// information, application data, event contexts, header lists, transactions and the
// reference-counted call object.
//
// Ownership: call objects, keys, common information, application data and event
// contexts are reference-counted. Each Init or Get call that hands one out gives the
// caller one reference, which the caller gives back exactly once with the matching
// Free call; the object is destroyed with its last reference. Name information and
// header lists have one owner (the record or list that holds them).
#pragma once

#include "sdf_common.h"
#include "sdf_porting.h"

#include <atomic>

// ---------------------------------------------------------------------------------
// Name information: one party of a call (From, To, a default From or Contact).
// ---------------------------------------------------------------------------------
// The display name is kept as a header carries it (RFC 3261 25.1): a quoted
// string with its backslash escapes, with or without its quotes (a received
// party's has them taken off), or words without quotes. sdf_fn_uaQuotedDisplayName
// makes one from a name as a person wrote it; the requests and answers formed
// carry it as a well-formed quoted string (sdf_fn_uaFormDisplayName).
struct SdfNameInfo {
    char*    displayName; // null when none
    char*    address;     // "user@host", or "host" alone
    uint16_t port;        // 0 when none
    char*    scheme;      // "sip"
    char*    tag;         // null while untagged
};

bool sdf_ivk_uaInitNameInfo(SdfNameInfo** info, SipError* err);
// Deep copy of src into the existing dst (dst's old texts are freed).
bool sdf_ivk_uaCloneNameInfo(SdfNameInfo* dst, const SdfNameInfo* src, SipError* err);
void sdf_ivk_uaFreeNameInfo(SdfNameInfo* info);
// Sets display name, address, port and scheme (texts copied; null clears); the tag
// is kept.
bool sdf_ivk_uaSetNameInfo(SdfNameInfo* info, const char* displayName, const char* address,
                           uint16_t port, const char* scheme, SipError* err);

// ---------------------------------------------------------------------------------
// Call-object key: the From and To parties with their tags, the Call-ID and which
// side started the call. Reference-counted.
// ---------------------------------------------------------------------------------
struct SdfCallObjectKey {
    std::atomic<int32_t> refCount;
    SdfNameInfo*         from;   // never null in a key made by the toolkit
    SdfNameInfo*         to;     // never null in a key made by the toolkit
    char*                callId; // null until known
    bool                 caller; // true when this side sent the call's first request
};

enum SdfKeyParty : uint32_t { SDF_KEY_FROM, SDF_KEY_TO };

bool sdf_ivk_uaInitCallObjectKey(SdfCallObjectKey** key, SipError* err);
// Drops one reference; null is allowed.
void sdf_ivk_uaFreeCallObjectKey(SdfCallObjectKey* key);
void sdf_ivk_uaAddRefCallObjectKey(SdfCallObjectKey* key);
// Copies the content of src into the existing dst.
bool sdf_ivk_uaCloneCallObjectKey(SdfCallObjectKey* dst, const SdfCallObjectKey* src,
                                  SipError* err);
bool sdf_ivk_uaSetCallIdInCallObjectKey(SdfCallObjectKey* key, const char* callId, SipError* err);
// The Call-ID text (owned by the key); SDF_ERR_NO_SUCH_ELEMENT when it has none.
bool sdf_ivk_uaGetCallIdFromCallObjectKey(const SdfCallObjectKey* key, const char** callId,
                                          SipError* err);
// Tag of the From or To party (owned by the key); SDF_ERR_NO_SUCH_ELEMENT when untagged.
bool sdf_ivk_uaGetTagFromCallObjectKey(const SdfCallObjectKey* key, SdfKeyParty party,
                                       const char** tag, SipError* err);
bool sdf_ivk_uaSetTagInCallObjectKey(SdfCallObjectKey* key, SdfKeyParty party, const char* tag,
                                     SipError* err);

// ---------------------------------------------------------------------------------
// Common information: the key and the CSeq numbers of a call. Reference-counted.
// ---------------------------------------------------------------------------------
struct SdfCommonInfo {
    std::atomic<int32_t> refCount;
    SdfCallObjectKey*    key;        // one reference; may be null while lent out
    uint32_t             localCseq;  // CSeq of the last request this side sent
    uint32_t             remoteCseq; // CSeq of the last request the far side sent
    char*                requestUri;    // Request-URI of the next out-of-dialog request
                                        // (sdf_ivk_uaChangeRequestURI); null: the To address
    char*                remoteTarget;  // the far end's Contact URI once known; null before
    char*                destHost;      // destination of out-of-dialog requests
                                        // (sdf_ivk_uaSetDestTransport); null: none
    uint16_t             destPort;
};

// Common information with a fresh empty key.
bool sdf_ivk_uaInitCommonInfo(SdfCommonInfo** info, SipError* err);
void sdf_ivk_uaFreeCommonInfo(SdfCommonInfo* info);

// ---------------------------------------------------------------------------------
// Application data of a call object and event contexts. Reference-counted; the
// program's free callbacks release what data points at.
// ---------------------------------------------------------------------------------
struct SdfAppData {
    std::atomic<int32_t> refCount;
    void*                data; // the program's; null when none
};

bool sdf_ivk_uaInitAppData(SdfAppData** appData, SipError* err);
// Drops one reference; the last one runs the program's free callback, then frees it.
void sdf_ivk_uaFreeAppData(SdfAppData* appData);

struct SdfEventContext {
    std::atomic<int32_t> refCount;
    void*                data; // the program's (its call key, as application data)
};

bool sdf_ivk_uaInitEventContext(SdfEventContext** ctx, SipError* err);
void sdf_ivk_uaAddRefEventContext(SdfEventContext* ctx);
// Drops one reference; the last one runs the program's free callback, then frees it.
void sdf_ivk_uaFreeEventContext(SdfEventContext* ctx);

// ---------------------------------------------------------------------------------
// Header lists: headers of one type under a correlation text, kept in a call's
// persistent list or a transaction's list of headers to add.
// ---------------------------------------------------------------------------------
struct SdfHeaderList {
    uint32_t type;        // header-type code of the headers
    char*    correlation; // null when none
    SdfList  headers;     // SipHeader*, freed with sip_freeSipHeader
};

bool sdf_ivk_uaInitHeaderList(SdfHeaderList** list, uint32_t type, const char* correlation,
                              SipError* err);
void sdf_ivk_uaFreeHeaderList(SdfHeaderList* list);
// Element free function of lists of header lists.
void sdf_ivk_uaFreeHeaderListElement(void* list);

// Message bodies kept under a correlation text.
struct SdfMsgBodyList {
    char*   correlation;
    SdfList bodies;       // SipMsgBody*, one reference each
};

// ---------------------------------------------------------------------------------
// Transactions and the call object
// ---------------------------------------------------------------------------------
typedef uint32_t SdfTxnState;
enum : SdfTxnState {
    SDF_TXN_IDLE      = 0, // no transaction
    SDF_TXN_STARTED   = 1, // started, message being formed
    SDF_TXN_SENT      = 2, // request sent or received, no final response yet
    SDF_TXN_COMPLETED = 3, // final response exchanged
};

// Destination of a message: dotted IPv4 text and port.
struct SipTranspAddr {
    char     dIpv4[16];
    uint16_t dPort;
};

struct SdfTransaction {
    SdfTxnState   state;
    char*         method;      // method of the transaction; null when idle
    SipMessage*   message;     // current message, one reference; null when none
    SipMessage*   request;     // request the transaction serves, one reference; null when none
    SdfList       headerLists; // SdfHeaderList*: headers to add to the next message
    SdfList       bodies;      // SipMsgBody*: bodies to be sent, one reference each
    int           socket;      // descriptor the message came in on; -1 when none
    bool          ownSocket;   // the socket belongs to the transaction: closed at its end
    bool          client;      // a client transaction kept aside among the overlapping ones
    SipMessage*   response;    // last response received for the request, one reference; or null
    bool          sent;        // our request has gone out, to dest (the last time it went)
    SipTranspAddr dest;
};

bool sdf_ivk_uaInitTransaction(SdfTransaction** txn, SipError* err);
void sdf_ivk_uaFreeTransaction(SdfTransaction* txn);
// Back to idle: message, method, header lists and bodies released; an own socket closed.
void sdf_ivk_uaResetTransaction(SdfTransaction* txn);

struct SdfInitData;

// Call information; the state is its first member.
struct SdfCallInfo {
    SdfCallState state;
};

struct SdfCallObject {
    SdfCallInfo     callInfo;
    SdfCommonInfo*  commonInfo;          // key and CSeq numbers; one reference
    SdfTransaction* uacTransaction;      // client transaction
    SdfTransaction* uasTransaction;      // server transaction
    SdfList         overlapTransactions; // SdfTransaction*: overlapping ones (PRACK ...)
    SdfList         persistentHeaders;   // SdfHeaderList*, tagged by correlation
    SdfList         persistentBodies;    // SdfMsgBodyList*, tagged by correlation
    SdfInitData*    initData;            // profile of the call, one reference; or null
    SdfAppData*     appData;             // one reference
    SipMessage*     lastRequest;         // last request this side sent other than ACK and
                                         // CANCEL (one reference), repeated with credentials
    SipMessage*     heldCancel;          // our CANCEL of an INVITE that has had no answer yet
                                         // (one reference): sent at its first provisional
                                         // answer, dropped at a final one; or null
    SdfMutex        lock;                // guards refCount (recursive)
    int32_t         refCount;
    char            sourceAddress[16];   // dotted sender of the request that made the call;
                                         // empty when unknown
};

// New call object: one reference, state idle, empty transactions and lists, a fresh
// key and empty application data.
bool sdf_ivk_uaInitCall(SdfCallObject** call, SipError* err);
// Drops one reference; the last one releases everything the call holds and runs the
// program's application-data free callback. Null is allowed.
void sdf_ivk_uaFreeCallObject(SdfCallObject* call);
// The call's own lock (recursive); the reference count changes only under it.
bool sdf_ivk_uaLockCallObject(SdfCallObject* call, SipError* err);
bool sdf_ivk_uaUnlockCallObject(SdfCallObject* call, SipError* err);
// Adds one reference under the call's lock.
bool sdf_ivk_uaAddRefCallObject(SdfCallObject* call, SipError* err);
// Current reference count (0 for null), read under the call's lock.
int32_t sdf_ivk_uaGetRefCount(SdfCallObject* call);

// The call's key, with one reference for the caller.
bool sdf_ivk_uaGetCallObjectKeyFromCallObject(SdfCallObject* call, SdfCallObjectKey** key,
                                              SipError* err);
// The call's common information, with one reference for the caller.
bool sdf_ivk_uaGetCommonInfoFromCallObject(SdfCallObject* call, SdfCommonInfo** info,
                                           SipError* err);
// The call's application data, with one reference for the caller.
bool sdf_ivk_uaGetAppDataFromCallObject(SdfCallObject* call, SdfAppData** appData,
                                        SipError* err);

// Compares the keys of two calls: newCall is the call being matched (a look-up or a
// call made from a received message), storedCall the known one; message (may be null)
// is the message being matched. Results (SDF_KEYS_...): 0 different calls, 1 same call
// leg, 2 same call but both parties tagged and a tag differs, 3 overlap dialling (a
// new INVITE without To tag and a higher CSeq). On failure result is left unchanged.
bool sdf_ivk_uaCompareCallObjectKeys(SdfCallObject* newCall, SdfCallObject* storedCall,
                                     SipMessage* message, uint32_t* result, SipError* err);

// Method of a request, or of the request a response answers (owned by the message);
// SDF_ERR_NO_SUCH_ELEMENT when the message has none, SDF_ERR_INVALID_PARAM for null.
bool sdf_ivk_uaGetMethodFromSipMessage(SipMessage* message, const char** method, SipError* err);

// Copies of the call's From and To parties as in its key (freed with
// sdf_ivk_uaFreeNameInfo).
bool sdf_ivk_uaGetFromInfoFromCallObject(SdfCallObject* call, SdfNameInfo** info, SipError* err);
bool sdf_ivk_uaGetToInfoFromCallObject(SdfCallObject* call, SdfNameInfo** info, SipError* err);
// Sets the To party of the call (texts copied; its tag is cleared).
bool sdf_ivk_uaSetTo(SdfCallObject* call, const char* displayName, const char* address,
                     uint16_t port, const char* scheme, SipError* err);

// Persistent header lists by correlation.
// Deletes every persistent header list with that correlation (none is not an error).
bool sdf_ivk_uaDeleteHeaderListByCorrelation(SdfCallObject* call, const char* correlation,
                                             SipError* err);
// Moves the persistent header lists with that correlation to the end of the
// transaction's header lists.
bool sdf_ivk_uaMoveHeaderListByCorrelation(SdfCallObject* call, const char* correlation,
                                           SdfTransaction* txn, SipError* err);

// Persistent message bodies by correlation. Bodies in the given lists are SipMsgBody*.
// Adds a reference to each body of bodies and keeps them under correlation.
bool sdf_ivk_uaCopyMsgBodyToPersistent(SdfCallObject* call, const SdfList* bodies,
                                       const char* correlation, SipError* err);
// Appends the bodies kept under correlation (if any) to bodies, each with a new
// reference.
bool sdf_ivk_uaCopyMsgBodyFromPersistent(SdfCallObject* call, const char* correlation,
                                         SdfList* bodies, SipError* err);
// As the copy, but the persistent entry is removed.
bool sdf_ivk_uaMoveMsgBodyFromPersistent(SdfCallObject* call, const char* correlation,
                                         SdfList* bodies, SipError* err);
bool sdf_ivk_uaDeleteMsgBodyByCorrelation(SdfCallObject* call, const char* correlation,
                                          SipError* err);
// The body at index of those kept under correlation, with one reference for the
// caller; SDF_ERR_NO_SUCH_ELEMENT when there is none.
bool sdf_ivk_uaGetMsgBody(SdfCallObject* call, const char* correlation, uint32_t index,
                          SipMsgBody** body, SipError* err);
