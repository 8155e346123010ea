// Diffie-Hellman key agreement on one fixed group, for the MIKEY key exchange
// of encrypted calls, on GMP big integers.
#pragma once

#include <gmp.h>

#include <cstdint>
#include <string>

// A GMP integer that lives and dies with its owner.
class BigInteger {
public:
    BigInteger() { mpz_init(value_); }
    BigInteger(const BigInteger &other) { mpz_init_set(value_, other.value_); }
    BigInteger &operator=(const BigInteger &other) {
        mpz_set(value_, other.value_);
        return *this;
    }
    ~BigInteger() { mpz_clear(value_); }

    mpz_ptr get() { return value_; }
    mpz_srcptr get() const { return value_; }

    // Upper-case hexadecimal text ("0" for zero).
    std::string hex() const;
    // Big-endian image of `size` octets, zero-filled on the left; false (and the
    // image zeroed) when the number needs more octets.
    bool to_octets(unsigned char *out, size_t size) const;
    // Sets the number from a big-endian image.
    void from_octets(const unsigned char *data, size_t size);

    bool operator==(const BigInteger &other) const { return mpz_cmp(value_, other.value_) == 0; }
    bool operator!=(const BigInteger &other) const { return !(*this == other); }

private:
    mpz_t value_;
};

// A Diffie-Hellman group: name, size in bits, generator and prime (hexadecimal,
// blanks between digit groups allowed).
struct DHGroup {
    const char *name;
    unsigned size;
    unsigned generator;
    const char *prime;
};

// The one group of the system, "MODP": the 1536-bit MODP prime with generator 22.
extern const DHGroup kModpGroup;

// Octets a public value or shared secret of the group takes on the wire.
constexpr size_t kDhValueOctets = 192;

class DiffieHellman {
public:
    // Seed 0: a seed is drawn from the system's random source.
    explicit DiffieHellman(const DHGroup &group = kModpGroup, uint32_t seed = 0);
    ~DiffieHellman();
    DiffieHellman(const DiffieHellman &) = delete;
    // Copies the prime and the generator, not the random state.
    DiffieHellman &operator=(const DiffieHellman &other);

    // A private exponent uniformly in [0, p - 1] and the public value g^x mod p.
    void generate_key(BigInteger &private_exponent, BigInteger &public_value);
    // The shared secret peer^x mod p; the peer's value is used as received.
    void compute_key(const BigInteger &peer_public_value, const BigInteger &private_exponent,
                     BigInteger &shared_secret);

    const BigInteger &prime() const { return p_; }
    const BigInteger &generator() const { return g_; }

private:
    BigInteger p_;
    BigInteger g_;
    gmp_randstate_t random_;
};

// The 64-bit NTP timestamp (seconds since 1900, binary fraction) of a time of day.
void ntp_timestamp(uint32_t seconds, uint32_t microseconds, uint32_t timestamp[2]);

// Five exchanges between two fresh key pairs; true when the last one agreed.
bool dh_self_test();
