#include "sip/sdp_media.h"

#include "config/config_guards.h"
#include "config/config_records.h"
#include "core/host_address.h"
#include "esl/esl_sync.h"
#include "net/net_setup.h"
#include "sip/sip_held.h"
#include "sip/sip_headers.h"
#include "sip/sip_log.h"
#include "sip/sip_network_host.h"
#include "sip/sip_profiles.h"
#include "system/home_address.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

const int32_t rtp_bit_rate[19] = {64000, 0, 0, 0, 0, 0, 0, 0, 64000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8000};

namespace {

// Name of the operation in the lines of the remote media reader.
const char* const kReader = "GetMediaAddressFromTransaction";

constexpr size_t kAudioPayloads = sizeof(audio_payload) / sizeof(audio_payload[0]);
constexpr int32_t kDefaultPacketTime = 20;

// Leading decimal number of a text as the C library reads it (0 when none).
int leading_number(const char* text) { return text ? std::atoi(text) : 0; }

// Whole decimal number of a text; false for anything else.
bool whole_number(const std::string& text, long& value) {
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
}

std::vector<std::string> blank_separated(const char* text) {
    std::vector<std::string> parts;
    std::string part;
    for (const char* p = text ? text : ""; ; ++p) {
        if (*p == ' ' || *p == '\t' || *p == '\0') {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
            if (!*p)
                break;
        } else {
            part += *p;
        }
    }
    return parts;
}

int bit_rate(int payload) { return payload >= 0 && payload < 19 ? rtp_bit_rate[payload] : 0; }

// Value of an attribute; the empty text when it has none.
const char* attr_value(SdpAttr* attr) {
    const char* value = nullptr;
    if (!sdp_getValueFromAttr(attr, &value, nullptr) || !value)
        return "";
    return value;
}

const char* attr_name(SdpAttr* attr) {
    const char* name = nullptr;
    if (!sdp_getNameFromAttr(attr, &name, nullptr) || !name)
        return "";
    return name;
}

bool is_direction(const char* name) {
    return std::strcmp(name, "sendonly") == 0 || std::strcmp(name, "recvonly") == 0 ||
           std::strcmp(name, "inactive") == 0 || std::strcmp(name, "sendrecv") == 0;
}

int direction_of(const char* name) {
    static const char* const names[] = {"sendonly", "recvonly", "inactive", "sendrecv"};
    for (int i = 0; i < 4; ++i)
        if (std::strcmp(name, names[i]) == 0)
            return i;
    return -1;
}

// The telephone-event payload of a remote media line: among the numbers of its
// format list, in that order, the first dynamic one whose rtpmap names
// telephone-event/8000 (the one media matching answers with); -1 when the line
// has rtpmap attributes but none of that kind. A line without any rtpmap
// attribute keeps to its first dynamic number (firstDynamic), as peers that
// leave the maps out rely on. The dynamic types that an rtpmap gives another
// format go into info's other_dynamic_maps.
int telephone_event_payload(SdpMedia* media, const std::vector<long>& formats, int firstDynamic,
                            SdpMediaInfo* info) {
    uint32_t attrs = 0;
    if (!sdp_getAttrCountFromMedia(media, &attrs, nullptr))
        return firstDynamic; // the attribute walk that follows reports it
    bool anyMap = false;
    std::vector<long> events;
    for (uint32_t i = 0; i < attrs; ++i) {
        AttrHeld attr;
        if (!sdp_getAttrAtIndexFromMedia(media, attr.out(), i, nullptr))
            break;
        if (std::strcmp(attr_name(attr.get()), "rtpmap") != 0)
            continue;
        anyMap = true;
        const std::vector<std::string> parts = blank_separated(attr_value(attr.get()));
        long number = 0;
        if (parts.size() >= 2 && whole_number(parts[0], number) && number >= 0 && number <= 65535 &&
            is_dynamic_payload_type(static_cast<uint16_t>(number))) {
            if (strcasecmp(parts[1].c_str(), "telephone-event/8000") == 0)
                events.push_back(number);
            else
                info->AddOtherMap(static_cast<int32_t>(number));
        }
    }
    if (!anyMap)
        return firstDynamic;
    for (long number : formats)
        for (long event : events)
            if (number == event)
                return static_cast<int>(number);
    return -1;
}

// Takes the SDP of a body; logs the given text on failure.
bool sdp_of(SipMsgBody* body, SdpHeld& sdp, const char* failure) {
    if (!body || !sip_getSdpFromMsgBody(body, sdp.out(), nullptr) || !sdp) {
        SipLog().error("%s", failure);
        return false;
    }
    return true;
}

bool media_at(SdpMessage* sdp, int index, MediaHeld& media) {
    return sdp && index >= 0 && sdp_getMediaAtIndex(sdp, media.out(), static_cast<uint32_t>(index), nullptr) && media;
}

// The hold operations' common part: the session-level connection address of the
// SDP of the transaction's current message becomes address.
bool set_hold_address(SdfTransaction* txn, const char* address) {
    SipLog log;
    SipList* bodies = nullptr;
    void* element = nullptr;
    if (!txn || !txn->message || !sip_getMsgBodyList(txn->message, &bodies, nullptr) ||
        !sip_listGetAt(bodies, 0, &element, nullptr) || !element) {
        log.error("SendOnHold failed at sip_listGetAt.");
        return false;
    }
    SdpHeld sdp;
    if (!sip_getSdpFromMsgBody(static_cast<SipMsgBody*>(element), sdp.out(), nullptr)) {
        log.error("SendOnHold failed at sip_getSdpFromMsgBody.");
        return false;
    }
    ConnectionHeld connection;
    if (!sdp_getConnection(sdp.get(), connection.out(), nullptr)) {
        log.error("SendOnHold failed at sdp_getConnection.");
        return false;
    }
    if (!sdp_setAddrInConnection(connection.get(), address, nullptr)) {
        log.error("SendOnHold failed at sdp_setAddrInConnection.");
        return false;
    }
    return true;
}

// Adds an SDP body holding sdp to the transaction's own bodies, those its next
// message carries. The received message stays as it came.
bool put_sdp_in_bodies(SdfTransaction* txn, SdpMessage* sdp) {
    SipMsgBody* body = nullptr;
    if (!sip_initSipMsgBody(&body, SipSdpBody, nullptr))
        return false;
    if (!sip_setSdpInMsgBody(body, sdp, nullptr) || !sdf_listAppend(&txn->bodies, body, nullptr)) {
        sip_freeSipMsgBody(body);
        return false;
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Payload classes

bool IsSupportedAudioPayload(int payload) {
    for (size_t i = 0; i < kAudioPayloads; ++i)
        if (audio_payload[i] == payload)
            return true;
    return false;
}

bool IsConfiguredCodecPayload(int payload) {
    int32_t codec = audio_infoReadAccessor()->codec;
    if (codec < 0 || static_cast<size_t>(codec) >= kAudioPayloads) {
        SipLog().error("Audio codec setting %d has no payload type.", static_cast<int>(codec));
        return false;
    }
    return audio_payload[codec] == payload;
}

bool IsTelephoneEventRtpmap(const char* value) {
    if (!value || !*value)
        return false;
    int payload = leading_number(value);
    return is_dynamic_payload_type(static_cast<uint16_t>(payload)) && std::strstr(value, "telephone-event");
}

// ---------------------------------------------------------------------------
// Writers

void SetMediaPortInMsgBody(SipMsgBody* body, uint16_t port, int mediaIndex) {
    SdpHeld sdp;
    if (!sdp_of(body, sdp, "Failure setting media port. Unable to retrieve SDP message."))
        return;
    SetMediaPortInSdp(sdp.get(), port, mediaIndex);
}

void SetMediaPortInSdp(SdpMessage* sdp, uint16_t port, int mediaIndex) {
    SipLog log;
    MediaHeld media;
    if (!media_at(sdp, mediaIndex, media)) {
        log.error("Failure setting media port. Unable to retrieve media.");
        return;
    }
    if (!sdp_setPortInMedia(media.get(), port, nullptr))
        log.error("Failure setting media port.");
}

void SetMediaAddressInMsgBody(SipMsgBody* body, const char* address) {
    SipLog log;
    log.debug("Setting media address in message body: %s", address ? address : "");
    SdpHeld sdp;
    if (!sdp_of(body, sdp, "Failure setting media address. Unable to retrieve SDP message."))
        return;
    {
        OriginHeld origin;
        if (!sdp_getOrigin(sdp.get(), origin.out(), nullptr)) {
            log.error("Failed to get origin from SDP");
            return;
        }
        if (!sdp_setAddrInOrigin(origin.get(), address, nullptr)) {
            log.error("Failed to set address in origin");
            return;
        }
    }
    ConnectionHeld connection;
    if (!sdp_getConnection(sdp.get(), connection.out(), nullptr)) {
        log.error("Failed to get sdp connection.");
        return;
    }
    if (!sdp_setAddrInConnection(connection.get(), address, nullptr))
        log.error("Failed to set address in sdp connection.");
}

void SetMediaProtoInMsgBody(SipMsgBody* body, const char* proto, int mediaIndex) {
    SdpHeld sdp;
    if (!sdp_of(body, sdp, "Failure setting media port. Unable to retrieve SDP message."))
        return;
    SetMediaProtoInSdp(sdp.get(), proto, mediaIndex);
}

void SetMediaProtoInSdp(SdpMessage* sdp, const char* proto, int mediaIndex) {
    SipLog log;
    MediaHeld media;
    if (!media_at(sdp, mediaIndex, media)) {
        log.error("Failure setting media port. Unable to retrieve media.");
        return;
    }
    if (!sdp_setProtoInMedia(media.get(), proto, nullptr))
        log.error("Failure setting media protocol.");
}

bool SendOnHold(SdfTransaction* txn) { return set_hold_address(txn, "0.0.0.0"); }

bool SendOffHold(SdfTransaction* txn) {
    std::string own = ip_to_string(GetLocalIpAddress());
    return set_hold_address(txn, own.c_str());
}

// ---------------------------------------------------------------------------
// Payload choice and trimming

void DumpSdpMediaList(SdfList* list) {
    SipLog log;
    uint32_t size = 0;
    if (!list || !sdf_listSizeOf(list, &size, nullptr)) {
        log.error("Unable to get media list size.");
        return;
    }
    log.diag("Media list size: %d", static_cast<int>(size));
    for (uint32_t i = 0; i < size; ++i) {
        void* element = nullptr;
        if (!sdf_listGetAt(list, i, &element, nullptr) || !element) {
            log.error("Unable to retrieve media.");
            return;
        }
        SdpMedia* media = static_cast<SdpMedia*>(element);
        log.diag("=====================================");
        const char* format = nullptr;
        if (!sdp_getFormatFromMedia(media, &format, nullptr)) {
            log.error("Failure getting format.");
            return;
        }
        log.diag("Format = %s", format ? format : "");
        uint16_t port = 0;
        const char* proto = nullptr;
        if (!sdp_getPortFromMedia(media, &port, nullptr) || !sdp_getProtoFromMedia(media, &proto, nullptr)) {
            log.error("Failure getting media port.");
            return;
        }
        log.diag("Port = %d", static_cast<int>(port));
        log.diag("Protocol = %s", proto ? proto : "");
        uint32_t count = 0;
        if (!sdp_getAttrCountFromMedia(media, &count, nullptr)) {
            log.error("Unable to retrieve attributes count.");
            return;
        }
        for (uint32_t a = 0; a < count; ++a) {
            AttrHeld attr;
            if (!sdp_getAttrAtIndexFromMedia(media, attr.out(), a, nullptr)) {
                log.error("Unable to retrieve attribute at index %d.", static_cast<int>(a));
                return;
            }
            log.diag("%s = %s", attr_name(attr.get()), attr_value(attr.get()));
        }
    }
    log.diag("=====================================");
}

bool SelectPayloadAndTrimSdp(SdfList* matchedMedia, SdpMessage* sdp) {
    SipLog log;
    uint32_t matched = 0;
    if (!matchedMedia || !sdf_listSizeOf(matchedMedia, &matched, nullptr)) {
        log.error("Unable to get media list size.");
        return false;
    }
    DumpSdpMediaList(matchedMedia);

    bool localPreferred = audio_infoReadAccessor()->local_preferred;

    int chosen = -1;
    for (uint32_t i = 0; i < matched; ++i) {
        void* element = nullptr;
        if (!sdf_listGetAt(matchedMedia, i, &element, nullptr) || !element) {
            log.error("Unable to retrieve media.");
            return false;
        }
        const char* format = nullptr;
        if (!sdp_getFormatFromMedia(static_cast<SdpMedia*>(element), &format, nullptr)) {
            log.error("Failure getting format.");
            return false;
        }
        int candidate = leading_number(format);
        bool configured = IsConfiguredCodecPayload(candidate);
        if (localPreferred && configured) {
            chosen = candidate;
            log.diag("Choose local preffered payload!");
            break;
        }
        if (!IsSupportedAudioPayload(candidate))
            continue;
        if (chosen == -1) {
            chosen = candidate;
        } else if (configured && bit_rate(candidate) <= bit_rate(chosen)) {
            // The configured codec wins unless it needs more bandwidth.
            chosen = candidate;
        }
    }
    log.diag("Selected payload = %d", chosen);

    uint32_t count = 0;
    if (!sdp || !sdp_getMediaCount(sdp, &count, nullptr)) {
        log.error("Unable to retrieve media count.");
        return false;
    }
    for (uint32_t i = 0; count >= 2 && i < count;) {
        MediaHeld media;
        uint16_t port = 0;
        bool usable = media_at(sdp, static_cast<int>(i), media) && sdp_getPortFromMedia(media.get(), &port, nullptr) &&
                      port != 0;
        media.reset();
        if (usable) {
            ++i;
            continue;
        }
        log.info("Deleting media from sdp body.");
        if (!sdp_deleteMediaAtIndex(sdp, i, nullptr)) {
            ++i;
            continue;
        }
        --count;
    }

    MediaHeld media;
    if (!media_at(sdp, 0, media)) {
        log.error("Unable to retrieve media.");
        return false;
    }
    uint32_t attrs = 0;
    if (!sdp_getAttrCountFromMedia(media.get(), &attrs, nullptr)) {
        log.error("Unable to retrieve attributes count.");
        return false;
    }
    int dtmf = -1;
    std::string formats;
    for (uint32_t i = 0; i < attrs;) {
        AttrHeld attr;
        if (!sdp_getAttrAtIndexFromMedia(media.get(), attr.out(), i, nullptr)) {
            log.error("Unable to retrieve attribute at index %d.", static_cast<int>(i));
            return false;
        }
        const char* name = attr_name(attr.get());
        const char* value = attr_value(attr.get());
        log.debug("attr name = %s", name);
        log.debug("attr value = %s", value);
        bool keep = true;
        if (std::strcmp(name, "rtpmap") == 0) {
            int number = leading_number(value);
            if (number == chosen) {
                formats += " " + std::to_string(number);
            } else if (dtmf == -1 && IsTelephoneEventRtpmap(value)) {
                dtmf = number;
                log.diag("Selected dtmf payload = %d", dtmf);
                formats += " " + std::to_string(number);
            } else {
                keep = false;
            }
        } else if (std::strcmp(name, "fmtp") == 0) {
            int number = leading_number(value);
            keep = number == chosen || (number == dtmf && dtmf > 0);
        } else if (std::strcmp(name, "ptime") == 0) {
            keep = chosen != 18;
        } else if (is_direction(name)) {
            keep = false;
        }
        attr.reset();
        if (!keep && sdp_deleteAttrAtIndexInMedia(media.get(), i, nullptr)) {
            --attrs; // the next attribute moved into this place
            continue;
        }
        ++i;
    }

    QD::String newFormats = trim(formats.c_str(), " ");
    log.debug("Set format = %s", newFormats.c_str());
    if (!sdp_setFormatInMedia(media.get(), newFormats.c_str(), nullptr)) {
        log.error("Failure setting format.");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Reading a remote SDP

int FillSdpMediaInfoFromMsgBody(SdpMediaInfo* info, SipMsgBody* body, int mediaIndex) {
    SipLog log;
    if (!info || !body || body->dType != SipSdpBody) {
        log.error("%s: The message body is not an SDP body.", kReader);
        return 1;
    }
    SdpHeld sdp;
    if (!sip_getSdpFromMsgBody(body, sdp.out(), nullptr)) {
        log.error("%s: Unable to retrieve SDP from message body.", kReader);
        return 1;
    }
    uint32_t count = 0;
    if (!sdp_getMediaCount(sdp.get(), &count, nullptr) || count == 0 ||
        (mediaIndex > 0 && count < static_cast<uint32_t>(mediaIndex))) {
        log.error("%s: Unable to get list size of media lines or requested index is too big", kReader);
        return 1;
    }

    // The media line: the given one, or with -1 the first with a port (else the last).
    MediaHeld media;
    QD::String origin;
    uint16_t port = 0;
    for (uint32_t i = mediaIndex < 0 ? 0 : static_cast<uint32_t>(mediaIndex);; ++i) {
        if (!media_at(sdp.get(), static_cast<int>(i), media)) {
            log.error("%s: Failure getting media port. Unable to retrieve media.", kReader);
            return 1;
        }
        if (origin.length() == 0) {
            char* text = nullptr;
            if (!sdp_getOriginAsString(sdp.get(), &text, nullptr) || !text) {
                log.error("Unable to get sdp origin in GetSdpOriginFromTransaction");
                return 1;
            }
            origin = text;
            std::free(text);
        }
        if (!sdp_getPortFromMedia(media.get(), &port, nullptr)) {
            log.error("%s: Failure getting media port.", kReader);
            return 1;
        }
        if (port != 0 || mediaIndex >= 0 || i + 1 >= count)
            break;
    }
    info->origin = origin;

    const char* proto = nullptr;
    if (!sdp_getProtoFromMedia(media.get(), &proto, nullptr) || !proto) {
        log.error("%s: Failure getting media protocol.", kReader);
        return 1;
    }

    ConnectionHeld connection;
    if (!sdp_getConnection(sdp.get(), connection.out(), nullptr))
        log.diag("%s: No common Connection in SDP message.", kReader);
    uint32_t connections = 0;
    if (!sdp_getConnectionCountFromMedia(media.get(), &connections, nullptr)) {
        log.error("%s: sdp_getConnectionCountFromMedia: failed.", kReader);
        return 1;
    }
    if (connections > 0 && !sdp_getConnectionAtIndexFromMedia(media.get(), connection.out(), 0, nullptr)) {
        log.error("%s: sdp_getConnectionAtIndexFromMedia: failed.", kReader);
        return 1;
    }
    const char* address = nullptr;
    if (!connection || !sdp_getAddrFromConnection(connection.get(), &address, nullptr) || !address || !*address) {
        log.error("%s: Unable to retrieve Address from SDP Connection.", kReader);
        return 1;
    }
    // By the phone's one host rule (010.001.000.005 is 10.1.0.5); a name, or a
    // text that is no address, gives none (all ones).
    uint32_t read = INADDR_NONE;
    const QD::HostTextKind kind = QD::ReadHostText(address, &read);
    if (kind == QD::HostTextKind::NoHost)
        log.warning("%s: connection address '%.64s' refused: %s", kReader, address, QD::kIpv4TextRule);
    QD::String dotted(address);
    if (kind == QD::HostTextKind::Address)
        dotted.format("%pa", read);
    info->address.sin_family = AF_INET;
    info->address.sin_port = htons(port);
    info->address.sin_addr.s_addr = htonl(read);
    info->encrypted = std::strcmp(proto, "RTP/SAVP") == 0;

    const char* format = nullptr;
    if (!sdp_getFormatFromMedia(media.get(), &format, nullptr)) {
        log.error("%s: Failure getting format.", kReader);
        return 1;
    }
    int payload = -1;
    int firstDynamic = -1;
    std::vector<long> formats;
    for (const std::string& part : blank_separated(format)) {
        long number = 0;
        if (!whole_number(part, number) || number < 0 || number > 65535)
            continue;
        formats.push_back(number);
        if (payload == -1 && IsSupportedAudioPayload(static_cast<int>(number)))
            payload = static_cast<int>(number);
        else if (firstDynamic == -1 && is_dynamic_payload_type(static_cast<uint16_t>(number)))
            firstDynamic = static_cast<int>(number);
    }
    info->other_dynamic_maps = 0;
    const int dtmf = telephone_event_payload(media.get(), formats, firstDynamic, info);
    info->payload = payload;
    info->dtmf_payload = dtmf;
    log.info("Retrieved remote media address from SDP: ip=%s port=%d encrypted=%s payload=%d dtmf_payload=%d",
             dotted.c_str(), static_cast<int>(port), info->encrypted ? "yes" : "no", payload, dtmf);

    uint32_t attrs = 0;
    if (!sdp_getAttrCountFromMedia(media.get(), &attrs, nullptr)) {
        log.error("%s: Unable to retrieve attributes count.", kReader);
        return 1;
    }
    bool mikeyProtocol = false;
    bool mikeyData = false;
    QD::String keyData;
    for (uint32_t i = 0; i < attrs; ++i) {
        AttrHeld attr;
        if (!sdp_getAttrAtIndexFromMedia(media.get(), attr.out(), i, nullptr)) {
            log.error("%s: Unable to retrieve attribute at index %d.", kReader, static_cast<int>(i));
            return 1;
        }
        const char* name = attr_name(attr.get());
        const char* value = attr_value(attr.get());
        if (std::strcmp(name, "keymgmt-prot") == 0) {
            if (std::strcmp(value, "MIKEY") == 0)
                mikeyProtocol = true;
        } else if (std::strcmp(name, "keymgmt-data") == 0) {
            mikeyData = true;
            keyData = value;
        } else if (std::strcmp(name, "ptime") == 0) {
            int ptime = std::atoi(value);
            // No packet time (or a nonsensical one) means the usual 20 ms.
            info->ptime = ptime > 0 ? ptime : kDefaultPacketTime;
            log.debug("Remote audio packet size assumed to be %d msec.", static_cast<int>(info->ptime));
        } else if (direction_of(name) >= 0) {
            info->direction = direction_of(name);
        }
    }
    if (mikeyProtocol && mikeyData) {
        info->mikey = keyData;
        log.info("Retrieved mikey message from SDP: %s", keyData.c_str());
    }
    return 0;
}

SdpMediaInfo* GetMediaAddressFromTransaction(SdfCallObject* call) {
    SipLog log;
    SdfTransaction* txn = call ? call->uacTransaction : nullptr;
    SipMessage* msg = txn ? txn->message : nullptr;
    if (!msg || !sdf_ivk_uaIsSdpBodyPresent(msg, nullptr)) {
        log.info("SDP body is not present while getting media address");
        return nullptr;
    }
    SdfList matched;
    if (!sdf_listInit(&matched, sip_freeSdpMediaElement, nullptr))
        return nullptr;
    struct ListRelease {
        SdfList* list;
        ~ListRelease() { sdf_listDeleteAll(list, nullptr); }
    } releaseMatched{&matched};

    {
        SipNetworkHost* host = GetSipNetworkHost();
        QDProfileManager* profiles = host ? host->GetProfileManager() : nullptr;
        bool given = false;
        if (profiles) {
            ESL_Guard<ESL_Mutex> guard(profiles->GetLock());
            SdfInitData* answers = profiles->GetProfile(2);
            given = answers && SetInitDataInCallObject(call, answers, nullptr);
        }
        if (!given) {
            log.error("Setting profile in call object failed while getting media address");
            return nullptr;
        }
    }

    sdf_listDeleteAll(&call->persistentBodies, nullptr);

    SdpHeld local;
    sdf_ivk_uaMatchMedia(call, msg, &matched, local.out(), nullptr);
    if (local) {
        SelectPayloadAndTrimSdp(&matched, local.get());
        sdf_listDeleteAll(&txn->bodies, nullptr);
        if (!sdf_ivk_uaStoreSdpBodyAsSessionSdp(call, local.get(), nullptr) || !put_sdp_in_bodies(txn, local.get())) {
            log.error("Failed to set the SDP message in the call object while getting media address");
            return nullptr;
        }
    } else {
        log.error("Media matching failed while getting media address");
    }

    SdpMediaInfo* info = new SdpMediaInfo; // zero address, not encrypted, payloads -1
    SipMsgBody* remote = nullptr;
    if (GetMessageBodyFromCurrentMessage(txn, SipSdpBody, &remote) && remote)
        FillSdpMediaInfoFromMsgBody(info, remote, -1);
    else
        log.warning("Unable to retrieve message body from transaction.");
    return info;
}

// ---------------------------------------------------------------------------
// Message bodies and the origin

bool GetMessageBodyFromTransaction(SdfTransaction* txn, SipBodyType type, SipMsgBody** body) {
    SipLog log;
    uint32_t size = 0;
    if (!txn || !body || !sdf_listSizeOf(&txn->bodies, &size, nullptr)) {
        log.error("Unable to retrieve Message Body List size.");
        return false;
    }
    for (uint32_t i = 0; i < size; ++i) {
        void* element = nullptr;
        if (!sdf_listGetAt(&txn->bodies, i, &element, nullptr) || !element) {
            log.error("Unable to retrieve list element in GetMessageBodyFromTransaction.");
            return false;
        }
        if (static_cast<SipMsgBody*>(element)->dType == type) {
            *body = static_cast<SipMsgBody*>(element);
            return true;
        }
    }
    return false;
}

bool GetMessageBodyFromCurrentMessage(SdfTransaction* txn, SipBodyType type, SipMsgBody** body) {
    SipLog log;
    if (body)
        *body = nullptr;
    SipList* bodies = nullptr;
    uint32_t size = 0;
    if (!txn || !body || !txn->message || !sip_getMsgBodyList(txn->message, &bodies, nullptr) ||
        !sip_listSizeOf(bodies, &size, nullptr)) {
        log.error("Unable to retrieve Message Body List size.");
        return false;
    }
    for (uint32_t i = 0; i < size; ++i) {
        void* element = nullptr;
        if (!sip_listGetAt(bodies, i, &element, nullptr) || !element) {
            log.error("Unable to retrieve list element in GetMessageBodyFromTransaction.");
            return false;
        }
        if (static_cast<SipMsgBody*>(element)->dType == type) {
            *body = static_cast<SipMsgBody*>(element);
            return true;
        }
    }
    return false;
}

bool GetSdpOriginFromTransaction(int selector, SdfCallObject* call, QD::String& origin) {
    if (!call)
        return false;
    SipLog log;
    SdfTransaction* txn = selector == 1 ? call->uacTransaction : call->uasTransaction;
    SipMessage* msg = txn ? txn->message : nullptr;
    origin = "";
    uint32_t count = 0;
    if (!msg || !sip_getMsgBodyCount(msg, &count, nullptr))
        return true; // no message, no SDP
    for (uint32_t i = 0; i < count; ++i) {
        SipBodyType type;
        if (!sip_getMsgBodyTypeAtIndex(msg, &type, i, nullptr)) {
            log.error("Unable to get message body type in GetSdpOriginFromTransaction");
            return false;
        }
        if (type != SipSdpBody)
            continue;
        SipList* bodies = nullptr;
        void* element = nullptr;
        if (!sip_getMsgBodyList(msg, &bodies, nullptr) || !sip_listGetAt(bodies, i, &element, nullptr) || !element) {
            log.error("Unable to get message body in GetSdpOriginFromTransaction");
            return false;
        }
        SdpHeld sdp;
        if (!sip_getSdpFromMsgBody(static_cast<SipMsgBody*>(element), sdp.out(), nullptr)) {
            log.error("Unable to get sdp in GetSdpOriginFromTransaction");
            return false;
        }
        char* text = nullptr;
        if (!sdp_getOriginAsString(sdp.get(), &text, nullptr) || !text) {
            log.error("Unable to get sdp origin in GetSdpOriginFromTransaction");
            return false;
        }
        origin = text;
        std::free(text);
        break;
    }
    return true;
}

bool IncrementSdpOriginVersion(SdfCallObject* call, char** version, bool increment) {
    if (!version)
        return false;
    *version = nullptr;
    SipLog log;
    SdfList bodies;
    if (!call || !sdf_listInit(&bodies, sip_freeSipMsgBodyElement, nullptr))
        return false;
    struct ListRelease {
        SdfList* list;
        ~ListRelease() { sdf_listDeleteAll(list, nullptr); }
    } release{&bodies};

    if (!sdf_ivk_uaCopyMsgBodyFromPersistent(call, SDF_CORR_SESSION_SDP, &bodies, nullptr))
        return false;
    uint32_t size = 0;
    sdf_listSizeOf(&bodies, &size, nullptr);
    if (size == 0 && !sdf_ivk_uaCopyMsgBodyFromPersistent(call, SDF_CORR_NEGOTIATED_SDP, &bodies, nullptr))
        return false;
    if (!sdf_listSizeOf(&bodies, &size, nullptr))
        return false;

    bool found = false;
    for (uint32_t i = 0; i < size; ++i) {
        void* element = nullptr;
        if (!sdf_listGetAt(&bodies, i, &element, nullptr) || !element)
            return *version != nullptr;
        SipMsgBody* body = static_cast<SipMsgBody*>(element);
        if (body->dType != SipSdpBody)
            continue;
        SdpHeld sdp;
        OriginHeld origin;
        const char* current = nullptr;
        if (!sip_getSdpFromMsgBody(body, sdp.out(), nullptr) || !sdp_getOrigin(sdp.get(), origin.out(), nullptr) ||
            !sdp_getVersionFromOrigin(origin.get(), &current, nullptr) || !current)
            continue;
        std::string text = current;
        if (increment) {
            char* end = nullptr;
            unsigned long long parsed = std::strtoull(current, &end, 10);
            if (end == current || *end != '\0')
                parsed = 0; // not a number
            uint32_t next = static_cast<uint32_t>(parsed) + 1u; // 4294967295 wraps to 0
            text = std::to_string(next);
            if (!sdp_setVersionInOrigin(origin.get(), text.c_str(), nullptr)) {
                log.error("Cannot sdp_setVersionInOrigin");
                continue;
            }
        }
        std::free(*version);
        *version = ::strdup(text.c_str());
        found = true;
    }
    return found;
}
