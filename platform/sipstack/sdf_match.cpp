// Answering an SDP offer with a profile's media (offer/answer of RFC 3264).
#include "sdf_form.h"

#include "sdf_internal.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using sdf_detail::fail;
using sdf_detail::ok;

namespace {

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> split_formats(const char* text)
{
    std::vector<std::string> r;
    std::istringstream in(text ? text : "");
    std::string f;
    while (in >> f)
        r.push_back(f);
    return r;
}

std::string join(const std::vector<std::string>& v)
{
    std::string r;
    for (const std::string& s : v)
        r += (r.empty() ? "" : " ") + s;
    return r;
}

bool is_direction(const char* name)
{
    return name && (strcmp(name, "sendrecv") == 0 || strcmp(name, "sendonly") == 0 ||
                    strcmp(name, "recvonly") == 0 || strcmp(name, "inactive") == 0);
}

// What a media line says of itself: formats, encoding names of its rtpmap lines and
// its direction attribute.
struct LineFacts {
    std::string type;
    uint16_t port = 0;
    std::string proto;
    std::vector<std::string> formats;
    std::map<std::string, std::string> encodings; // payload -> "pcmu/8000"
    std::string direction;
};

LineFacts line_facts(SdpMedia* m)
{
    LineFacts f;
    const char* t = nullptr;
    if (sdp_getMvalueFromMedia(m, &t, nullptr) && t)
        f.type = t;
    sdp_getPortFromMedia(m, &f.port, nullptr);
    if (sdp_getProtoFromMedia(m, &t, nullptr) && t)
        f.proto = t;
    if (sdp_getFormatFromMedia(m, &t, nullptr))
        f.formats = split_formats(t);
    uint32_t n = 0;
    sdp_getAttrCountFromMedia(m, &n, nullptr);
    for (uint32_t i = 0; i < n; ++i) {
        SdpAttr* a = nullptr;
        if (!sdp_getAttrAtIndexFromMedia(m, &a, i, nullptr))
            continue;
        const char* name = nullptr;
        const char* value = nullptr;
        sdp_getNameFromAttr(a, &name, nullptr);
        if (name && strcmp(name, "rtpmap") == 0 && sdp_getValueFromAttr(a, &value, nullptr) &&
            value) {
            std::istringstream in(value);
            std::string pt, enc;
            in >> pt >> enc;
            f.encodings[pt] = lower(enc);
        } else if (is_direction(name)) {
            f.direction = name;
        }
        sip_freeSdpAttr(a);
    }
    return f;
}

bool is_static(const std::string& pt)
{
    char* end = nullptr;
    long v = strtol(pt.c_str(), &end, 10);
    return end && *end == '\0' && v >= 0 && v < 96;
}

// Rewrites or drops the rtpmap and fmtp lines of an answer line: kept maps the local
// payload number to the offered one.
void rewrite_attrs(SdpMedia* m, const std::map<std::string, std::string>& kept,
                   const std::string& direction)
{
    uint32_t n = 0;
    sdp_getAttrCountFromMedia(m, &n, nullptr);
    for (uint32_t i = n; i-- > 0;) {
        SdpAttr* a = nullptr;
        if (!sdp_getAttrAtIndexFromMedia(m, &a, i, nullptr))
            continue;
        const char* name = nullptr;
        const char* value = nullptr;
        sdp_getNameFromAttr(a, &name, nullptr);
        bool drop = false;
        if (name && (strcmp(name, "rtpmap") == 0 || strcmp(name, "fmtp") == 0)) {
            std::string v = sdp_getValueFromAttr(a, &value, nullptr) && value ? value : "";
            size_t sp = v.find(' ');
            auto it = kept.find(v.substr(0, sp));
            if (it == kept.end())
                drop = true;
            else if (it->first != it->second)
                sdp_setValueInAttr(a, (it->second + (sp == std::string::npos ? "" : v.substr(sp)))
                                          .c_str(),
                                   nullptr);
        } else if (is_direction(name) && !direction.empty()) {
            drop = true;
        }
        sip_freeSdpAttr(a);
        if (drop)
            sdp_deleteAttrAtIndexInMedia(m, i, nullptr);
    }
    if (!direction.empty()) {
        SdpAttr* a = nullptr;
        if (sip_initSdpAttr(&a, nullptr)) {
            sdp_setNameInAttr(a, direction.c_str(), nullptr);
            sdp_getAttrCountFromMedia(m, &n, nullptr);
            sdp_insertAttrAtIndexInMedia(m, a, n, nullptr);
            sip_freeSdpAttr(a);
        }
    }
}

// Direction of the answer for the direction of an offer ("" keeps the local one).
std::string answer_direction(const std::string& offered)
{
    if (offered == "sendonly")
        return "recvonly";
    if (offered == "recvonly")
        return "sendonly";
    if (offered == "inactive")
        return "inactive";
    return std::string();
}

std::string session_direction(SdpMessage* sdp)
{
    uint32_t n = 0;
    std::string d;
    sdp_getAttrCount(sdp, &n, nullptr);
    for (uint32_t i = 0; i < n; ++i) {
        SdpAttr* a = nullptr;
        if (!sdp_getAttrAtIndex(sdp, &a, i, nullptr))
            continue;
        const char* name = nullptr;
        sdp_getNameFromAttr(a, &name, nullptr);
        if (is_direction(name))
            d = name;
        sip_freeSdpAttr(a);
    }
    return d;
}

SdpMessage* first_sdp(SipMessage* msg)
{
    uint32_t n = 0;
    sip_getMsgBodyCount(msg, &n, nullptr);
    for (uint32_t i = 0; i < n; ++i) {
        SipMsgBody* b = nullptr;
        if (!sip_getMsgBodyAtIndex(msg, &b, i, nullptr))
            continue;
        SdpMessage* sdp = nullptr;
        bool found = b->dType == SipSdpBody && sip_getSdpFromMsgBody(b, &sdp, nullptr);
        sip_freeSipMsgBody(b);
        if (found)
            return sdp;
    }
    return nullptr;
}

SdpMessage* profile_sdp(SdfInitData* id)
{
    for (uint32_t i = 0; id && i < id->bodies.size; ++i) {
        auto* b = static_cast<SipMsgBody*>(id->bodies.items[i]);
        SdpMessage* sdp = nullptr;
        if (b && b->dType == SipSdpBody && sip_getSdpFromMsgBody(b, &sdp, nullptr))
            return sdp;
    }
    return nullptr;
}

} // namespace

bool sdf_ivk_uaMatchMedia(SdfCallObject* call, SipMessage* msg, SdfList* matched,
                          SdpMessage** local, SipError* err)
{
    if (!call || !msg || !matched || !local)
        return fail(err, SDF_ERR_INVALID_PARAM);
    *local = nullptr;
    if (!matched->freeElement)
        matched->freeElement = sip_freeSdpMediaElement;
    SdpMessage* offer = first_sdp(msg);
    SdpMessage* mine = profile_sdp(call->initData);
    SdpMessage* answer = nullptr;
    if (!offer || !mine || !sip_cloneSdpMessage(&answer, mine, err)) {
        if (offer)
            sip_freeSdpMessage(offer);
        if (mine)
            sip_freeSdpMessage(mine);
        return offer && mine ? false : fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    }
    uint32_t n = 0;
    sdp_getMediaCount(answer, &n, nullptr);
    while (n-- > 0)
        sdp_deleteMediaAtIndex(answer, n, nullptr);

    const std::string sessionDir = session_direction(offer);
    uint32_t offered = 0, localCount = 0, accepted = 0;
    sdp_getMediaCount(offer, &offered, nullptr);
    sdp_getMediaCount(mine, &localCount, nullptr);
    std::vector<bool> used(localCount, false);
    for (uint32_t i = 0; i < offered; ++i) {
        SdpMedia* om = nullptr;
        if (!sdp_getMediaAtIndex(offer, &om, i, nullptr))
            continue;
        LineFacts of = line_facts(om);
        SdpMedia* line = nullptr; // the answer's line for this offer
        for (uint32_t j = 0; j < localCount && !line && of.port; ++j) {
            if (used[j])
                continue;
            SdpMedia* lm = nullptr;
            if (!sdp_getMediaAtIndex(mine, &lm, j, nullptr))
                continue;
            LineFacts lf = line_facts(lm);
            std::vector<std::string> common;
            std::map<std::string, std::string> kept; // local payload -> offered payload
            if (lower(lf.type) == lower(of.type)) {
                for (const std::string& f : of.formats) {
                    for (const std::string& g : lf.formats) {
                        bool same;
                        if (is_static(f) && !of.encodings.count(f))
                            same = f == g;
                        else
                            same = of.encodings.count(f) &&
                                   (lf.encodings.count(g)
                                        ? lf.encodings.at(g) == of.encodings.at(f)
                                        : false);
                        if (same && !kept.count(g)) {
                            common.push_back(f);
                            kept[g] = f;
                            break;
                        }
                    }
                }
            }
            if (!common.empty() && sip_cloneSdpMedia(&line, lm, nullptr)) {
                used[j] = true;
                sdp_setFormatInMedia(line, join(common).c_str(), nullptr);
                if (!of.proto.empty())
                    sdp_setProtoInMedia(line, of.proto.c_str(), nullptr);
                rewrite_attrs(line, kept,
                              answer_direction(of.direction.empty() ? sessionDir : of.direction));
                SdpMedia* copy = nullptr;
                if (sip_cloneSdpMedia(&copy, line, nullptr) &&
                    !sdf_listAppend(matched, copy, nullptr))
                    sip_freeSdpMedia(copy);
                ++accepted;
            }
            sip_freeSdpMedia(lm);
        }
        if (!line && sip_cloneSdpMedia(&line, om, nullptr)) {
            // Refused: the offered line with port 0 (RFC 3264 6).
            sdp_setPortInMedia(line, 0, nullptr);
            uint32_t a = 0;
            sdp_getAttrCountFromMedia(line, &a, nullptr);
            while (a-- > 0)
                sdp_deleteAttrAtIndexInMedia(line, a, nullptr);
        }
        if (line) {
            sdp_insertMediaAtIndex(answer, line, i, nullptr);
            sip_freeSdpMedia(line);
        }
        sip_freeSdpMedia(om);
    }
    sip_freeSdpMessage(offer);
    sip_freeSdpMessage(mine);
    if (!accepted) {
        sip_freeSdpMessage(answer);
        return fail(err, SDF_ERR_NO_COMMON_MEDIA);
    }
    *local = answer;
    return ok(err);
}
