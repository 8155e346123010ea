#include "sip/sdp_mikey.h"

#include "sip/sip_held.h"
#include "sip/sip_log.h"

#include <cstring>

namespace {

const char* const kWriter = "SetMikeyMsgInSdpMessage";

// A new attribute "name:value" at the front of the media line's attributes.
bool insert_first(SdpMedia* media, const char* name, const char* value) {
    AttrHeld attr;
    if (!sip_initSdpAttr(attr.out(), nullptr)) {
        SipLog().error("sip_initSdpAttr failed");
        return false;
    }
    return sdp_setNameInAttr(attr.get(), name, nullptr) && sdp_setValueInAttr(attr.get(), value, nullptr) &&
           sdp_insertAttrAtIndexInMedia(media, attr.get(), 0, nullptr);
}

} // namespace

bool SetMikeyMsgInMsgBody(SipMsgBody* body, const char* mikey, int mediaIndex) {
    SdpHeld sdp;
    if (!body || !sip_getSdpFromMsgBody(body, sdp.out(), nullptr)) {
        SipLog().error("Failure setting media port. Unable to retrieve SDP message.");
        return false;
    }
    return SetMikeyMsgInSdpMessage(sdp.get(), mikey, mediaIndex);
}

bool SetMikeyMsgInSdpMessage(SdpMessage* sdp, const char* mikey, int mediaIndex) {
    SipLog log;
    MediaHeld media;
    if (!sdp || mediaIndex < 0 ||
        !sdp_getMediaAtIndex(sdp, media.out(), static_cast<uint32_t>(mediaIndex), nullptr)) {
        log.error("Failure setting media port. Unable to retrieve media.");
        return false;
    }
    uint32_t count = 0;
    if (!sdp_getAttrCountFromMedia(media.get(), &count, nullptr)) {
        log.error("%s: Unable to retrieve attributes count.", kWriter);
        return false;
    }
    // Backwards, so that deleting keeps the indices of the attributes still to visit.
    for (uint32_t i = count; i-- > 0;) {
        AttrHeld attr;
        const char* name = nullptr;
        if (!sdp_getAttrAtIndexFromMedia(media.get(), attr.out(), i, nullptr) ||
            !sdp_getNameFromAttr(attr.get(), &name, nullptr)) {
            log.error("%s: Unable to retrieve attribute at index %d.", kWriter, static_cast<int>(i));
            return false;
        }
        bool keyManagement = name && (std::strcmp(name, "keymgmt-prot") == 0 || std::strcmp(name, "keymgmt-data") == 0);
        attr.reset();
        if (keyManagement && !sdp_deleteAttrAtIndexInMedia(media.get(), i, nullptr))
            return false;
    }
    if (!mikey || !*mikey)
        return true;
    return insert_first(media.get(), "keymgmt-prot", "MIKEY") && insert_first(media.get(), "keymgmt-data", mikey);
}
