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

// Octets of "/dev/urandom" behind one private exponent of a seed-0 object.
constexpr size_t kDhExponentSourceOctets = 200;

class DiffieHellman {
public:
    // Seed 0 (every association): each private exponent is drawn from
    // kDhExponentSourceOctets octets of "/dev/urandom". Any other seed feeds GMP's
    // seeded generator, for reproducible tests only: its 2^32 seeds could be tried
    // by anyone who sees a public value.
    explicit DiffieHellman(const DHGroup &group = kModpGroup, uint32_t seed = 0);
    ~DiffieHellman();
    DiffieHellman(const DiffieHellman &) = delete;
    // Copies the prime and the generator, not the random state.
    DiffieHellman &operator=(const DiffieHellman &other);

    // A private exponent in [2, p - 2] and the public value g^x mod p; false (and
    // no key pair) when the random source cannot be read.
    bool generate_key(BigInteger &private_exponent, BigInteger &public_value);
    // Only the private exponent.
    bool draw_private_exponent(BigInteger &private_exponent);
    // The shared secret peer^x mod p; false (and the secret 0) for a peer value
    // outside [2, p - 2]: 0, 1 and p - 1 would force a known secret, and values
    // of p and above are no group elements.
    bool compute_key(const BigInteger &peer_public_value, const BigInteger &private_exponent,
                     BigInteger &shared_secret);
    // Whether a peer's public value lies in [2, p - 2].
    bool valid_peer_value(const BigInteger &value) const;

    const BigInteger &prime() const { return p_; }
    const BigInteger &generator() const { return g_; }

private:
    BigInteger p_;
    BigInteger g_;
    gmp_randstate_t random_;
    bool seeded_; // a non-zero seed was given: the GMP generator draws
};

// The 64-bit NTP timestamp (seconds since 1900, binary fraction) of a time of day.
void ntp_timestamp(uint32_t seconds, uint32_t microseconds, uint32_t timestamp[2]);

// Five exchanges between two fresh key pairs; true when the last one agreed.
bool dh_self_test();
