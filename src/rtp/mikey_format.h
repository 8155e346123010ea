// The two MIKEY messages of the Diffie-Hellman exchange as the phones write them
// (Base64 text in the SDP), built from their fields:
//   request  (295 octets with a 13-character identity): header, T, RAND, ID, SP, DH
//   response (450 octets with two 13-character identities): header, T, ID (own),
//            ID (the requester's), DH (own value), DH (the requester's value)
// The layout departs from RFC 3830 where the far phone expects it: the header
// carries the two octets 00 01 before SSRC and ROC, and an identity's length is
// one octet. Numbers are RFC 3830's (section 6).
#pragma once

#include "core/qd_string.h"
#include "rtp/diffie_hellman.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace mikey {

constexpr uint8_t kVersion = 1;
// Data types.
constexpr uint8_t kDataDhInit = 4;
constexpr uint8_t kDataDhResp = 5;
constexpr uint8_t kDataError = 6;
// Payload types (the "next payload" values).
constexpr uint8_t kPayloadLast = 0;
constexpr uint8_t kPayloadDh = 3;
constexpr uint8_t kPayloadT = 5;
constexpr uint8_t kPayloadId = 6;
constexpr uint8_t kPayloadSp = 10;
constexpr uint8_t kPayloadRand = 11;
// Timestamp type NTP-UTC, security protocol SRTP, DH group OAKLEY 5.
constexpr uint8_t kTsNtpUtc = 0;
constexpr uint8_t kProtSrtp = 0;
constexpr uint8_t kDhGroupOakley5 = 0;
// SRTP policy parameter types.
constexpr uint8_t kSpEncryptionAlgorithm = 0;
constexpr uint8_t kSpEncryptionKeyLength = 1;
constexpr uint8_t kSpAuthAlgorithm = 2;
constexpr uint8_t kSpAuthKeyLength = 3;
constexpr uint8_t kSpSaltKeyLength = 4;
constexpr uint8_t kSpPrf = 5;
constexpr uint8_t kSpKeyDerivationRate = 6;
constexpr uint8_t kSpSrtpEncryption = 7;
constexpr uint8_t kSpSrtcpEncryption = 8;
constexpr uint8_t kSpFecOrder = 9;
constexpr uint8_t kSpSrtpAuthentication = 10;
constexpr uint8_t kSpAuthTagLength = 11;
constexpr uint8_t kSpSrtpPrefixLength = 12;

// The policy every request carries, (type, value): AES counter mode, 16-octet keys,
// a 94-octet authentication key, a 14-octet salt, encryption and authentication on,
// a 4-octet tag and keystream prefix.
constexpr uint8_t kPolicy[][2] = {{kSpEncryptionAlgorithm, 1}, {kSpEncryptionKeyLength, 16},
                                  {kSpAuthAlgorithm, 1},       {kSpAuthKeyLength, 94},
                                  {kSpSaltKeyLength, 14},      {kSpPrf, 0},
                                  {kSpSrtpEncryption, 1},      {kSpSrtcpEncryption, 1},
                                  {kSpSrtpAuthentication, 1},  {kSpAuthTagLength, 4},
                                  {kSpSrtpPrefixLength, 4}};
constexpr uint16_t kPolicyLength = sizeof kPolicy / sizeof kPolicy[0] * 3;

struct RequestFields {
    uint32_t csb_id = 0;
    uint32_t ssrc = 0;
    uint32_t roc = 0;
    uint32_t timestamp[2] = {0, 0}; // NTP
    const unsigned char* rand = nullptr;
    unsigned rand_length = 0; // at most 255
    std::string identity;     // at most 255 octets
    const BigInteger* dh_value = nullptr;
};

struct ResponseFields {
    uint32_t csb_id = 0;
    uint32_t ssrc = 0;
    uint32_t roc = 0;
    uint32_t timestamp[2] = {0, 0}; // the request's, echoed
    std::string identity;           // the responder's
    std::string peer_identity;      // the requester's
    const BigInteger* own_value = nullptr;
    const BigInteger* peer_value = nullptr;
};

// The message's octets into out; their count, 0 when it does not fit.
size_t write_request(const RequestFields& fields, unsigned char* out, size_t capacity);
size_t write_response(const ResponseFields& fields, unsigned char* out, size_t capacity);
// One line of Base64 (no line breaks, no trailing blanks); false when it fails.
bool encode_base64(const unsigned char* message, size_t size, QD::String& out_text);

} // namespace mikey
