// SDP helpers of the toolkit's profiles.
#include "sdf_media.h"

#include "sdf_internal.h"

using sdf_detail::fail;
using sdf_detail::ok;

namespace {

bool empty(const char* text)
{
    return !text || !*text;
}

// The first SDP of the profile's default bodies, with one reference, or null.
SdpMessage* default_sdp(SdfInitData* profile)
{
    if (!profile)
        return nullptr;
    for (uint32_t i = 0; i < profile->bodies.size; ++i) {
        auto* body = static_cast<SipMsgBody*>(profile->bodies.items[i]);
        SdpMessage* sdp = nullptr;
        if (body && body->dType == SipSdpBody && sip_getSdpFromMsgBody(body, &sdp, nullptr))
            return sdp;
    }
    return nullptr;
}

// A free-standing copy of the origin of from, or null.
SdpOrigin* copy_origin(SdpMessage* from, SipError* err)
{
    SdpOrigin* src = nullptr;
    if (!from || !sdp_getOrigin(from, &src, nullptr))
        return nullptr;
    SdpOrigin* o = nullptr;
    const char* t = nullptr;
    bool good = sip_initSdpOrigin(&o, err);
    good = good && sdp_getUserFromOrigin(src, &t, nullptr) && sdp_setUserInOrigin(o, t, err);
    good = good && sdp_getSessionIdFromOrigin(src, &t, nullptr) &&
           sdp_setSessionIdInOrigin(o, t, err);
    good = good && sdp_getVersionFromOrigin(src, &t, nullptr) && sdp_setVersionInOrigin(o, t, err);
    good = good && sdp_getNetTypeFromOrigin(src, &t, nullptr) && sdp_setNetTypeInOrigin(o, t, err);
    good = good && sdp_getAddrTypeFromOrigin(src, &t, nullptr) &&
           sdp_setAddrTypeInOrigin(o, t, err);
    good = good && sdp_getAddrFromOrigin(src, &t, nullptr) && sdp_setAddrInOrigin(o, t, err);
    sip_freeSdpOrigin(src);
    if (!good) {
        sip_freeSdpOrigin(o);
        return nullptr;
    }
    return o;
}

// A free-standing copy of the session connection of from, or null.
SdpConnection* copy_connection(SdpMessage* from, SipError* err)
{
    SdpConnection* src = nullptr;
    if (!from || !sdp_getConnection(from, &src, nullptr))
        return nullptr;
    SdpConnection* c = nullptr;
    const char* t = nullptr;
    bool good = sip_initSdpConnection(&c, err);
    good = good && sdp_getNetTypeFromConnection(src, &t, nullptr) &&
           sdp_setNetTypeInConnection(c, t, err);
    good = good && sdp_getAddrTypeFromConnection(src, &t, nullptr) &&
           sdp_setAddrTypeInConnection(c, t, err);
    good = good && sdp_getAddrFromConnection(src, &t, nullptr) &&
           sdp_setAddrInConnection(c, t, err);
    sip_freeSdpConnection(src);
    if (!good) {
        sip_freeSdpConnection(c);
        return nullptr;
    }
    return c;
}

// True when some media line of sdp has no connection of its own.
bool media_without_connection(SdpMessage* sdp)
{
    uint32_t n = 0;
    sdp_getMediaCount(sdp, &n, nullptr);
    for (uint32_t i = 0; i < n; ++i) {
        SdpMedia* m = nullptr;
        if (!sdp_getMediaAtIndex(sdp, &m, i, nullptr))
            continue;
        uint32_t c = 0;
        sdp_getConnectionCountFromMedia(m, &c, nullptr);
        sip_freeSdpMedia(m);
        if (c == 0)
            return true;
    }
    return false;
}

} // namespace

bool sdf_ivk_uaFormSdpMedia(const char* type, uint16_t port, uint32_t numPorts,
                            const char* proto, const char* formats, SdfList* attrs,
                            const char* title, const char* bandwidth, const char* key,
                            SdpMedia** media, SipError* err)
{
    if (!media || empty(type) || empty(proto) || empty(formats) || numPorts > 1 ||
        !empty(title) || !empty(bandwidth) || !empty(key))
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdpMedia* m = nullptr;
    if (!sip_initSdpMedia(&m, err))
        return false;
    bool good = sdp_setMvalueInMedia(m, type, err) && sdp_setPortInMedia(m, port, err) &&
                sdp_setProtoInMedia(m, proto, err) && sdp_setFormatInMedia(m, formats, err);
    const uint32_t count = attrs ? attrs->size : 0;
    for (uint32_t i = 0; good && i < count; ++i) {
        auto* a = static_cast<SdpAttr*>(attrs->items[i]);
        const char* name = nullptr;
        const char* value = nullptr;
        if (!a || !sdp_getNameFromAttr(a, &name, nullptr))
            continue;
        // A copy per line, so that one attribute list serves several media lines.
        SdpAttr* copy = nullptr;
        good = sip_initSdpAttr(&copy, err) && sdp_setNameInAttr(copy, name, err) &&
               (!sdp_getValueFromAttr(a, &value, nullptr) ||
                sdp_setValueInAttr(copy, value, err)) &&
               sdp_insertAttrAtIndexInMedia(m, copy, i, err);
        sip_freeSdpAttr(copy);
    }
    if (!good) {
        sip_freeSdpMedia(m);
        return false;
    }
    *media = m;
    return ok(err);
}

bool sdf_ivk_uaFillDefaultSdpInMsgBodyList(SdfCallObject* call, SdfList* bodies, SipError* err)
{
    if (!call || !bodies)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdfInitData* profile = call->initData;
    if (!profile)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    uint32_t added = 0;
    for (uint32_t i = 0; i < profile->bodies.size; ++i) {
        auto* body = static_cast<SipMsgBody*>(profile->bodies.items[i]);
        if (!body || body->dType != SipSdpBody)
            continue;
        SipMsgBody* copy = nullptr;
        if (!sip_cloneSipMsgBody(&copy, body, err))
            return false;
        if (!sdf_listAppend(bodies, copy, err)) {
            sip_freeSipMsgBody(copy);
            return false;
        }
        ++added;
    }
    return added ? ok(err) : fail(err, SDF_ERR_NO_SUCH_ELEMENT);
}

bool sdf_fn_uaCheckAndAddMandatoryLines(SdpMessage* sdp, SdfInitData* profile, SipError* err)
{
    if (!sdp || !profile)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SdpMessage* def = default_sdp(profile);
    bool good = true;
    const char* text = nullptr;

    if (!sdp_getVersion(sdp, &text, nullptr) || empty(text)) {
        const char* v = "0";
        if (def && sdp_getVersion(def, &text, nullptr) && !empty(text))
            v = text;
        good = sdp_setVersion(sdp, v, err);
    }
    SdpOrigin* origin = nullptr;
    if (good && sdp_getOrigin(sdp, &origin, nullptr)) {
        sip_freeSdpOrigin(origin);
    } else if (good) {
        SdpOrigin* copy = copy_origin(def, err);
        good = copy && sdp_setOrigin(sdp, copy, err);
        if (!copy)
            sdf_fn_uaSetError(err, SDF_ERR_NO_SUCH_ELEMENT);
        sip_freeSdpOrigin(copy);
    }
    if (good && (!sdp_getSessionName(sdp, &text, nullptr) || empty(text))) {
        const char* s = "-";
        if (def && sdp_getSessionName(def, &text, nullptr) && !empty(text))
            s = text;
        good = sdp_setSessionName(sdp, s, err);
    }
    uint32_t times = 0;
    if (good && (!sdp_getTimeCount(sdp, &times, nullptr) || times == 0))
        good = sdp_addTime(sdp, "0", "0", err);
    SdpConnection* conn = nullptr;
    if (good && sdp_getConnection(sdp, &conn, nullptr)) {
        sip_freeSdpConnection(conn);
    } else if (good && media_without_connection(sdp)) {
        SdpConnection* copy = copy_connection(def, err);
        good = copy && sdp_setConnection(sdp, copy, err);
        if (!copy)
            sdf_fn_uaSetError(err, SDF_ERR_NO_SUCH_ELEMENT);
        sip_freeSdpConnection(copy);
    }
    if (def)
        sip_freeSdpMessage(def);
    return good ? ok(err) : false;
}
