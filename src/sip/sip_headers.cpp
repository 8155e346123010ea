#include "sip/sip_headers.h"

#include "config/config_guards.h"
#include "sip/dn_resolver.h"
#include "sip/sip_held.h"
#include "sip/sip_log.h"
#include "sip/sip_network_host.h"
#include "sip/sip_profiles.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// A failure raised inside an operation that turns it into its result.
struct HelperFailure {
    const char* text;
};

// Largest sent-by the proxy matching looks at; a longer one is an unknown address.
constexpr size_t kSentByBufferSize = 256;

// The current message of a transaction, or null.
SipMessage* current_message(SdfTransaction* txn) { return txn ? txn->message : nullptr; }

QD::String lower_case(const char* text) {
    std::string s(text ? text : "");
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return QD::String(s.c_str());
}

// Reads a URL part that may be absent: absent gives the empty text and true; any
// other failure gives false.
bool optional_url_part(bool (*getter)(SipUrl*, const char**, SipError*), SipUrl* url, const char*& out) {
    SipError err = SDF_ERR_NONE;
    const char* value = nullptr;
    if (getter(url, &value, &err)) {
        out = value ? value : "";
        return true;
    }
    out = "";
    return err == SDF_ERR_NO_SUCH_ELEMENT;
}

bool optional_url_port(SipUrl* url, uint16_t& port) {
    SipError err = SDF_ERR_NONE;
    port = 0;
    if (sip_getPortFromUrl(url, &port, &err))
        return true;
    port = 0;
    return err == SDF_ERR_NO_SUCH_ELEMENT;
}

// Host part of a sent-by: the text before the port's colon (a bracketed IPv6
// address keeps its brackets).
std::string sent_by_host(const char* sentBy) {
    std::string s(sentBy);
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        return close == std::string::npos ? s : s.substr(0, close + 1);
    }
    size_t colon = s.find(':');
    return colon == std::string::npos ? s : s.substr(0, colon);
}

// The decimal port after the sent-by's host; the default port when there is none.
uint16_t sent_by_port(const char* sentBy) {
    std::string host = sent_by_host(sentBy);
    const char* rest = sentBy + host.size();
    if (*rest != ':')
        return kDefaultSipPort;
    unsigned long port = std::strtoul(rest + 1, nullptr, 10);
    return port > 65535 ? 0 : static_cast<uint16_t>(port);
}

bool is_hex_digit(char c) { return c != '\0' && std::strchr("abcdefABCDEF0123456789", c) != nullptr; }

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// Whether the text holds a control character (a decoded line break would end the
// header it is written into).
bool has_control_character(const char* text) {
    for (const char* p = text; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
            return true;
    return false;
}

// The value of the Replaces header among the headers of a Refer-To URI
// ("Name=value&Name=value", names in any letter case), with every "%XX" escape
// decoded: the INVITE's Replaces header carries the Call-ID and tags as they are.
// False when the URI carries no Replaces.
bool replaces_value(const char* headers, QD::String& value) {
    const std::string all(headers);
    for (size_t start = 0; start <= all.size();) {
        size_t end = all.find('&', start);
        if (end == std::string::npos)
            end = all.size();
        const std::string header = all.substr(start, end - start);
        const size_t eq = header.find('=');
        if (eq != std::string::npos && strcasecmp(UnescapeUriString(header.substr(0, eq).c_str()).c_str(),
                                                  "Replaces") == 0) {
            value = UnescapeUriString(header.substr(eq + 1).c_str());
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Copies out the profile's outbound proxy; false when it has none.
bool outbound_proxy_of(SdfInitData* data, QD::String& address, uint16_t& port) {
    TransportHeld proxy;
    if (!data || !sdf_ivk_uaGetOutboundProxyInfoFromInitData(data, proxy.out(), nullptr) || !proxy)
        return false;
    if (!proxy->address || !*proxy->address)
        return false;
    address = proxy->address;
    port = proxy->port;
    return true;
}

} // namespace

ReferToTarget::~ReferToTarget() {
    for (SipExtraHeader* header : extra_headers)
        delete header;
}

// ---------------------------------------------------------------------------
// Via

bool CheckVIAHdr(SdfCallObject* call) {
    SipLog log;
    bool result = true;
    SipMessage* msg = call ? current_message(call->uacTransaction) : nullptr;
    if (msg) {
        bool addRport;
        {
            sip_config_RA sip;
            addRport = sip->add_rport;
        }
        if (addRport)
            result = AddRportToVia(call);

        SipNetworkHost* host = GetSipNetworkHost();
        if (host && host->UseStunForSip()) {
            QD::String address = host->GetPublicIpText();
            uint16_t port = host->GetPublicSipPort();
            QD::String sentBy;
            sentBy.format("%s:%d", address.c_str(), static_cast<int>(port));
            result = SetViaAddressInMessage(msg, sentBy);
            if (result) {
                // The call's own address follows the NAT mapping.
                InitDataHeld data;
                if (!sdf_ivk_uaGetInitDataFromCallObject(call, data.out(), nullptr))
                    return false;
                TransportHeld transport;
                if (!sdf_ivk_uaGetTransportInfoFromInitData(data.get(), transport.out(), nullptr))
                    return true;
                sdf_ivk_uaSetTransportAddress(transport.get(), address.c_str(), port, nullptr);
            }
        }
    }
    log.debug("CheckVIAHdr: returns result=%s", result ? "true" : "false");
    return result;
}

bool AddRportToVia(SdfCallObject* call) {
    SipLog log;
    log.debug("AddRportToVia >>>");
    SipMessage* msg = call ? current_message(call->uacTransaction) : nullptr;
    HeaderHeld via;
    if (!msg || !sip_getHeaderAtIndex(msg, SipHdrTypeVia, 0, via.out(), nullptr)) {
        log.debug("AddRportToVia: call to sip_getHeaderAtIndex() fails");
        return false;
    }
    char* text = nullptr;
    if (sip_getHeaderAsString(via.get(), &text, nullptr) && text) {
        bool present = std::strstr(lower_case(text).c_str(), "rport") != nullptr;
        std::free(text);
        if (present) {
            log.debug("AddRportToVia: there is \"rport\" field already in VIA header");
            return true;
        }
    }
    ParamHeld param;
    if (!sip_initSipParam(param.out(), nullptr) || !sip_setNameInSipParam(param.get(), "rport", nullptr)) {
        log.debug("AddRportToVia: call to sip_initSipParam() fails");
        return false;
    }
    if (!sip_insertViaParamAtIndexInViaHdr(via.get(), param.get(), 0, nullptr)) {
        log.debug("AddRportToVia: call to sip_insertViaParamAtIndexInViaHdr() fails");
        return false;
    }
    log.debug("AddRportToVia: \"rport\" header was successfully added.");
    return true;
}

bool SetReceivedInVia(SipMessage* request, const char* source, uint16_t sourcePort) {
    HeaderHeld via;
    if (!request || !source || !*source || !sip_getHeaderAtIndex(request, SipHdrTypeVia, 0, via.out(), nullptr))
        return false;
    std::string host;
    const char* sentBy = nullptr;
    if (sip_getSentByFromViaHdr(via.get(), &sentBy, nullptr) && sentBy) {
        host = sentBy;
        if (!host.empty() && host[0] == '[')
            host = host.substr(1, host.find(']') - 1);
        else
            host = host.substr(0, host.find(':'));
    }
    // The sender's own "received" and "rport" values go (only ours say where it is).
    bool rport = false;
    uint32_t count = 0;
    if (!sip_getViaParamCountFromViaHdr(via.get(), &count, nullptr))
        return false;
    for (uint32_t i = count; i-- > 0;) {
        std::string name;
        {
            ParamHeld param;
            const char* text = nullptr;
            if (!sip_getViaParamAtIndexFromViaHdr(via.get(), param.out(), i, nullptr) ||
                !sip_getNameFromSipParam(param.get(), &text, nullptr) || !text)
                continue;
            name = lower_case(text).c_str();
        }
        if (name != "received" && name != "rport")
            continue;
        rport = rport || name == "rport";
        sip_deleteViaParamAtIndexInViaHdr(via.get(), i, nullptr);
    }
    auto append = [&via](const char* name, const std::string& value) {
        uint32_t n = 0;
        ParamHeld param;
        return sip_getViaParamCountFromViaHdr(via.get(), &n, nullptr) && sip_initSipParam(param.out(), nullptr) &&
               sip_setNameInSipParam(param.get(), name, nullptr) &&
               sip_setValueInSipParam(param.get(), value.c_str(), nullptr) &&
               sip_insertViaParamAtIndexInViaHdr(via.get(), param.get(), n, nullptr);
    };
    bool good = true;
    if (rport)
        good = append("rport", std::to_string(sourcePort));
    if (rport || host != source)
        good = append("received", source) && good;
    return good;
}

bool SetViaAddressInMessage(SipMessage* msg, const QD::String& sentBy) {
    if (sentBy.length() == 0)
        return false;
    SipLog log;
    HeaderHeld via;
    if (!msg || !sip_getHeaderAtIndex(msg, SipHdrTypeVia, 0, via.out(), nullptr)) {
        log.debug("SetViaAddressInMessage: No Via header.");
        return false;
    }
    if (!sip_setSentByInViaHdr(via.get(), sentBy.c_str(), nullptr)) {
        log.debug("SetViaAddressInMessage: sip_setSentByInViaHdr() fails.");
        return false;
    }
    return true;
}

bool GetViaHostFromMessage(SipMessage* msg, QD::String& host) {
    SipLog log;
    HeaderHeld via;
    if (!msg || !sip_getHeaderAtIndex(msg, SipHdrTypeVia, 0, via.out(), nullptr)) {
        log.info("No Via header.");
        return false;
    }
    const char* sentBy = nullptr;
    if (!sip_getSentByFromViaHdr(via.get(), &sentBy, nullptr) || !sentBy) {
        log.info("No SentBy in Via header.");
        return false;
    }
    host = sent_by_host(sentBy).c_str();
    return true;
}

// ---------------------------------------------------------------------------
// REFER

char* ConstructReferredBy(SdfCallObject* call) {
    SipLog log;
    // The referrer is this side of the dialog: the From of a call the phone
    // placed, the To of a call it received (whose From is the far end that is
    // being referred).
    const bool received = call && call->commonInfo && call->commonInfo->key && !call->commonInfo->key->caller;
    NameInfoHeld from;
    const bool got = call && (received ? sdf_ivk_uaGetToInfoFromCallObject(call, from.out(), nullptr)
                                       : sdf_ivk_uaGetFromInfoFromCallObject(call, from.out(), nullptr));
    if (!got || !from) {
        log.error("ConstructReferredBy: failed to get from tag from call object.");
        return nullptr;
    }
    const char* address = from->address ? from->address : "";
    // A party without a port gets none in the URI (":0" would name no port).
    QD::String uri;
    if (from->port)
        uri.format("%s:%d", address, static_cast<int>(from->port));
    else
        uri = address;
    // The display name as a well-formed quoted string, "" when there is none.
    const std::string display = sdf_fn_uaFormDisplayName(from->displayName);
    QD::String text;
    text.format("%s %s <sip:%s>", "Referred-By:", display.c_str(), uri.c_str());
    log.debug("ConstructReferredBy: %s", text.c_str());
    return ::strdup(text.c_str());
}

ReferToTarget* BuildReferToTarget(SdfCallObject* call) {
    SipLog log;
    ReferToTarget* target = new ReferToTarget;
    try {
        SipMessage* msg = call ? current_message(call->uasTransaction) : nullptr;
        HeaderHeld referTo;
        if (!msg || !sip_getHeaderAtIndex(msg, SipHdrTypeReferTo, 0, referTo.out(), nullptr))
            throw HelperFailure{"Failed to extract Refer-To header from call object."};

        const char* display = nullptr;
        if (sip_getDispNameFromHeader(referTo.get(), &display, nullptr) && display)
            target->display_name = display;

        AddrSpecHeld spec;
        if (!sip_getAddrSpecFromHeader(referTo.get(), spec.out(), nullptr))
            throw HelperFailure{"Failed to extract address spec from Refer-To header."};
        SipAddrType type;
        if (!sip_getAddrTypeFromAddrSpec(spec.get(), &type, nullptr))
            throw HelperFailure{"Failed to get address type from address spec."};
        if (type != SipAddrSipUri)
            throw HelperFailure{"Unsupported address type in address spec."};
        UrlHeld url;
        if (!sip_getUrlFromAddrSpec(spec.get(), url.out(), nullptr))
            throw HelperFailure{"Unable to get sip url from address spec."};

        const char* user = "";
        const char* host = "";
        uint16_t port = 0;
        optional_url_part(sip_getUserFromUrl, url.get(), user);
        optional_url_part(sip_getHostFromUrl, url.get(), host);
        optional_url_port(url.get(), port);
        const char* at = *user ? "@" : "";
        if (port)
            target->target.format("%s%s%s%s%d", user, at, host, ":", static_cast<int>(port));
        else
            target->target.format("%s%s%s", user, at, host);
        log.debug("Constructed sip url from Refer-To: %s", target->target.c_str());

        const char* headers = nullptr;
        if (sip_getHeaderFromUrl(url.get(), &headers, nullptr) && headers) {
            log.debug("Header found in Refer-To: %s", headers);
            if (!std::strchr(headers, '=')) {
                log.error("Invalid replaces header in Refer-To");
            } else {
                QD::String value;
                if (replaces_value(headers, value) && has_control_character(value.c_str())) {
                    log.error("Invalid replaces header in Refer-To");
                } else if (value.length()) {
                    QD::String line("Replaces: ");
                    line += value;
                    log.debug("Constructed header: %s", line.c_str());
                    target->AddExtraHeader(new SipExtraHeader(line.c_str(), SipHdrTypeReplaces));
                }
            }
        } else {
            log.debug("Replaces header not found in Refer-To.");
        }

        char* referredBy = nullptr;
        if (!sip_getHeaderAsStringAtIndex(msg, SipHdrTypeReferredBy, 0, &referredBy, nullptr) || !referredBy) {
            log.error("Failed to extract Referred-By header body");
        } else {
            std::string line(referredBy);
            std::free(referredBy);
            size_t nl = line.find('\n');
            if (nl != std::string::npos) {
                line.erase(nl);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
            }
            if (!line.empty())
                target->AddExtraHeader(new SipExtraHeader(line.c_str(), SipHdrTypeUnknown));
        }
        return target;
    } catch (const HelperFailure& failure) {
        log.error("%s", failure.text);
    } catch (...) {
        log.error("BuildReferToTarget: unexpected failure");
    }
    delete target;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Redirect target

char* GetCallRedirectUrl(SdfTransaction* txn) {
    SipLog log;
    SipMessage* msg = current_message(txn);
    HeaderHeld contact;
    if (!msg || !sip_getHeaderAtIndex(msg, SipHdrTypeContactAny, 0, contact.out(), nullptr)) {
        log.error("Failed to get Contact header in GetCallRedirectUrl.");
        return nullptr;
    }
    // The wildcard form ("Contact: *") stands alone, so any wildcard makes the first
    // Contact one without an address.
    uint32_t wildcards = 0;
    if (!sip_getHeaderCount(msg, SipHdrTypeContactWildCard, &wildcards, nullptr) || wildcards > 0) {
        log.error("Invalid type of Contact header in GetCallRedirectUrl.");
        return nullptr;
    }
    AddrSpecHeld spec;
    if (!sip_getAddrSpecFromHeader(contact.get(), spec.out(), nullptr)) {
        log.error("Unable to get addr spec in GetCallRedirectUrl.");
        return nullptr;
    }
    SipAddrType addrType;
    if (!sip_getAddrTypeFromAddrSpec(spec.get(), &addrType, nullptr)) {
        log.error("Unable to get addr type from addr spec in GetCallRedirectUrl.");
        return nullptr;
    }
    if (addrType != SipAddrSipUri) {
        log.error("Addr type is not URI in GetCallRedirectUrl.");
        return nullptr;
    }
    UrlHeld url;
    if (!sip_getUrlFromAddrSpec(spec.get(), url.out(), nullptr)) {
        log.error("Unable to get url from addr spec in GetCallRedirectUrl.");
        return nullptr;
    }
    const char* user = "";
    const char* password = "";
    const char* host = "";
    uint16_t port = 0;
    if (!optional_url_part(sip_getUserFromUrl, url.get(), user)) {
        log.error("Unable to get user from url in GetCallRedirectUrl.");
        return nullptr;
    }
    if (!optional_url_part(sip_getPasswordFromUrl, url.get(), password)) {
        log.error("Unable to get password from url in GetCallRedirectUrl.");
        return nullptr;
    }
    if (!optional_url_part(sip_getHostFromUrl, url.get(), host) || !optional_url_port(url.get(), port)) {
        log.error("Unable to get host from url in GetCallRedirectUrl.");
        return nullptr;
    }
    if (!*user && !*host)
        return nullptr;
    const char* colon = *password ? ":" : "";
    const char* at = *user ? "@" : "";
    QD::String text;
    if (port)
        text.format("%s%s%s%s%s%s%d", user, colon, password, at, host, ":", static_cast<int>(port));
    else
        text.format("%s%s%s%s%s", user, colon, password, at, host);
    return ::strdup(text.c_str());
}

// ---------------------------------------------------------------------------
// Escaping

bool NeedsUriEscaping(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 33 || u >= 127)
        return true;
    return std::strchr("\"#%<>{}|\\^[]`", c) != nullptr;
}

char* EscapeUriString(const char* text) {
    if (!text)
        return nullptr;
    bool needed = false;
    for (const char* p = text; *p; ++p) {
        if (static_cast<unsigned char>(*p) & 0x80)
            return nullptr;
        needed = needed || NeedsUriEscaping(*p);
    }
    if (!needed)
        return ::strdup(text);
    QD::String escaped;
    for (const char* p = text; *p; ++p) {
        if (NeedsUriEscaping(*p)) {
            QD::String piece;
            piece.format("%s%02X", "%", static_cast<unsigned>(static_cast<unsigned char>(*p)));
            escaped += piece;
        } else {
            char one[2] = {*p, '\0'};
            escaped += one;
        }
    }
    return ::strdup(escaped.c_str());
}

QD::String EscapeUriHeaderValue(const char* text) {
    std::string out;
    for (const char* p = text ? text : ""; *p; ++p) {
        const unsigned char u = static_cast<unsigned char>(*p);
        const bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
        if (alnum || std::strchr("-_.!~*'()[]/?:+$", *p)) {
            out += *p;
        } else {
            char piece[4];
            std::snprintf(piece, sizeof piece, "%%%02X", static_cast<unsigned>(u));
            out += piece;
        }
    }
    return QD::String(out.c_str());
}

QD::String UnescapeUriString(const char* text) {
    std::string out;
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '%' && is_hex_digit(p[1]) && is_hex_digit(p[2])) {
            out += static_cast<char>(hex_value(p[1]) * 16 + hex_value(p[2]));
            p += 2;
        } else {
            out += *p;
        }
    }
    // A decoded zero byte ends the text.
    return QD::String(out.c_str());
}

// ---------------------------------------------------------------------------
// Persistent headers, Parking-ID, digits

bool CopyHeaderToPersistentList(SdfCallObject* call, SdfTransaction* txn, SipHeaderType type) {
    SipLog log;
    if (type == SipHdrTypeContactAny || type == SipHdrTypeRetryAfterAny || type == SipHdrTypeBadHeader) {
        log.info("Ignoring header of type %d in CopyHeaderToPersistentList.", static_cast<int>(type));
        return true;
    }
    log.debug("Adding %d header type to persistent header list.", static_cast<int>(type));
    SdfHeaderList* list = nullptr;
    try {
        if (!call)
            throw HelperFailure{"Failed to init header list"};
        uint32_t listType = type == SipHdrTypeExpiresSec ? SipHdrTypeExpiresAny : type;
        if (!sdf_ivk_uaInitHeaderList(&list, listType, SDF_CORR_CUSTOM, nullptr) || !list)
            throw HelperFailure{"Failed to init header list"};
        HeaderHeld header;
        SipMessage* msg = current_message(txn);
        if (!msg || !sip_getHeaderAtIndex(msg, type, 0, header.out(), nullptr))
            throw HelperFailure{"Failed to retrieve header from sip message"};
        HeaderHeld clone;
        if (!sip_cloneSipHeader(clone.out(), header.get(), nullptr) || !clone)
            throw HelperFailure{"Failed to clone sip header"};
        if (!sdf_listAppend(&list->headers, clone.get(), nullptr))
            throw HelperFailure{"Failed to append header to header list"};
        clone.release();
        if (!sdf_listAppend(&call->persistentHeaders, list, nullptr))
            throw HelperFailure{"Failed to append header list to persistent list"};
        return true;
    } catch (const HelperFailure& failure) {
        log.error("Unable to copy header to persistent list: %s.", failure.text);
    }
    if (list)
        sdf_ivk_uaFreeHeaderList(list);
    return false;
}

const char* GetParkingIdFromTransaction(SdfTransaction* txn) {
    SipLog log;
    SipMessage* msg = current_message(txn);
    HeaderHeld header;
    if (!msg || !sip_getHeaderAtIndex(msg, SipHdrTypeUnknown, 0, header.out(), nullptr)) {
        log.error("Unable to retrieve Unknown header from transaction.");
        return nullptr;
    }
    const char* name = nullptr;
    if (!sip_getNameFromUnknownHdr(header.get(), &name, nullptr) || !name) {
        log.error("Unable to retrieve name from Unknown header.");
        return nullptr;
    }
    if (std::strcmp(name, "Parking-ID") != 0) {
        log.error("Wrong name in Unknown header: %s", name);
        return nullptr;
    }
    const char* body = nullptr;
    if (!sip_getBodyFromUnknownHdr(header.get(), &body, nullptr) || !body) {
        log.error("Unable to retrieve body from Unknown header.");
        return nullptr;
    }
    return body;
}

bool IsAllDigits(const char* text) {
    for (const char* p = text ? text : ""; *p; ++p)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

// ---------------------------------------------------------------------------
// Outbound proxy of a call object

bool SetInitDataInCallObject(SdfCallObject* call, SdfInitData* profile, SipError* err) {
    SipLog log;
    InitDataHeld data;
    if (!call || !sdf_ivk_uaInitInitData(data.out(), err) || !sdf_ivk_uaCloneInitData(data.get(), profile, err))
        return false;

    QD::String address;
    uint16_t port = kDefaultSipPort;

    // A received request: the proxy it came through.
    SipMessage* received = current_message(call->uasTransaction);
    HeaderHeld via;
    const char* sentBy = nullptr;
    if (received && sip_getHeaderAtIndex(received, SipHdrTypeVia, 0, via.out(), nullptr) &&
        sip_getSentByFromViaHdr(via.get(), &sentBy, nullptr) && sentBy) {
        bool fits = std::strlen(sentBy) < kSentByBufferSize;
        std::string host = fits ? sent_by_host(sentBy) : std::string();
        uint16_t viaPort = fits ? sent_by_port(sentBy) : 0;
        sip_config_RA sip;
        if (fits && sip->current_proxy_addr.length() && host == sip->current_proxy_addr.c_str() &&
            viaPort == sip->current_proxy_port) {
            log.diag("SetInitDataInCallObject: server trans. via primary proxy");
            address = sip->current_proxy_addr;
            port = sip->current_proxy_port;
        } else if (fits && sip->backup_proxy_addr.length() && host == sip->backup_proxy_addr.c_str() &&
                   viaPort == sip->backup_proxy_port) {
            log.diag("SetInitDataInCallObject: server trans. via backup proxy");
            address = sip->backup_proxy_addr;
            port = sip->backup_proxy_port;
        } else {
            log.diag("SetInitDataInCallObject: server trans. from unknown address");
        }
    }
    via.reset();

    if (address.length() == 0) {
        InitDataHeld present;
        QD::String kept;
        uint16_t keptPort = 0;
        if (sdf_ivk_uaGetInitDataFromCallObject(call, present.out(), nullptr) &&
            outbound_proxy_of(present.get(), kept, keptPort)) {
            log.diag("SetInitDataInCallObject: keeping proxy addr in call object");
            address = kept;
            port = keptPort;
        }
    }
    if (address.length() == 0) {
        log.diag("SetInitDataInCallObject: set proxy addr from profile");
        QD::String fromProfile;
        uint16_t profilePort = 0;
        if (outbound_proxy_of(profile, fromProfile, profilePort)) {
            address = fromProfile;
            port = profilePort;
        }
        log.diag("profile InitData proxy settings, proxy:%s port:%d", address.c_str(), static_cast<int>(port));
    }

    if (address.length()) {
        QD::String useAddress = address;
        if (!TDnResolver::IsIpAddress(address)) {
            TDnResolverClient_TovUI resolver(TDnResolverClient_TovUI::SIP_WAIT_LIMIT_MS);
            resolver.Resolve(address);
            resolver.GetResolvedAddress(useAddress);
            if (useAddress.length() == 0) {
                log.info("Failed to resolve the %s", address.c_str());
                return false;
            }
        }
        if (!sdf_ivk_uaSetDefaultOutboundProxy(data.get(), useAddress.c_str(), port, err)) {
            log.error("SetInitDataInCallObject: Failed!");
            return false;
        }
    }

    if (!sdf_ivk_uaSetInitDataInCallObject(call, data.get(), err)) {
        log.error("SetInitDataInCallObject: Failed!");
        return false;
    }
    return true; // the holder drops this function's reference; the call keeps its own
}

bool SwitchProxy(bool primary) {
    SipLog log;
    QD::String address;
    uint16_t port = 0;
    {
        sip_config_RA sip;
        address = primary ? sip->current_proxy_addr : sip->backup_proxy_addr;
        port = primary ? sip->current_proxy_port : sip->backup_proxy_port;
    }
    const char* which = primary ? "primary" : "backup";
    if (address.length() == 0) {
        log.warning("Can't switch to %s proxy (null IP)", which);
        return false;
    }
    log.info("Switching to %s proxy %s", which, address.c_str());
    SipNetworkHost* host = GetSipNetworkHost();
    QDProfileManager* profiles = host ? host->GetProfileManager() : nullptr;
    if (profiles) {
        for (int index = 0; index <= 2; ++index)
            profiles->UpdateOutboundProxy(index, address.c_str(), port);
    }
    {
        sip_config_WA sip;
        sip->using_backup_proxy = !primary;
    }
    return true;
}
