// TMMHv2, the truncated multi-modular hash (version two) that authenticates the
// phone's SRTP and SRTCP packets, with a 4-octet tag (two 16-bit words).
//
// The message is read as 16-bit big-endian words (an odd message gets one zero
// octet; n is its length in octets before that). The 94-octet key gives 47 words:
// words 0 and 1 are L0 and L1, subkey k (k = 0..4) is words 2 + 9k to 10 + 9k.
// V(S, X) = sum of S[i] * X[i] for i = 0..7 modulo 2^32 (missing words 0), and
// U(S, X) = (V mod 65537) mod 65536. Tag word t: S_k is subkey k without its first
// t words; starting with X = the message words and k = 0, while X has more than 8
// words X becomes U(S_k, B) for each 8-word block B of X (the last padded with
// zero words) and k grows by 1; the word is ((L_t * n + V(S_k, X)) mod 2^32 mod
// 65537) mod 65536. The tag sent is each word plus the matching word of the
// keystream prefix, modulo 65536.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QD {

constexpr int kTmmh2KeyLength = 94;
constexpr int kTmmh2TagLength = 4;
constexpr int kTmmh2PrefixLength = 4;
// The SRTP library's authentication id it is registered under.
constexpr int kTmmh2AuthId = 1;

// The two hash words of message (length octets), big-endian into tag[0..3].
// False when the message is too long for the five subkeys (over 8^5 words).
bool tmmh2_hash(const uint8_t key[kTmmh2KeyLength], const uint8_t* message, size_t length, uint8_t tag[4]);

// Registers TMMHv2 with the SRTP library once per process (after the library's
// own start); the library's status code, 0 when it is in place.
int tmmh2_register();

} // namespace QD

struct srtp_auth_type_t;

namespace QD {
// The registered authentication type (for key sets made outside a library session).
const srtp_auth_type_t* tmmh2_auth_type();
} // namespace QD
