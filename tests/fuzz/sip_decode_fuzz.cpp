// SIP datagrams: any bytes are decoded; a decoded message is read through its
// accessors and encoded, and what was encoded decodes again. Nothing may crash, and
// every handle taken is given back.
#include "sipstack/sip_message.h"
#include "sipstack/sip_sdp.h"

#include <cstdint>
#include <cstdlib>

namespace {

void read_headers(SipMessage* msg)
{
    SipError err = 0;
    for (SipHeaderType t = 0; t < SipHdrTypeCount; ++t) {
        SipHeader* h = nullptr;
        if (!sip_getHeaderAtIndex(msg, t, 0, &h, &err))
            continue;
        char* text = nullptr;
        if (sip_getHeaderAsString(h, &text, &err))
            std::free(text);
        const char* s = nullptr;
        SipAddrSpec* spec = nullptr;
        if (sip_getAddrSpecFromHeader(h, &spec, &err)) {
            SipUrl* url = nullptr;
            if (sip_getUrlFromAddrSpec(spec, &url, &err)) {
                uint16_t port = 0;
                sip_getHostFromUrl(url, &s, &err);
                sip_getPortFromUrl(url, &port, &err);
                sip_getHeaderFromUrl(url, &s, &err);
                sip_freeSipUrl(url);
            }
            sip_freeSipAddrSpec(spec);
        }
        sip_getDispNameFromHeader(h, &s, &err);
        sip_getSentByFromViaHdr(h, &s, &err);
        sip_getEventTypeFromEventHdr(h, &s, &err);
        sip_getProductAtIndexFromServerHdr(h, 0, &s, &err);
        uint32_t n = 0;
        sip_getSecondsFromHeader(h, &n, &err);
        sip_getSeqNumFromCseqHdr(h, &n, &err);
        sip_freeSipHeader(h);
    }
}

void read_bodies(SipMessage* msg)
{
    SipError err = 0;
    uint32_t n = 0;
    sip_getMsgBodyCount(msg, &n, &err);
    for (uint32_t i = 0; i < n; ++i) {
        SipMsgBody* body = nullptr;
        if (!sip_getMsgBodyAtIndex(msg, &body, i, &err))
            continue;
        SdpMessage* sdp = nullptr;
        if (sip_getSdpFromMsgBody(body, &sdp, &err)) {
            SdpMedia* m = nullptr;
            if (sdp_getMediaAtIndex(sdp, &m, 0, &err)) {
                sdp_setPortInMedia(m, 4000, &err);
                sip_freeSdpMedia(m);
            }
            sip_freeSdpMessage(sdp);
        }
        SipMessageSummary* ms = nullptr;
        if (sip_getMessageSummaryFromMsgBody(body, &ms, &err))
            sip_freeMessageSummary(ms);
        sip_freeSipMsgBody(body);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int64_t live = sdf_fn_uaLiveHandles(SDF_HANDLE_KINDS);
    SipMessage* msg = nullptr;
    SipError err = 0;
    uint32_t r = sip_decodeMessage(reinterpret_cast<const char*>(data), size, &msg, nullptr, &err);
    if (msg) {
        read_headers(msg);
        read_bodies(msg);
        char* text = nullptr;
        size_t len = 0;
        if (sip_encodeMessageToString(msg, &text, &len, &err)) {
            SipMessage* again = nullptr;
            uint32_t r2 = sip_decodeMessage(text, len, &again, nullptr, &err);
            // What decoded cleanly and was printed must decode again.
            if (r == SIP_DECODE_OK && r2 != SIP_DECODE_OK)
                __builtin_trap();
            sip_freeSipMessage(again);
            std::free(text);
        }
        sip_freeSipMessage(msg);
    }
    if (sdf_fn_uaLiveHandles(SDF_HANDLE_KINDS) != live)
        __builtin_trap();
    return 0;
}
