#include "sip/sip_profiles.h"

#include "config/config_guards.h"
#include "config/usable_settings.h"
#include "sip/own_tags.h"
#include "sip/sip_debug_group.h"
#include "sip/sip_error.h"
#include "sip/sip_log.h"
#include "sip/sip_network_host.h"
#include "sipstack/sdf_media.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The source name the profile errors carry.
constexpr const char* kProfileSource = "../Shared/SIP/profile_manager";

// Methods the phone announces in one "Allow" header each, in this order.
constexpr const char* kAllowedMethods[] = {"INVITE",   "BYE",    "CANCEL",  "ACK",  "OPTIONS",
                                           "REGISTER", "NOTIFY", "MESSAGE", "REFER"};

[[noreturn]] void throw_profile_error(int line, const char* message)
{
    throw new TSipError(kProfileSource, line, message);
}

// Kit failure of a profile step: logged, then thrown.
#define PROFILE_STEP(call, text)                                                                    \
    do {                                                                                            \
        if (!(call)) {                                                                              \
            error("%s", text);                                                                      \
            throw_profile_error(__LINE__, text);                                                    \
        }                                                                                           \
    } while (0)

// Kit failure of the default body or of the media lines: thrown without a log.
#define BODY_STEP(call)                                                                             \
    do {                                                                                            \
        if (!(call))                                                                                \
            throw_profile_error(__LINE__, "SDP of the profile cannot be formed");                   \
    } while (0)

// Releases an SDP part when the scope ends (the part stays alive inside the SDP it
// was set into).
template <typename T, void (*Free)(T*)>
struct Held {
    T* ptr = nullptr;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held()
    {
        if (ptr)
            Free(ptr);
    }
};

void free_sdp_attr_element(void* attr)
{
    sip_freeSdpAttr(static_cast<SdpAttr*>(attr));
}

// Appends the attribute of an "a=name[:value]" line (or of "name[:value]").
void append_attr_line(SdfList* attrs, const char* line)
{
    std::string text(line ? line : "");
    if (text.compare(0, 2, "a=") == 0)
        text.erase(0, 2);
    if (text.empty())
        return;
    const size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    SdpAttr* attr = nullptr;
    SipError err;
    bool good = sip_initSdpAttr(&attr, &err) && sdp_setNameInAttr(attr, name.c_str(), &err) &&
                (colon == std::string::npos ||
                 sdp_setValueInAttr(attr, text.substr(colon + 1).c_str(), &err));
    if (good && sdf_listAppend(attrs, attr, &err))
        return;
    if (attr)
        sip_freeSdpAttr(attr);
    throw_profile_error(__LINE__, "SDP attribute cannot be formed");
}

// The key-management data without trailing "=", carriage returns, line feeds and
// blanks, so that the line never ends in "=".
std::string trimmed_key_data(const char* data)
{
    std::string text(data);
    while (!text.empty() && std::strchr("=\r\n ", text.back()))
        text.pop_back();
    return text;
}

// The user part and host: "user@host".
QD::String at(const QD::String& user, const QD::String& host)
{
    return user + "@" + host;
}

} // namespace

QDProfileManager::QDProfileManager() : QD::KLog(SipDebugGroup::instance()), profiles_()
{
    Inputs in;
    SipNetworkHost* host = GetSipNetworkHost();
    in.own_port = in.contact_port = UsablePhoneSipPort();
    if (host) {
        in.local_ip = host->GetLocalIpText();
        if (host->UseStunForSip()) {
            in.contact_ip = host->GetPublicIpText();
            in.contact_port = host->GetPublicSipPort();
        }
    }
    if (in.local_ip.empty())
        in.local_ip = "0.0.0.0";
    if (in.contact_ip.empty())
        in.contact_ip = in.local_ip;
    QDConfigManager* config = ESL_Singleton<QDConfigManager>::instance();
    in.serial = config->GetSerialNo();
    in.model = config->GetModelName();
    in.firmware = config->GetFirmwareVersion();

    int built = 0;
    try {
        for (; built < kProfileCount; ++built)
            profiles_[built] = InitProfile(built, in);
    } catch (...) {
        for (int i = 0; i < built; ++i) {
            sdf_ivk_uaFreeInitData(profiles_[i]);
            profiles_[i] = nullptr;
        }
        throw;
    }
}

QDProfileManager::~QDProfileManager()
{
    for (SdfInitData*& profile : profiles_) {
        if (profile)
            sdf_ivk_uaFreeInitData(profile);
        profile = nullptr;
    }
}

SdfInitData* QDProfileManager::GetProfile(int index)
{
    return index >= 0 && index < kProfileCount ? profiles_[index] : nullptr;
}

SdfInitData* QDProfileManager::InitProfile(int index, const Inputs& in)
{
    sip_config_RA sip;
    net_config_RA net;
    SipError err = SDF_ERR_NONE;

    SdfInitData* profile = nullptr;
    PROFILE_STEP(sdf_ivk_uaInitInitData(&profile, &err), "Cannot init profile.");
    try {
        // The fixed tag of every profile.
        char* tag = sdf_fn_uaStrdup("tovd", &err);
        PROFILE_STEP(tag != nullptr, "Cannot init profile.");
        sdf_fn_uaFree(profile->tag);
        profile->tag = tag;

        const QD::String& device = sip->device_id;
        const QD::String contact_address = at(device, in.contact_ip);
        const bool has_proxy = !sip->current_proxy_addr.empty();

        QD::String from_address = contact_address;
        uint16_t from_port = in.contact_port;
        if (index == 3 && !sip->registrar_addr.empty()) {
            from_address = at(device, sip->registrar_addr);
            from_port = sip->registrar_port;
        } else if (index == 3 && has_proxy) {
            from_address = at(device, sip->current_proxy_addr);
            from_port = sip->current_proxy_port;
        } else if (index == 4 && !sip->backup_proxy_addr.empty()) {
            from_address = at(device, sip->backup_proxy_addr);
            from_port = sip->backup_proxy_port;
        }
        if (!net->domain.empty())
            from_address = at(device, net->domain);

        // The name as the person wrote it, as a quoted string: escaped, without
        // control characters. A name of control characters alone is none.
        std::string display = sdf_fn_uaQuotedDisplayName(sip->display_name.c_str());
        if (display == "\"\"")
            display = sdf_fn_uaQuotedDisplayName(device.c_str());
        PROFILE_STEP(sdf_ivk_uaSetDefaultFrom(profile, display.c_str(), from_address.c_str(), from_port,
                                              "sip", &err),
                     "Cannot sdf_ivk_uaSetDefaultFrom.");

        // A phone without a configured user (DEVICE_ID still its serial number)
        // and without a proxy is reached at its bare address.
        if (!has_proxy && device == in.serial) {
            PROFILE_STEP(sdf_ivk_uaAddDefaultContact(profile, "", in.contact_ip.c_str(), in.contact_port,
                                                     "sip", &err),
                         "Cannot sdf_ivk_uaAddDefaultContact.");
        } else {
            PROFILE_STEP(sdf_ivk_uaAddDefaultContact(profile, device.c_str(), contact_address.c_str(),
                                                     in.contact_port, "sip", &err),
                         "Cannot sdf_ivk_uaAddDefaultContact.");
        }

        // The own transport is the local address, also behind a NAT.
        PROFILE_STEP(sdf_ivk_uaSetDefaultTransport(profile, in.local_ip.c_str(), in.own_port, &err),
                     "Cannot sdf_ivk_uaSetDefaultTransport.");

        if (index < 4 && has_proxy) {
            PROFILE_STEP(sdf_ivk_uaSetDefaultOutboundProxy(profile, sip->current_proxy_addr.c_str(),
                                                           sip->current_proxy_port, &err),
                         "Cannot sdf_ivk_uaSetDefaultOutboundProxy.");
        } else if (index == 4 && !sip->backup_proxy_addr.empty()) {
            PROFILE_STEP(sdf_ivk_uaSetDefaultOutboundProxy(profile, sip->backup_proxy_addr.c_str(),
                                                           sip->backup_proxy_port, &err),
                         "Cannot sdf_ivk_uaSetDefaultOutboundProxy for backup.");
        }

        const QD::String* registrar = nullptr;
        uint16_t registrar_port = 0;
        if (index < 4 && !sip->registrar_addr.empty()) {
            registrar = &sip->registrar_addr;
            registrar_port = sip->registrar_port;
        } else if (index < 4 && has_proxy) {
            registrar = &sip->current_proxy_addr;
            registrar_port = sip->current_proxy_port;
        } else if (index == 4 && !sip->backup_proxy_addr.empty()) {
            registrar = &sip->backup_proxy_addr;
            registrar_port = sip->backup_proxy_port;
        }
        if (registrar)
            PROFILE_STEP(sdf_ivk_uaSetDefaultRegistrar(profile, registrar->c_str(), registrar_port, &err),
                         "Cannot sdf_ivk_uaSetDefaultRegistrar.");

        // No generator of our own: the kit's Call-IDs.
        PROFILE_STEP(sdf_ivk_uaSetDefaultCallIdGenerator(profile, nullptr, &err),
                     "Cannot sdf_ivk_uaSetDefaultCallIdGenerator.");
        // Our own tags: a 2xx that comes for an INVITE of no call is known as an
        // answer to one of ours (also from before a restart) by its From tag.
        PROFILE_STEP(sdf_ivk_uaSetDefaultTagGenerator(profile, GenerateOwnTag, &err),
                     "Cannot sdf_ivk_uaSetDefaultTagGenerator.");

        for (const char* method : kAllowedMethods) {
            if (!sdf_ivk_uaAddDefaultHeader(profile, "Allow", method, true, &err)) {
                const QD::String text = QD::String().format("Cannot sdf_ivk_uaAddDefaultHeader \"%s\"", method);
                error("%s", text.c_str());
                throw_profile_error(__LINE__, text.c_str());
            }
        }

        const QD::String agent = QD::String().format("%s %s", "Korvan TOVB2 -", in.firmware.c_str());
        PROFILE_STEP(sdf_ivk_uaAddDefaultHeader(profile, "User-Agent", agent.c_str(), true, &err),
                     "Cannot sdf_ivk_uaAddDefaultHeader.");

        SipMsgBody* body = MakeDefaultMsgBody(index, in, *sip);
        if (!body)
            throw_profile_error(__LINE__, "No default message body.");
        if (!sdf_ivk_uaAddDefaultMsgBody(profile, body, &err)) {
            sip_freeSipMsgBody(body);
            throw_profile_error(__LINE__, "Cannot sdf_ivk_uaAddDefaultMsgBody.");
        }
    } catch (...) {
        sdf_ivk_uaFreeInitData(profile);
        throw;
    }
    return profile;
}

SipMsgBody* QDProfileManager::MakeDefaultMsgBody(int index, const Inputs& in, const sip_cfg& sip)
{
    SipError err = SDF_ERR_NONE;
    Held<SdpMessage, sip_freeSdpMessage> sdp;
    BODY_STEP(sip_initSdpMessage(&sdp.ptr, &err));
    BODY_STEP(sdp_setVersion(sdp.ptr, sip.sdp_version.c_str(), &err));

    {
        const QD::String user = in.model + "-" + sip.device_id + "-" + in.firmware + "-se";
        Held<SdpOrigin, sip_freeSdpOrigin> origin;
        BODY_STEP(sip_initSdpOrigin(&origin.ptr, &err));
        BODY_STEP(sdp_setUserInOrigin(origin.ptr, user.c_str(), &err));
        BODY_STEP(sdp_setSessionIdInOrigin(origin.ptr, "0", &err));
        BODY_STEP(sdp_setVersionInOrigin(origin.ptr, "0", &err));
        BODY_STEP(sdp_setNetTypeInOrigin(origin.ptr, sip.sdp_network_type.c_str(), &err));
        BODY_STEP(sdp_setAddrTypeInOrigin(origin.ptr, sip.sdp_address_type.c_str(), &err));
        BODY_STEP(sdp_setAddrInOrigin(origin.ptr, in.local_ip.c_str(), &err));
        BODY_STEP(sdp_setOrigin(sdp.ptr, origin.ptr, &err));
    }
    BODY_STEP(sdp_setSessionName(sdp.ptr, sip.sdp_session_name.c_str(), &err));
    BODY_STEP(sdp_addTime(sdp.ptr, "0", "0", &err));
    {
        Held<SdpConnection, sip_freeSdpConnection> conn;
        BODY_STEP(sip_initSdpConnection(&conn.ptr, &err));
        BODY_STEP(sdp_setNetTypeInConnection(conn.ptr, sip.sdp_network_type.c_str(), &err));
        BODY_STEP(sdp_setAddrTypeInConnection(conn.ptr, sip.sdp_address_type.c_str(), &err));
        BODY_STEP(sdp_setAddrInConnection(conn.ptr, in.local_ip.c_str(), &err));
        BODY_STEP(sdp_setConnection(sdp.ptr, conn.ptr, &err));
    }

    SdfList media = {};
    // Profiles 3 and 4 pass modes beyond 2, which give the plain offer.
    FillSdpMediaList(sip, &media, index, static_cast<uint16_t>(sip.sdp_media_port), nullptr);
    diag("Media list size: %d", static_cast<int>(media.size));
    bool good = true;
    for (uint32_t i = 0; good && i < media.size; ++i)
        good = sdp_insertMediaAtIndex(sdp.ptr, static_cast<SdpMedia*>(media.items[i]), i, &err);
    sdf_listDeleteAll(&media, nullptr);
    BODY_STEP(good);

    SipMsgBody* body = nullptr;
    BODY_STEP(sip_initSipMsgBody(&body, SipSdpBody, &err));
    if (!sip_setSdpInMsgBody(body, sdp.ptr, &err)) {
        sip_freeSipMsgBody(body);
        throw_profile_error(__LINE__, "SDP of the profile cannot be formed");
    }
    return body;
}

void QDProfileManager::MakeSdpMediaList(SdfList* list, int mode, uint16_t port, const char* keyData)
{
    sip_config_RA sip;
    FillSdpMediaList(*sip, list, mode, port, keyData);
}

void QDProfileManager::FillSdpMediaList(const sip_cfg& sip, SdfList* list, int mode, uint16_t port,
                                        const char* keyData)
{
    SipError err = SDF_ERR_NONE;
    if (!list || !sdf_listInit(list, sip_freeSdpMediaElement, &err))
        throw_profile_error(__LINE__, "Cannot init SDP media list.");
    SdfList attrs = {};
    if (!sdf_listInit(&attrs, free_sdp_attr_element, &err))
        throw_profile_error(__LINE__, "Cannot init SDP attribute list.");

    auto form = [&](uint16_t media_port, const QD::String& proto) {
        SdpMedia* media = nullptr;
        if (!sdf_ivk_uaFormSdpMedia(sip.sdp_media_type.c_str(), media_port, 1, proto.c_str(),
                                    sip.sdp_formats.c_str(), &attrs, sip.sdp_extra[0].c_str(),
                                    sip.sdp_extra[1].c_str(), sip.sdp_extra[2].c_str(), &media, &err))
            throw_profile_error(__LINE__, "Cannot form SDP media line.");
        if (!sdf_listAppend(list, media, &err)) {
            sip_freeSdpMedia(media);
            throw_profile_error(__LINE__, "Cannot append SDP media line.");
        }
    };

    try {
        for (const QD::String& line : sip.sdp_attributes)
            append_attr_line(&attrs, line.c_str());
        append_attr_line(&attrs, "a=ptime:20");
        if (mode == 1 && keyData && *keyData) {
            append_attr_line(&attrs, "a=keymgmt-prot:MIKEY");
            const std::string line = "a=keymgmt-data:" + trimmed_key_data(keyData);
            SipLog().diag("%s", line.c_str());
            append_attr_line(&attrs, line.c_str());
        }
        form(port, mode == 1 ? sip.sdp_secure_protocol : sip.sdp_protocol);
        if (mode == 2)
            form(static_cast<uint16_t>(sip.sdp_media_port), sip.sdp_secure_protocol);
    } catch (...) {
        sdf_listDeleteAll(&attrs, nullptr);
        sdf_listDeleteAll(list, nullptr);
        throw;
    }
    sdf_listDeleteAll(&attrs, nullptr);
}

bool QDProfileManager::UpdateOutboundProxy(int index, const char* address, uint16_t port)
{
    return UpdateTransport(index, address, port, true);
}

bool QDProfileManager::UpdateRegistrar(int index, const char* address, uint16_t port)
{
    return UpdateTransport(index, address, port, false);
}

bool QDProfileManager::UpdateTransport(int index, const char* address, uint16_t port, bool proxy)
{
    ESL_Guard<ESL_Mutex> guard(lock_);
    if (!address) {
        warning("%s", proxy ? "Skip proxy address update." : "Skip registrar address update.");
        return true;
    }
    SdfInitData* profile = GetProfile(index);
    SipError err = SDF_ERR_NONE;
    const bool done = proxy ? sdf_ivk_uaSetDefaultOutboundProxy(profile, address, port, &err)
                            : sdf_ivk_uaSetDefaultRegistrar(profile, address, port, &err);
    if (!done)
        error("%s", proxy ? "Cannot sdf_ivk_uaSetDefaultOutboundProxy." : "Cannot sdf_ivk_uaSetDefaultRegistrar.");
    return done;
}

QD::String QDProfileManager::GetOutboundProxyAddress(int index)
{
    return ReadTransportAddress(index, true);
}

QD::String QDProfileManager::GetRegistrarAddress(int index)
{
    return ReadTransportAddress(index, false);
}

QD::String QDProfileManager::ReadTransportAddress(int index, bool proxy)
{
    ESL_Guard<ESL_Mutex> guard(lock_);
    SdfInitData* profile = GetProfile(index);
    SdfTransportInfo* info = nullptr;
    SipError err = SDF_ERR_NONE;
    const bool got = proxy ? sdf_ivk_uaGetOutboundProxyInfoFromInitData(profile, &info, &err)
                           : sdf_ivk_uaGetRegistrarInfoFromInitData(profile, &info, &err);
    if (!got || !info) {
        error("%s", proxy ? "Cannot retrieve Proxy addr from profile." : "Cannot retrieve Registrar addr from profile.");
        return QD::String();
    }
    QD::String address(info->address);
    sdf_ivk_uaFreeTransportInfo(info);
    return address;
}
