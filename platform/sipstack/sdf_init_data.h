// Init data (profiles) of the SIP toolkit: the defaults every call made with a
// profile takes: From, Contacts, own transport, outbound proxy, registrar, Call-ID
// generator, headers and message bodies. Also the transport-information record and
// the toolkit's UDP socket set-up.
//
// Init data and transport information are reference-counted (see sdf_call.h). The
// toolkit does not lock init data: its owner guards a profile while calls use it.
#pragma once

#include "sdf_call.h"

// One socket option applied by sdf_ivk_uaInitSocket (setsockopt with an int value).
struct SdfSocketOption {
    int level;
    int name;
    int value;
};

// Transport information: a transport address with its protocol and socket options.
struct SdfTransportInfo {
    std::atomic<int32_t> refCount;
    char*                transportName; // "UDP"
    uint8_t              castType;      // SDF_CAST_UNICAST
    char*                address;       // host or dotted address; null: any address
    uint16_t             port;
    SdfList              socketOptions; // SdfSocketOption*
};

// An empty record: one reference, name "UDP", unicast, no address, port 0, no options
// (the option list frees its elements with free()).
bool sdf_ivk_uaInitTransportInfo(SdfTransportInfo** info, SipError* err);
void sdf_ivk_uaFreeTransportInfo(SdfTransportInfo* info);
// Replaces the address (copied; null: any) and the port.
bool sdf_ivk_uaSetTransportAddress(SdfTransportInfo* info, const char* address, uint16_t port,
                                   SipError* err);

// Opens the UDP socket of a transport record: applies its socket options, enables
// address reuse and binds it to its address (any when null) and port. The record may
// be one the caller filled itself. Only "UDP" (or no name) is offered.
bool sdf_ivk_uaInitSocket(const SdfTransportInfo* info, int* fd, SipError* err);

// A header added to every message formed with the profile.
struct SdfDefaultHeader {
    char* name;
    char* value;
};

// Generator of Call-ID texts; returns a text allocated with sdf_fn_uaAlloc/Strdup.
typedef char* (*SdfCallIdGeneratorFn)(SdfInitData* initData);
// Generator of the own tag of a call the profile starts, given the call's Call-ID;
// returns a text allocated with sdf_fn_uaAlloc/Strdup (a token), or null when it
// cannot make one (the call then takes a random tag).
typedef char* (*SdfTagGeneratorFn)(SdfInitData* initData, const char* callId);

struct SdfInitData {
    std::atomic<int32_t> refCount;
    char*                tag;             // fixed tag (sdf_fn_uaStrdup); the owner may replace it
    SdfNameInfo*         from;            // default From
    SdfList              contacts;        // SdfNameInfo*: default Contacts
    SdfTransportInfo*    transport;       // own transport
    SdfTransportInfo*    outboundProxy;   // null when none
    SdfTransportInfo*    registrar;       // null when none
    SdfCallIdGeneratorFn callIdGenerator; // null: the built-in generator
    SdfTagGeneratorFn    tagGenerator;    // null: random tags
    SdfList              headers;         // SdfDefaultHeader*
    SdfList              bodies;          // SipMsgBody*, one reference each
};

// Empty init data with one reference and a generated fixed tag.
bool sdf_ivk_uaInitInitData(SdfInitData** initData, SipError* err);
void sdf_ivk_uaFreeInitData(SdfInitData* initData);
// Replaces the content of dst by a deep copy of src (bodies are shared by reference).
bool sdf_ivk_uaCloneInitData(SdfInitData* dst, const SdfInitData* src, SipError* err);

bool sdf_ivk_uaSetDefaultFrom(SdfInitData* initData, const char* displayName,
                              const char* address, uint16_t port, const char* scheme,
                              SipError* err);
bool sdf_ivk_uaAddDefaultContact(SdfInitData* initData, const char* displayName,
                                 const char* address, uint16_t port, const char* scheme,
                                 SipError* err);
bool sdf_ivk_uaSetDefaultTransport(SdfInitData* initData, const char* address, uint16_t port,
                                   SipError* err);
bool sdf_ivk_uaSetDefaultOutboundProxy(SdfInitData* initData, const char* address,
                                       uint16_t port, SipError* err);
bool sdf_ivk_uaSetDefaultRegistrar(SdfInitData* initData, const char* address, uint16_t port,
                                   SipError* err);
// Null keeps (or restores) the built-in generator.
bool sdf_ivk_uaSetDefaultCallIdGenerator(SdfInitData* initData, SdfCallIdGeneratorFn generator,
                                         SipError* err);
// Null keeps (or restores) random own tags.
bool sdf_ivk_uaSetDefaultTagGenerator(SdfInitData* initData, SdfTagGeneratorFn generator,
                                      SipError* err);
// Adds a header to every message; with append false, replaces the headers of that name.
bool sdf_ivk_uaAddDefaultHeader(SdfInitData* initData, const char* name, const char* value,
                                bool append, SipError* err);
// Adds a body to every message formed with the profile; the init data takes the
// caller's reference on success (on failure the caller still owns it).
bool sdf_ivk_uaAddDefaultMsgBody(SdfInitData* initData, SipMsgBody* body, SipError* err);

// The own transport, outbound proxy or registrar, with one reference for the caller;
// changes through it change the profile. SDF_ERR_NO_SUCH_ELEMENT when not set.
bool sdf_ivk_uaGetTransportInfoFromInitData(SdfInitData* initData, SdfTransportInfo** info,
                                            SipError* err);
bool sdf_ivk_uaGetOutboundProxyInfoFromInitData(SdfInitData* initData, SdfTransportInfo** info,
                                                SipError* err);
bool sdf_ivk_uaGetRegistrarInfoFromInitData(SdfInitData* initData, SdfTransportInfo** info,
                                            SipError* err);
// A copy of the default From (freed with sdf_ivk_uaFreeNameInfo).
bool sdf_ivk_uaGetFromInfoFromInitData(SdfInitData* initData, SdfNameInfo** info, SipError* err);
// A new Call-ID from the profile's generator (freed with sdf_fn_uaFree).
bool sdf_fn_uaGenerateCallId(SdfInitData* initData, char** callId, SipError* err);

// The call takes a reference on the init data (and drops the one it held before).
bool sdf_ivk_uaSetInitDataInCallObject(SdfCallObject* call, SdfInitData* initData, SipError* err);
// The call's init data with one reference for the caller; SDF_ERR_NO_SUCH_ELEMENT
// when the call has none.
bool sdf_ivk_uaGetInitDataFromCallObject(SdfCallObject* call, SdfInitData** initData,
                                         SipError* err);
