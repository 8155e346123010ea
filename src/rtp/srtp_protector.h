// The packet protectors of an encrypted stream, as the stream sees them: one that
// protects outgoing RTP, one that checks and opens incoming RTP, and the same pair
// for RTCP. They are made through one replaceable factory, so that tests can put a
// protector of their own in. Making one with no factory installed throws
// QD::SRTP_Exception: an encrypted stream is never built with clear media.
//
// Results are the SRTP library's codes: 0 success, 1 SSRC mismatch, 2 bad
// parameter, 3 allocation failure, 7 authentication failure, 8 cipher failure,
// 9 replay refused, 15 key expired. The out pointer names the object's own buffer,
// valid until its next call.
#pragma once

#include <cstdint>
#include <memory>

namespace QD {

// Key material of an encrypted stream.
constexpr unsigned kSrtpMasterKeyLength = 16;
constexpr unsigned kSrtpMasterSaltLength = 14;
// Services bits: 1 confidentiality, 2 authentication.
constexpr unsigned kSrtpConfidentiality = 1;
constexpr unsigned kSrtpAuthentication = 2;

class SrtpProtector {
public:
    virtual ~SrtpProtector() = default;
    virtual int protect(const uint8_t* packet, int length, uint8_t** out_packet, int* out_length) = 0;
};

class SrtpUnprotector {
public:
    virtual ~SrtpUnprotector() = default;
    // With check_ssrc, a packet whose SSRC is not the expected one answers 1.
    virtual int unprotect(const uint8_t* packet, int length, uint8_t** out_packet, int* out_length,
                          bool check_ssrc) = 0;
};

class SrtcpProtector {
public:
    virtual ~SrtcpProtector() = default;
    virtual int srtcp_protect(const uint8_t* packet, int length, uint8_t** out_packet, int* out_length) = 0;
};

class SrtcpUnprotector {
public:
    virtual ~SrtcpUnprotector() = default;
    virtual int srtcp_unprotect(const uint8_t* packet, int length, uint8_t** out_packet, int* out_length) = 0;
};

// Makes the protectors; each call may throw QD::SRTP_Exception.
class ProtectorFactory {
public:
    virtual ~ProtectorFactory() = default;
    virtual std::unique_ptr<SrtpProtector> MakeSrtpEncryptor(const uint8_t* key, const uint8_t* salt,
                                                             unsigned services) = 0;
    virtual std::unique_ptr<SrtpUnprotector> MakeSrtpDecryptor(const uint8_t* key, const uint8_t* salt,
                                                               uint32_t expected_ssrc, unsigned services) = 0;
    virtual std::unique_ptr<SrtcpProtector> MakeSrtcpEncryptor(const uint8_t* key, const uint8_t* salt,
                                                               unsigned services) = 0;
    virtual std::unique_ptr<SrtcpUnprotector> MakeSrtcpDecryptor(const uint8_t* key, const uint8_t* salt,
                                                                 unsigned services) = 0;
};

// Installs the factory (not owned; null: none) and returns the previous one. At
// start the phone's own SRTP factory is installed.
ProtectorFactory* SetProtectorFactory(ProtectorFactory* factory);
ProtectorFactory* GetProtectorFactory();

// Through the installed factory; QD::SRTP_Exception "no SRTP protector available"
// when there is none.
std::unique_ptr<SrtpProtector> MakeSrtpEncryptor(const uint8_t* key, const uint8_t* salt, unsigned services);
std::unique_ptr<SrtpUnprotector> MakeSrtpDecryptor(const uint8_t* key, const uint8_t* salt, uint32_t expected_ssrc,
                                                   unsigned services);
std::unique_ptr<SrtcpProtector> MakeSrtcpEncryptor(const uint8_t* key, const uint8_t* salt, unsigned services);
std::unique_ptr<SrtcpUnprotector> MakeSrtcpDecryptor(const uint8_t* key, const uint8_t* salt, unsigned services);

// The four protectors of one encrypted stream, made from its master key and salt
// (services 3; the RTP decryptor expects the peer's SSRC).
struct StreamProtectors {
    std::unique_ptr<SrtpProtector> rtp_out;
    std::unique_ptr<SrtpUnprotector> rtp_in;
    std::unique_ptr<SrtcpProtector> rtcp_out;
    std::unique_ptr<SrtcpUnprotector> rtcp_in;
};
StreamProtectors MakeStreamProtectors(const uint8_t* key, const uint8_t* salt, uint32_t peer_ssrc);

} // namespace QD
