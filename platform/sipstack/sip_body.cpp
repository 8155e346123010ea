// Message bodies: the body list of a message, SDP bodies and message summaries.
#include "sip_internal.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

using namespace sipkit;

SipMsgBodyImpl::SipMsgBodyImpl()
{
    dType = SipUnknownBody;
    sdf_fn_uaHandleCreated(SDF_HANDLE_MSG_BODY);
}

SipMsgBodyImpl::~SipMsgBodyImpl()
{
    if (sdp)
        unref(sdp);
    sdf_fn_uaHandleReleased(SDF_HANDLE_MSG_BODY);
}

SipMessageSummary::SipMessageSummary()
{
    sdf_fn_uaHandleCreated(SDF_HANDLE_OTHER);
}

SipMessageSummary::~SipMessageSummary()
{
    sdf_fn_uaHandleReleased(SDF_HANDLE_OTHER);
}

namespace sipkit {

const std::string& body_text(SipMsgBodyImpl* b)
{
    if (b->sdp) {
        std::string s;
        if (render_sdp(b->sdp->s, s))
            b->text = std::move(s);
    }
    return b->text;
}

SipBodyType body_type_from_content_type(const char* ct, size_t len)
{
    size_t n = 0;
    while (n < len && ct[n] != ';' && ct[n] != ' ' && ct[n] != '\t')
        ++n;
    if (ieq(ct, n, "application/sdp"))
        return SipSdpBody;
    if (ieq(ct, n, "application/simple-message-summary"))
        return SipMessageSummaryBody;
    return SipUnknownBody;
}

} // namespace sipkit

namespace {
SipMsgBodyImpl* impl(SipMsgBody* b)
{
    return static_cast<SipMsgBodyImpl*>(b);
}
} // namespace

// ---------------------------------------------------------------------------------
// The body list of a message
// ---------------------------------------------------------------------------------

bool sip_getMsgBodyList(SipMessage* msg, SipList** list, SipError* err)
{
    if (!msg || !list)
        return fail(err, SDF_ERR_INVALID_PARAM);
    *list = &msg->bodies;
    return ok(err);
}

bool sip_getMsgBodyCount(SipMessage* msg, uint32_t* count, SipError* err)
{
    if (!msg || !count)
        return fail(err, SDF_ERR_INVALID_PARAM);
    *count = msg->bodies.size;
    return ok(err);
}

bool sip_getMsgBodyTypeAtIndex(SipMessage* msg, SipBodyType* type, uint32_t index, SipError* err)
{
    if (!msg || !type)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (index >= msg->bodies.size)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *type = static_cast<SipMsgBody*>(msg->bodies.items[index])->dType;
    return ok(err);
}

bool sip_getMsgBodyAtIndex(SipMessage* msg, SipMsgBody** body, uint32_t index, SipError* err)
{
    if (!msg || !body)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (index >= msg->bodies.size)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    SipMsgBody* b = static_cast<SipMsgBody*>(msg->bodies.items[index]);
    sip_addRefSipMsgBody(b);
    *body = b;
    return ok(err);
}

bool sip_insertMsgBodyAtIndex(SipMessage* msg, SipMsgBody* body, uint32_t index, SipError* err)
{
    if (!msg || !body)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (index > msg->bodies.size)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    sip_addRefSipMsgBody(body);
    if (!sdf_listInsertAt(&msg->bodies, index, body, err)) {
        sip_freeSipMsgBody(body);
        return false;
    }
    return ok(err);
}

bool sip_deleteMsgBodyAtIndex(SipMessage* msg, uint32_t index, SipError* err)
{
    if (!msg)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (index >= msg->bodies.size)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    return sdf_listDeleteAt(&msg->bodies, index, err);
}

bool sip_deleteAllMsgBody(SipMessage* msg, SipError* err)
{
    if (!msg)
        return fail(err, SDF_ERR_INVALID_PARAM);
    return sdf_listDeleteAll(&msg->bodies, err);
}

// ---------------------------------------------------------------------------------
// Bodies
// ---------------------------------------------------------------------------------

bool sip_initSipMsgBody(SipMsgBody** body, SipBodyType type, SipError* err)
{
    if (!body)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SipMsgBodyImpl* b = new SipMsgBodyImpl;
    b->dType = type;
    if (type == SipSdpBody)
        b->content_type = "application/sdp";
    else if (type == SipMessageSummaryBody)
        b->content_type = "application/simple-message-summary";
    *body = b;
    return ok(err);
}

void sip_freeSipMsgBody(SipMsgBody* body)
{
    release(impl(body));
}

void sip_addRefSipMsgBody(SipMsgBody* body)
{
    if (body)
        impl(body)->refs.fetch_add(1);
}

void sip_freeSipMsgBodyElement(void* body)
{
    sip_freeSipMsgBody(static_cast<SipMsgBody*>(body));
}

bool sip_cloneSipMsgBody(SipMsgBody** dst, SipMsgBody* src, SipError* err)
{
    if (!dst || !src)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SipMsgBodyImpl* s = impl(src);
    SipMsgBodyImpl* b = new SipMsgBodyImpl;
    b->dType = s->dType;
    b->content_type = s->content_type;
    b->text = body_text(s);
    b->sdp_failed = s->sdp_failed;
    if (s->sdp) {
        SdpMessage* copy = nullptr;
        if (!sip_cloneSdpMessage(&copy, s->sdp, err)) {
            release(b);
            return false;
        }
        b->sdp = copy;
    }
    *dst = b;
    return ok(err);
}

bool sip_initUnknownMsgBody(SipMsgBody** body, const char* contentType, const char* buf, size_t len,
                            SipError* err)
{
    if (!body || !contentType || (!buf && len))
        return fail(err, SDF_ERR_INVALID_PARAM);
    SipMsgBodyImpl* b = new SipMsgBodyImpl;
    b->dType = SipUnknownBody;
    b->content_type = contentType;
    if (len)
        b->text.assign(buf, len);
    *body = b;
    return ok(err);
}

bool sip_getContentTypeFromMsgBody(SipMsgBody* body, const char** contentType, SipError* err)
{
    if (!body || !contentType)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (impl(body)->content_type.empty())
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *contentType = impl(body)->content_type.c_str();
    return ok(err);
}

bool sip_getBufferFromMsgBody(SipMsgBody* body, const char** buf, size_t* len, SipError* err)
{
    if (!body || !buf || !len)
        return fail(err, SDF_ERR_INVALID_PARAM);
    const std::string& t = body_text(impl(body));
    *buf = t.c_str();
    *len = t.size();
    return ok(err);
}

bool sip_getSdpFromMsgBody(SipMsgBody* body, SdpMessage** sdp, SipError* err)
{
    if (!body || !sdp || body->dType != SipSdpBody)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SipMsgBodyImpl* b = impl(body);
    if (!b->sdp) {
        if (b->sdp_failed)
            return fail(err, SDF_ERR_PARSE);
        SdpMessage* s = nullptr;
        if (!sdp_decodeMessage(b->text.data(), b->text.size(), &s, err)) {
            b->sdp_failed = true;
            return false;
        }
        b->sdp = s;
    }
    sip_addRefSdpMessage(b->sdp);
    *sdp = b->sdp;
    return ok(err);
}

bool sip_setSdpInMsgBody(SipMsgBody* body, SdpMessage* sdp, SipError* err)
{
    if (!body || !sdp)
        return fail(err, SDF_ERR_INVALID_PARAM);
    SipMsgBodyImpl* b = impl(body);
    sip_addRefSdpMessage(sdp);
    if (b->sdp)
        unref(b->sdp);
    b->sdp = sdp;
    b->sdp_failed = false;
    b->dType = SipSdpBody;
    b->content_type = "application/sdp";
    return ok(err);
}

// ---------------------------------------------------------------------------------
// Message summary (RFC 3842): "Messages-Waiting: yes", "Message-Account: <uri>",
// "Voice-Message: new/old (urgent-new/urgent-old)".
// ---------------------------------------------------------------------------------

bool sip_getMessageSummaryFromMsgBody(SipMsgBody* body, SipMessageSummary** summary, SipError* err)
{
    if (!body || !summary || body->dType != SipMessageSummaryBody)
        return fail(err, SDF_ERR_INVALID_PARAM);
    const std::string& t = body_text(impl(body));
    SipMessageSummary* s = new SipMessageSummary;
    bool waiting_seen = false;
    size_t pos = 0;
    while (pos < t.size()) {
        size_t e = t.find('\n', pos);
        if (e == std::string::npos)
            e = t.size();
        std::string line = t.substr(pos, e - pos);
        pos = e + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.pop_back();
        size_t v = line.find_first_not_of(" \t", colon + 1);
        std::string value = v == std::string::npos ? std::string() : line.substr(v);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
            value.pop_back();
        if (ieq(name.data(), name.size(), "Messages-Waiting")) {
            if (ieq(value.data(), value.size(), "yes"))
                s->status = 1;
            else if (ieq(value.data(), value.size(), "no"))
                s->status = 0;
            else
                continue;
            waiting_seen = true;
        } else if (ieq(name.data(), name.size(), "Message-Account")) {
            s->account = value;
            s->has_account = true;
        } else if (ieq(name.data(), name.size(), "Voice-Message")) {
            unsigned long a = 0, b = 0;
            char* end = nullptr;
            a = std::strtoul(value.c_str(), &end, 10);
            if (end != value.c_str() && *end == '/') {
                const char* bs = end + 1;
                b = std::strtoul(bs, &end, 10);
                if (end != bs) {
                    s->voice_new = static_cast<uint32_t>(a);
                    s->voice_old = static_cast<uint32_t>(b);
                    s->has_voice = true;
                }
            }
        }
    }
    if (!waiting_seen) {
        release(s);
        return fail(err, SDF_ERR_PARSE);
    }
    *summary = s;
    return ok(err);
}

void sip_freeMessageSummary(SipMessageSummary* summary)
{
    release(summary);
}

bool sip_getStatusFromMessageSummary(SipMessageSummary* summary, uint32_t* status, SipError* err)
{
    if (!summary || !status)
        return fail(err, SDF_ERR_INVALID_PARAM);
    *status = summary->status;
    return ok(err);
}

bool sip_getAccountFromMessageSummary(SipMessageSummary* summary, const char** account, SipError* err)
{
    if (!summary || !account)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!summary->has_account)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *account = summary->account.c_str();
    return ok(err);
}

bool sip_getVoiceCountsFromMessageSummary(SipMessageSummary* summary, uint32_t* newCount,
                                          uint32_t* oldCount, SipError* err)
{
    if (!summary || !newCount || !oldCount)
        return fail(err, SDF_ERR_INVALID_PARAM);
    if (!summary->has_voice)
        return fail(err, SDF_ERR_NO_SUCH_ELEMENT);
    *newCount = summary->voice_new;
    *oldCount = summary->voice_old;
    return ok(err);
}
