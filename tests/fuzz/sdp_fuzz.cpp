// SDP texts: any bytes are parsed; a parsed description is read part by part,
// printed, and what was printed parses again. Nothing may crash, and every handle
// taken is given back.
#include "sipstack/sip_sdp.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int64_t live = sdf_fn_uaLiveHandles(SDF_HANDLE_KINDS);
    SdpMessage* sdp = nullptr;
    SipError err = 0;
    if (sdp_decodeMessage(reinterpret_cast<const char*>(data), size, &sdp, &err)) {
        char* origin = nullptr;
        if (sdp_getOriginAsString(sdp, &origin, &err))
            std::free(origin);
        uint32_t media = 0;
        sdp_getMediaCount(sdp, &media, &err);
        for (uint32_t i = 0; i < media; ++i) {
            SdpMedia* m = nullptr;
            if (!sdp_getMediaAtIndex(sdp, &m, i, &err))
                __builtin_trap();
            const char* s = nullptr;
            uint16_t port = 0;
            sdp_getFormatFromMedia(m, &s, &err);
            sdp_getPortFromMedia(m, &port, &err);
            if (!sdp_getProtoFromMedia(m, &s, &err))
                __builtin_trap();  // a media line without protocol never parses
            uint32_t n = 0;
            sdp_getConnectionCountFromMedia(m, &n, &err);
            for (uint32_t k = 0; k < n; ++k) {
                SdpConnection* c = nullptr;
                if (sdp_getConnectionAtIndexFromMedia(m, &c, k, &err)) {
                    sdp_getAddrFromConnection(c, &s, &err);
                    sip_freeSdpConnection(c);
                }
            }
            sdp_getAttrCountFromMedia(m, &n, &err);
            for (uint32_t k = n; k-- > 0;) {
                SdpAttr* a = nullptr;
                if (sdp_getAttrAtIndexFromMedia(m, &a, k, &err)) {
                    sdp_getNameFromAttr(a, &s, &err);
                    sdp_getValueFromAttr(a, &s, &err);
                    sip_freeSdpAttr(a);
                }
                if (k % 2)
                    sdp_deleteAttrAtIndexInMedia(m, k, &err);
            }
            sip_freeSdpMedia(m);
        }
        char* text = nullptr;
        size_t len = 0;
        if (sdp_encodeMessage(sdp, &text, &len, &err)) {
            SdpMessage* again = nullptr;
            if (!sdp_decodeMessage(text, len, &again, &err))
                __builtin_trap();
            sip_freeSdpMessage(again);
            std::free(text);
        }
        sip_freeSdpMessage(sdp);
    }
    if (sdf_fn_uaLiveHandles(SDF_HANDLE_KINDS) != live)
        __builtin_trap();
    return 0;
}
