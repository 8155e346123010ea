#include "sip/refer_progress.h"

#include "sip/sip_held.h"
#include "sip/sip_log.h"

#include <cctype>
#include <strings.h>

int ParseSipfragStatus(const char* text, size_t length) {
    if (!text)
        return -1;
    // Blank lines before the status line are tolerated.
    size_t i = 0;
    while (i < length && (text[i] == '\r' || text[i] == '\n'))
        ++i;
    static const char kVersion[] = "SIP/2.0 ";
    const size_t versionLength = sizeof kVersion - 1;
    if (length - i < versionLength + 3 || strncasecmp(text + i, kVersion, versionLength) != 0)
        return -1;
    i += versionLength;
    while (i < length && text[i] == ' ')
        ++i;
    int code = 0;
    size_t digits = 0;
    while (i < length && digits < 4 && std::isdigit(static_cast<unsigned char>(text[i]))) {
        code = code * 10 + (text[i] - '0');
        ++digits;
        ++i;
    }
    if (digits != 3 || code < 100 || code > 699)
        return -1;
    if (i < length && text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n')
        return -1;
    return code;
}

int GetReferNotifyResp(SdfCallObject* call) {
    if (!call || !call->uasTransaction)
        return -1;
    SipLog log;
    SipMessage* request = call->uasTransaction->request ? call->uasTransaction->request : call->uasTransaction->message;
    uint32_t count = 0;
    SipError err;
    if (!request || !sip_getMsgBodyCount(request, &count, &err)) {
        log.debug("GetReferNotifyResp failed: unable to extract message body.");
        return -1;
    }
    for (uint32_t index = 0; index < count; ++index) {
        SipMsgBody* body = nullptr;
        if (!sip_getMsgBodyAtIndex(request, &body, index, &err) || !body) {
            log.debug("GetReferNotifyResp failed: unable to message at %d item", static_cast<int>(index));
            return -1;
        }
        const char* buffer = nullptr;
        size_t length = 0;
        int code = -1;
        if (body->dType == SipUnknownBody && sip_getBufferFromMsgBody(body, &buffer, &length, &err))
            code = ParseSipfragStatus(buffer, length);
        sip_freeSipMsgBody(body);
        if (code > 0) {
            log.debug("GetReferNotifyResp: Responce code %d", code);
            return code;
        }
    }
    return -1;
}
