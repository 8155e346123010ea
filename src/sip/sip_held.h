// Scoped holders of toolkit handles for the SIP layer's helpers: each releases its
// handle once with the toolkit's matching free call when it goes out of scope.
//   SipHeld<SipHeader, sip_freeSipHeader> via;
//   sip_getHeaderAtIndex(msg, SipHdrTypeVia, 0, via.out(), &err);
#pragma once

#include "platform/sipstack/sdf_init_data.h"
#include "platform/sipstack/sip_message.h"
#include "platform/sipstack/sip_sdp.h"

#include <utility>

template <class T, void (*Release)(T*)>
class SipHeld {
public:
    SipHeld() = default;
    explicit SipHeld(T* handle) : handle_(handle) {}
    ~SipHeld() { reset(); }
    SipHeld(const SipHeld&) = delete;
    SipHeld& operator=(const SipHeld&) = delete;

    T* get() const { return handle_; }
    T* operator->() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

    // Releases what is held and gives the slot for a getter to fill.
    T** out() {
        reset();
        return &handle_;
    }
    // Releases what is held now.
    void reset(T* handle = nullptr) {
        if (handle_)
            Release(handle_);
        handle_ = handle;
    }
    // Gives the handle up without releasing it.
    T* release() { return std::exchange(handle_, nullptr); }

private:
    T* handle_ = nullptr;
};

// The holders the SIP layer uses.
using HeaderHeld = SipHeld<SipHeader, sip_freeSipHeader>;
using AddrSpecHeld = SipHeld<SipAddrSpec, sip_freeSipAddrSpec>;
using UrlHeld = SipHeld<SipUrl, sip_freeSipUrl>;
using ParamHeld = SipHeld<SipParam, sip_freeSipParam>;
using InitDataHeld = SipHeld<SdfInitData, sdf_ivk_uaFreeInitData>;
using TransportHeld = SipHeld<SdfTransportInfo, sdf_ivk_uaFreeTransportInfo>;
using NameInfoHeld = SipHeld<SdfNameInfo, sdf_ivk_uaFreeNameInfo>;
using SdpHeld = SipHeld<SdpMessage, sip_freeSdpMessage>;
using MediaHeld = SipHeld<SdpMedia, sip_freeSdpMedia>;
using ConnectionHeld = SipHeld<SdpConnection, sip_freeSdpConnection>;
using AttrHeld = SipHeld<SdpAttr, sip_freeSdpAttr>;
using OriginHeld = SipHeld<SdpOrigin, sip_freeSdpOrigin>;
