// SIP messages of the toolkit: decoding a datagram into a message, encoding a message
// into text, and the accessors of its start line, headers, URLs and bodies.
//
// Parsing and printing of the single parts (URIs, Via, name-addr headers,
// authentication headers, SDP) is done by the osip parser library; the framing of a
// datagram (start line, headers, folded lines, compact names, body cut at
// Content-Length) and the parser hooks are ours.
//
// Result convention (sdf_common.h): every call returns true on success and sets the
// code through its last argument, SDF_ERR_NONE when it succeeded.
//
// Handles: SipMessage, SipHeader, SipParam, SipAddrSpec, SipUrl, SipReqLine,
// SipStatusLine, SipMsgBody and SipMessageSummary are reference-counted. Every getter
// that hands out one of them adds a reference, which the caller gives back with the
// matching sip_free... call exactly once. A handle taken from a message (a header, its
// URL, the request line) is a view into that message: changes made through it change
// the message, and it keeps the message's storage alive until it is released, even
// when the message itself is freed first or the header is deleted from it.
//
// Texts: getters return pointers owned by the handle they were read from; they stay
// valid until that handle is released or the part is changed. Setters copy the text
// they are given; the caller keeps its own. Functions documented as returning a
// "new text" hand out a string the caller releases with free().
#pragma once

#include "sdf_common.h"

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------
// Header-type codes. Several codes may name one header in different forms (Contact
// with an address, the wildcard, or either); lookups with the "any" code see all.
// ---------------------------------------------------------------------------------
typedef uint32_t SipHeaderType;
enum : SipHeaderType {
    SipHdrTypeAccept             = 0,
    SipHdrTypeAcceptEncoding     = 1,
    SipHdrTypeAcceptLanguage     = 2,
    SipHdrTypeCallId             = 3,
    SipHdrTypeCseq               = 4,
    SipHdrTypeDate               = 5,
    SipHdrTypeEncryption         = 6,
    SipHdrTypeExpiresDate        = 7,  // Expires with a date
    SipHdrTypeExpiresAny         = 8,  // Expires in either form
    SipHdrTypeExpiresSec         = 9,  // Expires in delta seconds (kept under 8 in header lists)
    SipHdrTypeFrom               = 10,
    SipHdrTypeRecordRoute        = 11,
    SipHdrTypeTimestamp          = 12,
    SipHdrTypeTo                 = 13,
    SipHdrTypeVia                = 14,
    SipHdrTypeContentEncoding    = 15,
    SipHdrTypeContentLength      = 16,
    SipHdrTypeContentType        = 17,
    SipHdrTypeAuthorization      = 18,
    SipHdrTypeContactNormal      = 19, // Contact with an address
    SipHdrTypeContactWildCard    = 20, // Contact: *
    SipHdrTypeContactAny         = 21, // Contact in either form
    SipHdrTypeMaxForwards        = 22,
    SipHdrTypeOrganization       = 23,
    SipHdrTypePriority           = 24,
    SipHdrTypeSubject            = 25,
    SipHdrTypeProxyAuthorization = 26,
    SipHdrTypeProxyRequire       = 27,
    SipHdrTypeRoute              = 28,
    SipHdrTypeRequire            = 29,
    SipHdrTypeUserAgent          = 30,
    SipHdrTypeAllow              = 31,
    SipHdrTypeProxyAuthenticate  = 32,
    SipHdrTypeUnsupported        = 33,
    SipHdrTypeWarning            = 34,
    SipHdrTypeWwwAuthenticate    = 35,
    SipHdrTypeRetryAfterSec      = 36, // Retry-After in delta seconds
    SipHdrTypeRetryAfterAny      = 37, // Retry-After in either form
    SipHdrTypeServer             = 38,
    SipHdrTypeSupported          = 39,
    SipHdrTypeMinExpires         = 40,
    SipHdrTypeContentDisposition = 41,
    SipHdrTypeCallInfo           = 42,
    SipHdrTypeUnknown            = 43, // extension header: name and body kept as text
    SipHdrTypeAlertInfo          = 44,
    SipHdrTypeInReplyTo          = 45,
    SipHdrTypeErrorInfo          = 46,
    SipHdrTypeMimeVersion        = 47,
    SipHdrTypeContentLanguage    = 48,
    SipHdrTypeReplyTo            = 49,
    SipHdrTypeAllowEvents        = 50,
    SipHdrTypeRSeq               = 51,
    SipHdrTypeRAck               = 52,
    SipHdrTypeSubscriptionState  = 53,
    SipHdrTypeReferTo            = 54,
    SipHdrTypeAuthenticationInfo = 55,
    SipHdrTypeReferredBy         = 56,
    SipHdrTypeReplaces           = 57,
    SipHdrTypeRetryAfterDate     = 58, // Retry-After with a date
    SipHdrTypeEvent              = 59,
    SipHdrTypeSessionExpires     = 60,
    SipHdrTypeMinSE              = 61,
    SipHdrTypeAcceptContact      = 62,
    SipHdrTypeBadHeader          = 63, // a known header kept as text because it could not be parsed
    SipHdrTypeCount              = 64,
};

// Canonical name of a header type ("Via", "Contact"); null for an unknown code.
const char* sip_getHeaderNameFromType(SipHeaderType type);
// Type of a header name, compact forms included, any letter case; SipHdrTypeUnknown
// for names that are not known.
SipHeaderType sip_getHeaderTypeFromName(const char* name);

// ---------------------------------------------------------------------------------
// Message
// ---------------------------------------------------------------------------------
typedef uint32_t SipMessageType;
enum : SipMessageType {
    SipMessageRequest  = 0,
    SipMessageResponse = 1,
};

// Body type codes (SipMsgBody::dType).
typedef uint32_t SipBodyType;
enum : SipBodyType {
    SipSdpBody            = 0, // application/sdp
    SipUnknownBody        = 1, // any other type, kept as bytes with its content type
    SipIsupBody           = 2, // reserved
    SipMultipartMimeBody  = 3, // reserved: multipart bodies are split into their parts
    SipQsigBody           = 4, // reserved
    SipMessageSummaryBody = 5, // application/simple-message-summary
};

struct SipMessage;
struct SipHeader;
struct SipParam;
struct SipAddrSpec;
struct SipUrl;
struct SipReqLine;
struct SipStatusLine;
struct SipMessageSummary;

// A message body. dType tells what it holds; the rest is reached through accessors.
struct SipMsgBody {
    SipBodyType dType;
};

// New empty request or response.
bool sip_initSipMessage(SipMessage** msg, SipMessageType type, SipError* err);
// Drops one reference; the last one frees the message.
void sip_freeSipMessage(SipMessage* msg);
// Adds a reference (for a second owner, such as a persistent list).
void sip_addRefSipMessage(SipMessage* msg);
// Deep copy: a new message with the same text.
bool sip_cloneSipMessage(SipMessage** dst, const SipMessage* src, SipError* err);
bool sip_getMessageType(const SipMessage* msg, SipMessageType* type, SipError* err);
// Method of a request (request line) or of a response (its CSeq).
bool sip_getMethod(const SipMessage* msg, const char** method, SipError* err);

// ---------------------------------------------------------------------------------
// Decoding and encoding
// ---------------------------------------------------------------------------------

// Results of sip_decodeMessage.
enum : uint32_t {
    SIP_DECODE_FAILED = 1, // not decodable; *msg may still hold what was understood
    SIP_DECODE_OK     = 2,
};

// Decodes one message from buf (len bytes; no terminating zero needed).
// Result SIP_DECODE_OK with *msg set, or SIP_DECODE_FAILED with the reason in *err:
//   SDF_ERR_PARSE         start line, a header or the framing could not be parsed;
//                         *msg is null when the start line itself was not understood
//                         (no request or response can be stored), else it holds the
//                         start line and the headers read before the failure
//   SDF_ERR_NOT_SIP_URL   From or a Contact holds a URL other than sip:/sips: (*msg set;
//                         the Contacts of a 3xx may be of any scheme)
//   SDF_ERR_VIA_NOT_ACCEPTABLE  the topmost Via is not "SIP/2.0/<transport>"; *msg set,
//                         its topmost Via readable so that the protocol can be corrected
// next (may be null) receives the first byte after the message: the byte after the
// body when Content-Length was given, else buf + len. Never aborts on any input.
uint32_t sip_decodeMessage(const char* buf, size_t len, SipMessage** msg, const char** next,
                           SipError* err);

// Encodes msg into buf (size bytes, zero-terminated). *len receives the length
// without the zero. 2015 when buf is too small.
bool sip_encodeMessage(SipMessage* msg, char* buf, size_t size, size_t* len, SipError* err);
// Encodes msg into a new text (release with free()).
bool sip_encodeMessageToString(SipMessage* msg, char** text, size_t* len, SipError* err);

// ---------------------------------------------------------------------------------
// Parser hooks. The parser asks them for every header and body it reads; the program
// implements functions of these shapes (sip_acceptBadHeader, sip_mapHeaderName,
// sip_acceptUnknownHeader, sip_filterHeader, sip_decodeMessageBody) and installs them
// once at start. A hook left null behaves as described below.
// ---------------------------------------------------------------------------------

// A header the parser could not parse: name with its colon ("Contact:") and value.
// Both texts are allocated with malloc; the hook may replace one (freeing the old
// text with free and storing a new malloc'd one).
struct SipBadHeader {
    char* pName;
    char* pValue;
};

struct SipParserHooks {
    // A header of a known type failed to parse: 1 keeps the message (the header stays
    // as text, type SipHdrTypeBadHeader, with the value the hook left), 0 rejects the
    // whole message. Null: 0.
    int (*acceptBadHeader)(SipHeaderType type, SipBadHeader* header);
    // Every header name: may set *out to another name (a string the hook keeps alive);
    // returns 1. Null: no replacement.
    int (*mapHeaderName)(const char* name, const char** out);
    // A name that is not a known header: 0 keeps the header as an extension header
    // (SipHdrTypeUnknown), non-zero drops it. Null: 0.
    int (*acceptUnknownHeader)(const char* name);
    // Before a header of a known type is parsed, with its whole line ("Via: ...")
    // after unfolding: 1 parses it, 0 leaves it out of the message. Null: 1.
    int (*filterHeader)(SipHeaderType type, const char* line);
    // The body of a message: 0 keeps it as received; non-zero replaces it with *newBody
    // of *newLen bytes (allocated with malloc; the parser frees it). Null: 0.
    int (*decodeMessageBody)(SipMessage* msg, const char* body, uint32_t len, char** newBody,
                             uint32_t* newLen);
};

// Installs the hooks (copied); null restores the defaults. Not to be called while
// messages are being decoded.
void sip_installParserHooks(const SipParserHooks* hooks);

// The program's implementations, named as the toolkit expects them.
int sip_acceptBadHeader(SipHeaderType type, SipBadHeader* header);
int sip_mapHeaderName(const char* name, const char** out);
int sip_acceptUnknownHeader(const char* name);
int sip_filterHeader(SipHeaderType type, const char* line);
int sip_decodeMessageBody(SipMessage* msg, const char* body, uint32_t len, char** newBody,
                          uint32_t* newLen);

// ---------------------------------------------------------------------------------
// Start line
// ---------------------------------------------------------------------------------

// Request line of a request (a view into the message).
bool sip_getReqLineFromSipReqMsg(SipMessage* msg, SipReqLine** line, SipError* err);
void sip_freeSipReqLine(SipReqLine* line);
bool sip_getMethodFromReqLine(const SipReqLine* line, const char** method, SipError* err);
bool sip_getVersionFromReqLine(const SipReqLine* line, const char** version, SipError* err);
// Request-URI of the line (a view: changes through it change the request).
bool sip_getAddrSpecFromReqLine(SipReqLine* line, SipAddrSpec** spec, SipError* err);
// Replaces the Request-URI by a copy of spec (nothing to do when spec is a view of it).
bool sip_setAddrSpecInReqLine(SipReqLine* line, SipAddrSpec* spec, SipError* err);
// Sets method, Request-URI (parsed from text) and version "SIP/2.0" of a request.
bool sip_setReqLineInSipReqMsg(SipMessage* msg, const char* method, const char* uri,
                               SipError* err);

// Status line of a response.
bool sip_getStatusLineFromSipRespMsg(SipMessage* msg, SipStatusLine** line, SipError* err);
void sip_freeSipStatusLine(SipStatusLine* line);
bool sip_getStatusCodeNumFromStatusLine(const SipStatusLine* line, uint16_t* code, SipError* err);
bool sip_getReasonFromStatusLine(const SipStatusLine* line, const char** reason, SipError* err);
bool sip_getVersionFromStatusLine(const SipStatusLine* line, const char** version, SipError* err);
// Sets code and reason of a response; a null reason takes the standard phrase of the code.
bool sip_setStatusLineInSipRespMsg(SipMessage* msg, uint16_t code, const char* reason,
                                   SipError* err);
// "SIP/2.0 200 OK" as a new text (release with free()).
bool sip_getStatusLineAsString(SipMessage* msg, char** text, SipError* err);
// Standard reason phrase of a status code ("Not Found"); "Unknown" for others.
const char* sip_getReasonPhrase(uint16_t code);

// ---------------------------------------------------------------------------------
// Headers
// ---------------------------------------------------------------------------------

bool sip_getHeaderCount(SipMessage* msg, SipHeaderType type, uint32_t* count, SipError* err);
// Header of a type at an index, counted among the headers of that type (a view).
bool sip_getHeaderAtIndex(SipMessage* msg, SipHeaderType type, uint32_t index, SipHeader** hdr,
                          SipError* err);
// Header of a type at an index as a whole line "Name: value" (a new text).
bool sip_getHeaderAsStringAtIndex(SipMessage* msg, SipHeaderType type, uint32_t index,
                                  char** text, SipError* err);
// A header as "Name: value" (a new text).
bool sip_getHeaderAsString(SipHeader* hdr, char** text, SipError* err);
bool sip_getTypeFromHeader(const SipHeader* hdr, SipHeaderType* type, SipError* err);

// New empty header of a type, not part of any message.
bool sip_initSipHeader(SipHeader** hdr, SipHeaderType type, SipError* err);
// New header of a type parsed from text: a whole line "Name: value" or the value alone.
bool sip_parseSipHeader(SipHeader** hdr, SipHeaderType type, const char* text, SipError* err);
// Copies src into a new header not part of any message.
bool sip_cloneSipHeader(SipHeader** dst, SipHeader* src, SipError* err);
void sip_freeSipHeader(SipHeader* hdr);

// Inserts a header before the index-th header of its type (index == count appends).
// A header that is not part of a message moves into it; otherwise a copy is inserted.
bool sip_insertHeaderAtIndex(SipMessage* msg, SipHeader* hdr, uint32_t index, SipError* err);
// Replaces the index-th header of its type (index == count appends).
bool sip_setHeaderAtIndex(SipMessage* msg, SipHeader* hdr, uint32_t index, SipError* err);
// The same from text ("Name: value" or the value alone).
bool sip_insertHeaderFromStringAtIndex(SipMessage* msg, SipHeaderType type, const char* text,
                                       uint32_t index, SipError* err);
bool sip_setHeaderFromStringAtIndex(SipMessage* msg, SipHeaderType type, const char* text,
                                    uint32_t index, SipError* err);
bool sip_deleteHeaderAtIndex(SipMessage* msg, SipHeaderType type, uint32_t index, SipError* err);
// Deletes every header of a type (none present is success).
bool sip_deleteAllHeaderType(SipMessage* msg, SipHeaderType type, SipError* err);

// Extension headers (and any header kept as text): name and body.
bool sip_getNameFromUnknownHdr(SipHeader* hdr, const char** name, SipError* err);
bool sip_getBodyFromUnknownHdr(SipHeader* hdr, const char** body, SipError* err);

// Via
bool sip_getSentProtocolFromViaHdr(SipHeader* hdr, const char** protocol, SipError* err);
// protocol: "SIP/2.0/UDP" and the like.
bool sip_setSentProtocolInViaHdr(SipHeader* hdr, const char* protocol, SipError* err);
// Sent-by "host" or "host:port".
bool sip_getSentByFromViaHdr(SipHeader* hdr, const char** sentBy, SipError* err);
bool sip_setSentByInViaHdr(SipHeader* hdr, const char* sentBy, SipError* err);
bool sip_getViaParamCountFromViaHdr(SipHeader* hdr, uint32_t* count, SipError* err);
bool sip_getViaParamAtIndexFromViaHdr(SipHeader* hdr, SipParam** param, uint32_t index,
                                      SipError* err);
// Inserts a parameter before the index-th one (index == count appends).
bool sip_insertViaParamAtIndexInViaHdr(SipHeader* hdr, SipParam* param, uint32_t index,
                                       SipError* err);
bool sip_deleteViaParamAtIndexInViaHdr(SipHeader* hdr, uint32_t index, SipError* err);
// Branch parameter of a Via.
bool sip_getBranchFromViaHdr(SipHeader* hdr, const char** branch, SipError* err);

// Parameters (name with an optional value)
bool sip_initSipParam(SipParam** param, SipError* err);
void sip_freeSipParam(SipParam* param);
bool sip_setNameInSipParam(SipParam* param, const char* name, SipError* err);
bool sip_getNameFromSipParam(SipParam* param, const char** name, SipError* err);
// Null value: the parameter has no value ("rport").
bool sip_setValueInSipParam(SipParam* param, const char* value, SipError* err);
// 2012 when the parameter has no value.
bool sip_getValueFromSipParam(SipParam* param, const char** value, SipError* err);

// Address headers: From, To, Contact, Route, Record-Route, Refer-To, Referred-By,
// Reply-To. Display names are given without their quotes.
bool sip_getDispNameFromHeader(SipHeader* hdr, const char** name, SipError* err);
bool sip_setDispNameInHeader(SipHeader* hdr, const char* name, SipError* err);
bool sip_getAddrSpecFromHeader(SipHeader* hdr, SipAddrSpec** spec, SipError* err);
bool sip_setAddrSpecInHeader(SipHeader* hdr, SipAddrSpec* spec, SipError* err);
// Tag parameter (From, To); 2012 when there is none.
bool sip_getTagFromHeader(SipHeader* hdr, const char** tag, SipError* err);
bool sip_setTagInHeader(SipHeader* hdr, const char* tag, SipError* err);
// Other header parameter by name; 2012 when absent (value "" for a bare name).
bool sip_getParamFromHeader(SipHeader* hdr, const char* name, const char** value, SipError* err);

// Call-ID, CSeq, Expires, Min-Expires, Retry-After, Event, Server, Content-Type
bool sip_getValueFromCallIdHdr(SipHeader* hdr, const char** value, SipError* err);
bool sip_getSeqNumFromCseqHdr(SipHeader* hdr, uint32_t* seq, SipError* err);
bool sip_getMethodFromCseqHdr(SipHeader* hdr, const char** method, SipError* err);
// Delta seconds of Expires, Min-Expires, Retry-After, Session-Expires, Min-SE, Max-Forwards;
// 2015 when the header holds a date or no number.
bool sip_getSecondsFromHeader(SipHeader* hdr, uint32_t* seconds, SipError* err);
bool sip_getEventTypeFromEventHdr(SipHeader* hdr, const char** eventType, SipError* err);
bool sip_getProductCountFromServerHdr(SipHeader* hdr, uint32_t* count, SipError* err);
// index-th product or comment of a Server or User-Agent header ("KVPBX/1.2", "(linux)").
bool sip_getProductAtIndexFromServerHdr(SipHeader* hdr, uint32_t index, const char** product,
                                        SipError* err);
// Media type of Content-Type ("application/sdp", without parameters).
bool sip_getMediaTypeFromContentTypeHdr(SipHeader* hdr, const char** mediaType, SipError* err);

// ---------------------------------------------------------------------------------
// Address specifications and SIP URLs
// ---------------------------------------------------------------------------------
typedef uint32_t SipAddrType;
enum : SipAddrType {
    SipAddrSipUri  = 0, // sip:
    SipAddrSipSUri = 1, // sips:
    SipAddrReqUri  = 2, // any other scheme (tel:, mailto:, ...)
};

// New address specification parsed from URI text.
bool sip_parseAddrSpec(SipAddrSpec** spec, const char* text, SipError* err);
bool sip_cloneSipAddrSpec(SipAddrSpec** dst, SipAddrSpec* src, SipError* err);
void sip_freeSipAddrSpec(SipAddrSpec* spec);
bool sip_getAddrTypeFromAddrSpec(SipAddrSpec* spec, SipAddrType* type, SipError* err);
// The URI as text (a new text).
bool sip_getAddrSpecAsString(SipAddrSpec* spec, char** text, SipError* err);
// SIP URL of a sip:/sips: address (a view); 2015 for other schemes.
bool sip_getUrlFromAddrSpec(SipAddrSpec* spec, SipUrl** url, SipError* err);
void sip_freeSipUrl(SipUrl* url);

// Parts of a URL; absent parts give false with 2012.
bool sip_getUserFromUrl(SipUrl* url, const char** user, SipError* err);
bool sip_getPasswordFromUrl(SipUrl* url, const char** password, SipError* err);
bool sip_getHostFromUrl(SipUrl* url, const char** host, SipError* err);
bool sip_getPortFromUrl(SipUrl* url, uint16_t* port, SipError* err);
// URL headers: the text after "?", as it was received when it was received.
bool sip_getHeaderFromUrl(SipUrl* url, const char** headers, SipError* err);
// URL parameter by name (value "" for a bare name).
bool sip_getUrlParamFromUrl(SipUrl* url, const char* name, const char** value, SipError* err);
bool sip_setUserInUrl(SipUrl* url, const char* user, SipError* err);
bool sip_setHostInUrl(SipUrl* url, const char* host, SipError* err);
// Port 0 removes the port.
bool sip_setPortInUrl(SipUrl* url, uint16_t port, SipError* err);

// ---------------------------------------------------------------------------------
// Bodies. A message's bodies are the SipList of SipMsgBody* returned by
// sip_getMsgBodyList; the list owns one reference of each body.
// ---------------------------------------------------------------------------------
bool sip_getMsgBodyList(SipMessage* msg, SipList** list, SipError* err);
bool sip_getMsgBodyCount(SipMessage* msg, uint32_t* count, SipError* err);
bool sip_getMsgBodyTypeAtIndex(SipMessage* msg, SipBodyType* type, uint32_t index, SipError* err);
// Body at an index (adds a reference).
bool sip_getMsgBodyAtIndex(SipMessage* msg, SipMsgBody** body, uint32_t index, SipError* err);
// Inserts body before index (index == count appends); the message takes its own reference.
bool sip_insertMsgBodyAtIndex(SipMessage* msg, SipMsgBody* body, uint32_t index, SipError* err);
bool sip_deleteMsgBodyAtIndex(SipMessage* msg, uint32_t index, SipError* err);
bool sip_deleteAllMsgBody(SipMessage* msg, SipError* err);

// New empty body of a type.
bool sip_initSipMsgBody(SipMsgBody** body, SipBodyType type, SipError* err);
void sip_freeSipMsgBody(SipMsgBody* body);
void sip_addRefSipMsgBody(SipMsgBody* body);
// For lists of bodies (element free function).
void sip_freeSipMsgBodyElement(void* body);
bool sip_cloneSipMsgBody(SipMsgBody** dst, SipMsgBody* src, SipError* err);
// A body of type SipUnknownBody with a copy of len bytes and its content type ("text/plain").
bool sip_initUnknownMsgBody(SipMsgBody** body, const char* contentType, const char* buf,
                            size_t len, SipError* err);
// Content type of a body ("application/sdp").
bool sip_getContentTypeFromMsgBody(SipMsgBody* body, const char** contentType, SipError* err);
// Bytes of a body as they will be sent (an SDP is printed first).
bool sip_getBufferFromMsgBody(SipMsgBody* body, const char** buf, size_t* len, SipError* err);

// SDP of an SDP body (adds a reference); changes through it change the body. A body whose
// text is not a valid SDP gives false with SDF_ERR_PARSE.
bool sip_getSdpFromMsgBody(SipMsgBody* body, SdpMessage** sdp, SipError* err);
// Makes body an SDP body holding sdp (the body keeps its own reference).
bool sip_setSdpInMsgBody(SipMsgBody* body, SdpMessage* sdp, SipError* err);

// Message summary (RFC 3842) of a message-summary body (adds a reference).
bool sip_getMessageSummaryFromMsgBody(SipMsgBody* body, SipMessageSummary** summary,
                                      SipError* err);
void sip_freeMessageSummary(SipMessageSummary* summary);
// 1 when "Messages-Waiting: yes", 0 for "no".
bool sip_getStatusFromMessageSummary(SipMessageSummary* summary, uint32_t* status, SipError* err);
// "Message-Account" URI; 2012 when absent.
bool sip_getAccountFromMessageSummary(SipMessageSummary* summary, const char** account,
                                      SipError* err);
// new/old counts of the "Voice-Message" line; 2012 when absent.
bool sip_getVoiceCountsFromMessageSummary(SipMessageSummary* summary, uint32_t* newCount,
                                          uint32_t* oldCount, SipError* err);
