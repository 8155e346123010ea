// SDP session descriptions (RFC 2327) of the toolkit and their accessors.
//
// SdpMessage, SdpOrigin, SdpConnection, SdpMedia, SdpAttr and SdpTime are
// reference-counted handles with the rules of sip_message.h: a getter adds a
// reference that the caller gives back with the matching sip_free... call; a part
// taken from an SDP is a view, so changes through it change that SDP, and it keeps
// the SDP's storage alive until released. A part made with sip_initSdp... belongs to
// no SDP until it is inserted or set; it then moves into that SDP (a part already in
// an SDP is copied instead). Setters copy their texts; getters return texts owned by
// the handle. Indices count from 0; an index beyond the end gives 2012.
#pragma once

#include "sdf_common.h"

#include <cstddef>
#include <cstdint>

struct SdpOrigin;
struct SdpConnection;
struct SdpMedia;
struct SdpAttr;
struct SdpTime;

// ---------------------------------------------------------------------------------
// Session description
// ---------------------------------------------------------------------------------
bool sip_initSdpMessage(SdpMessage** sdp, SipError* err);
void sip_freeSdpMessage(SdpMessage* sdp);
void sip_addRefSdpMessage(SdpMessage* sdp);
bool sip_cloneSdpMessage(SdpMessage** dst, SdpMessage* src, SipError* err);
// Parses len bytes of SDP text. Missing "v=", "o=", "s=", "t=" or a media line without
// its protocol give false with SDF_ERR_PARSE; never aborts on any input.
bool sdp_decodeMessage(const char* text, size_t len, SdpMessage** sdp, SipError* err);
// Prints the SDP (a new text, release with free()).
bool sdp_encodeMessage(SdpMessage* sdp, char** text, size_t* len, SipError* err);

bool sdp_getVersion(SdpMessage* sdp, const char** version, SipError* err);
bool sdp_setVersion(SdpMessage* sdp, const char* version, SipError* err);
bool sdp_getSessionName(SdpMessage* sdp, const char** name, SipError* err);
bool sdp_setSessionName(SdpMessage* sdp, const char* name, SipError* err);

// Origin ("o=")
bool sip_initSdpOrigin(SdpOrigin** origin, SipError* err);
void sip_freeSdpOrigin(SdpOrigin* origin);
bool sdp_getOrigin(SdpMessage* sdp, SdpOrigin** origin, SipError* err);
bool sdp_setOrigin(SdpMessage* sdp, SdpOrigin* origin, SipError* err);
// "o=<user> <session id> <version> <net type> <addr type> <address>" (a new text).
bool sdp_getOriginAsString(SdpMessage* sdp, char** text, SipError* err);
bool sdp_getUserFromOrigin(SdpOrigin* origin, const char** user, SipError* err);
bool sdp_setUserInOrigin(SdpOrigin* origin, const char* user, SipError* err);
bool sdp_getSessionIdFromOrigin(SdpOrigin* origin, const char** id, SipError* err);
bool sdp_setSessionIdInOrigin(SdpOrigin* origin, const char* id, SipError* err);
bool sdp_getVersionFromOrigin(SdpOrigin* origin, const char** version, SipError* err);
bool sdp_setVersionInOrigin(SdpOrigin* origin, const char* version, SipError* err);
bool sdp_getNetTypeFromOrigin(SdpOrigin* origin, const char** netType, SipError* err);
bool sdp_setNetTypeInOrigin(SdpOrigin* origin, const char* netType, SipError* err);
bool sdp_getAddrTypeFromOrigin(SdpOrigin* origin, const char** addrType, SipError* err);
bool sdp_setAddrTypeInOrigin(SdpOrigin* origin, const char* addrType, SipError* err);
bool sdp_getAddrFromOrigin(SdpOrigin* origin, const char** addr, SipError* err);
bool sdp_setAddrInOrigin(SdpOrigin* origin, const char* addr, SipError* err);

// Time descriptions ("t=")
bool sdp_getTimeCount(SdpMessage* sdp, uint32_t* count, SipError* err);
bool sdp_getTimeAtIndex(SdpMessage* sdp, SdpTime** time, uint32_t index, SipError* err);
// Appends "t=<start> <stop>".
bool sdp_addTime(SdpMessage* sdp, const char* start, const char* stop, SipError* err);
void sip_freeSdpTime(SdpTime* time);
bool sdp_getStartFromTime(SdpTime* time, const char** start, SipError* err);
bool sdp_getStopFromTime(SdpTime* time, const char** stop, SipError* err);

// Connections ("c="), of the session or of a media line
bool sip_initSdpConnection(SdpConnection** conn, SipError* err);
void sip_freeSdpConnection(SdpConnection* conn);
// Session-level connection; 2012 when there is none.
bool sdp_getConnection(SdpMessage* sdp, SdpConnection** conn, SipError* err);
bool sdp_setConnection(SdpMessage* sdp, SdpConnection* conn, SipError* err);
bool sdp_getNetTypeFromConnection(SdpConnection* conn, const char** netType, SipError* err);
bool sdp_setNetTypeInConnection(SdpConnection* conn, const char* netType, SipError* err);
bool sdp_getAddrTypeFromConnection(SdpConnection* conn, const char** addrType, SipError* err);
bool sdp_setAddrTypeInConnection(SdpConnection* conn, const char* addrType, SipError* err);
bool sdp_getAddrFromConnection(SdpConnection* conn, const char** addr, SipError* err);
bool sdp_setAddrInConnection(SdpConnection* conn, const char* addr, SipError* err);

// Session-level attributes
bool sdp_getAttrCount(SdpMessage* sdp, uint32_t* count, SipError* err);
bool sdp_getAttrAtIndex(SdpMessage* sdp, SdpAttr** attr, uint32_t index, SipError* err);
bool sdp_insertAttrAtIndex(SdpMessage* sdp, SdpAttr* attr, uint32_t index, SipError* err);
bool sdp_deleteAttrAtIndex(SdpMessage* sdp, uint32_t index, SipError* err);

// ---------------------------------------------------------------------------------
// Media lines ("m=" with their "c=" and "a=" lines)
// ---------------------------------------------------------------------------------
bool sdp_getMediaCount(SdpMessage* sdp, uint32_t* count, SipError* err);
bool sdp_getMediaAtIndex(SdpMessage* sdp, SdpMedia** media, uint32_t index, SipError* err);
bool sdp_insertMediaAtIndex(SdpMessage* sdp, SdpMedia* media, uint32_t index, SipError* err);
bool sdp_deleteMediaAtIndex(SdpMessage* sdp, uint32_t index, SipError* err);

bool sip_initSdpMedia(SdpMedia** media, SipError* err);
void sip_freeSdpMedia(SdpMedia* media);
// For lists of media lines (element free function).
void sip_freeSdpMediaElement(void* media);
bool sip_cloneSdpMedia(SdpMedia** dst, SdpMedia* src, SipError* err);

// Media type ("audio")
bool sdp_getMvalueFromMedia(SdpMedia* media, const char** type, SipError* err);
bool sdp_setMvalueInMedia(SdpMedia* media, const char* type, SipError* err);
bool sdp_getPortFromMedia(SdpMedia* media, uint16_t* port, SipError* err);
bool sdp_setPortInMedia(SdpMedia* media, uint16_t port, SipError* err);
// Number of ports ("m=audio 4000/2 ..."); 1 when not given.
bool sdp_getNumPortsFromMedia(SdpMedia* media, uint32_t* count, SipError* err);
// Protocol ("RTP/AVP"); 2012 when the line has none.
bool sdp_getProtoFromMedia(SdpMedia* media, const char** proto, SipError* err);
bool sdp_setProtoInMedia(SdpMedia* media, const char* proto, SipError* err);
// Formats as one text separated by blanks ("0 8 101").
bool sdp_getFormatFromMedia(SdpMedia* media, const char** formats, SipError* err);
bool sdp_setFormatInMedia(SdpMedia* media, const char* formats, SipError* err);

bool sdp_getConnectionCountFromMedia(SdpMedia* media, uint32_t* count, SipError* err);
bool sdp_getConnectionAtIndexFromMedia(SdpMedia* media, SdpConnection** conn, uint32_t index,
                                       SipError* err);
bool sdp_insertConnectionAtIndexInMedia(SdpMedia* media, SdpConnection* conn, uint32_t index,
                                        SipError* err);
bool sdp_deleteConnectionAtIndexInMedia(SdpMedia* media, uint32_t index, SipError* err);

bool sdp_getAttrCountFromMedia(SdpMedia* media, uint32_t* count, SipError* err);
bool sdp_getAttrAtIndexFromMedia(SdpMedia* media, SdpAttr** attr, uint32_t index, SipError* err);
bool sdp_insertAttrAtIndexInMedia(SdpMedia* media, SdpAttr* attr, uint32_t index, SipError* err);
bool sdp_deleteAttrAtIndexInMedia(SdpMedia* media, uint32_t index, SipError* err);

// ---------------------------------------------------------------------------------
// Attributes ("a=name" or "a=name:value")
// ---------------------------------------------------------------------------------
bool sip_initSdpAttr(SdpAttr** attr, SipError* err);
void sip_freeSdpAttr(SdpAttr* attr);
bool sdp_getNameFromAttr(SdpAttr* attr, const char** name, SipError* err);
bool sdp_setNameInAttr(SdpAttr* attr, const char* name, SipError* err);
// 2012 when the attribute has no value.
bool sdp_getValueFromAttr(SdpAttr* attr, const char** value, SipError* err);
// Null removes the value.
bool sdp_setValueInAttr(SdpAttr* attr, const char* value, SipError* err);
