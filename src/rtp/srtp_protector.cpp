#include "rtp/srtp_protector.h"

#include "core/qd_exception.h"

#include <atomic>

namespace QD {

// The phone's own factory (the SRTP contexts').
ProtectorFactory* DefaultProtectorFactory();

namespace {

std::atomic<ProtectorFactory*>& current_factory() {
    static std::atomic<ProtectorFactory*> factory{DefaultProtectorFactory()};
    return factory;
}

ProtectorFactory& factory_or_throw() {
    ProtectorFactory* factory = current_factory().load();
    if (!factory)
        throw SRTP_Exception("no SRTP protector available");
    return *factory;
}

} // namespace

ProtectorFactory* SetProtectorFactory(ProtectorFactory* factory) { return current_factory().exchange(factory); }

ProtectorFactory* GetProtectorFactory() { return current_factory().load(); }

std::unique_ptr<SrtpProtector> MakeSrtpEncryptor(const uint8_t* key, const uint8_t* salt, unsigned services) {
    return factory_or_throw().MakeSrtpEncryptor(key, salt, services);
}

std::unique_ptr<SrtpUnprotector> MakeSrtpDecryptor(const uint8_t* key, const uint8_t* salt, uint32_t expected_ssrc,
                                                   unsigned services) {
    return factory_or_throw().MakeSrtpDecryptor(key, salt, expected_ssrc, services);
}

std::unique_ptr<SrtcpProtector> MakeSrtcpEncryptor(const uint8_t* key, const uint8_t* salt, unsigned services) {
    return factory_or_throw().MakeSrtcpEncryptor(key, salt, services);
}

std::unique_ptr<SrtcpUnprotector> MakeSrtcpDecryptor(const uint8_t* key, const uint8_t* salt, unsigned services) {
    return factory_or_throw().MakeSrtcpDecryptor(key, salt, services);
}

StreamProtectors MakeStreamProtectors(const uint8_t* key, const uint8_t* salt, uint32_t peer_ssrc) {
    constexpr unsigned services = kSrtpConfidentiality | kSrtpAuthentication;
    StreamProtectors p;
    p.rtp_out = MakeSrtpEncryptor(key, salt, services);
    p.rtp_in = MakeSrtpDecryptor(key, salt, peer_ssrc, services);
    p.rtcp_out = MakeSrtcpEncryptor(key, salt, services);
    p.rtcp_in = MakeSrtcpDecryptor(key, salt, services);
    if (!p.rtp_out || !p.rtp_in || !p.rtcp_out || !p.rtcp_in)
        throw SRTP_Exception("no SRTP protector available");
    return p;
}

} // namespace QD
