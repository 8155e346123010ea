#include "rtp/diffie_hellman.h"

#include "core/process_utils.h"
#include "core/qd_log.h"
#include "esl/esl_singleton.h"

#include <sys/time.h>

#include <algorithm>
#include <vector>

const DHGroup kModpGroup = {
    "MODP",
    1536,
    22,
    "FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1 29024E08 8A67CC74 020BBEA6 3B139B22 514A0879 "
    "8E3404DD "
    "EF9519B3 CD3A431B 302B0A6D F25F1437 4FE1356D 6D51C245 E485B576 625E7EC6 F44C42E9 A637ED6B 0BFF5CB6 "
    "F406B7ED "
    "EE386BFB 5A899FA5 AE9F2411 7C4B1FE6 49286651 ECE45B3D C2007CB8 A163BF05 98DA4836 1C55D39A 69163FA8 "
    "FD24CF5F "
    "83655D23 DCA3AD96 1C62F356 208552BB 9ED52907 7096966D 670C354E 4ABC9804 F1746C08 CA237327 FFFFFFFF "
    "FFFFFFFF",
};

std::string BigInteger::hex() const {
    std::vector<char> text(mpz_sizeinbase(value_, 16) + 2);
    mpz_get_str(text.data(), 16, value_);
    std::string out(text.data());
    for (char &c : out)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool BigInteger::to_octets(unsigned char *out, size_t size) const {
    size_t needed = (mpz_sizeinbase(value_, 2) + 7) / 8;
    std::fill(out, out + size, 0);
    if (mpz_sgn(value_) == 0)
        return true;
    if (needed > size)
        return false;
    size_t count = 0;
    mpz_export(out + (size - needed), &count, 1, 1, 1, 0, value_);
    return true;
}

void BigInteger::from_octets(const unsigned char *data, size_t size) {
    mpz_import(value_, size, 1, 1, 1, 0, data);
}

DiffieHellman::DiffieHellman(const DHGroup &group, uint32_t seed) {
    gmp_randinit_lc_2exp_size(random_, 128);
    // The prime's text carries blanks between its digit groups.
    std::string digits;
    for (const char *c = group.prime; *c; ++c)
        if (*c != ' ')
            digits += *c;
    mpz_set_str(p_.get(), digits.c_str(), 16);
    mpz_set_ui(g_.get(), group.generator);
    seeded_ = seed != 0;
    gmp_randseed_ui(random_, seed);
}

DiffieHellman::~DiffieHellman() {
    gmp_randclear(random_);
}

DiffieHellman &DiffieHellman::operator=(const DiffieHellman &other) {
    p_ = other.p_;
    g_ = other.g_;
    return *this;
}

bool DiffieHellman::draw_private_exponent(BigInteger &private_exponent) {
    // Reduced into [2, p - 2]: x = 2 + r mod (p - 3).
    BigInteger span, drawn;
    mpz_sub_ui(span.get(), p_.get(), 3);
    if (seeded_) {
        mpz_urandomm(drawn.get(), random_, span.get());
    } else {
        unsigned char octets[kDhExponentSourceOctets];
        if (!read_urandom(octets, sizeof octets)) {
            mpz_set_ui(private_exponent.get(), 0);
            return false;
        }
        drawn.from_octets(octets, sizeof octets);
        std::fill(octets, octets + sizeof octets, 0);
        mpz_mod(drawn.get(), drawn.get(), span.get());
    }
    mpz_add_ui(private_exponent.get(), drawn.get(), 2);
    mpz_set_ui(drawn.get(), 0);
    return true;
}

bool DiffieHellman::generate_key(BigInteger &private_exponent, BigInteger &public_value) {
    if (!draw_private_exponent(private_exponent)) {
        mpz_set_ui(public_value.get(), 0);
        return false;
    }
    mpz_powm(public_value.get(), g_.get(), private_exponent.get(), p_.get());
    return true;
}

bool DiffieHellman::valid_peer_value(const BigInteger &value) const {
    BigInteger highest;
    mpz_sub_ui(highest.get(), p_.get(), 2);
    return mpz_cmp_ui(value.get(), 2) >= 0 && mpz_cmp(value.get(), highest.get()) <= 0;
}

bool DiffieHellman::compute_key(const BigInteger &peer_public_value, const BigInteger &private_exponent,
                                BigInteger &shared_secret) {
    if (!valid_peer_value(peer_public_value)) {
        mpz_set_ui(shared_secret.get(), 0);
        return false;
    }
    mpz_powm(shared_secret.get(), peer_public_value.get(), private_exponent.get(), p_.get());
    return true;
}

void ntp_timestamp(uint32_t seconds, uint32_t microseconds, uint32_t timestamp[2]) {
    // Seconds from 1900 to 1970; the fraction approximates us * 2^32 / 10^6.
    timestamp[0] = seconds + 2208988800u;
    timestamp[1] = microseconds * 4294u + ((microseconds * 1981u) >> 11);
}

bool dh_self_test() {
    QD::GlobalLog *log = ESL_Singleton<QD::GlobalLog>::instance();
    log->info("DH SelfTest: start");
    timeval start{};
    gettimeofday(&start, nullptr);
    bool passed = false;
    const int kRounds = 5;
    for (int i = 0; i < kRounds; ++i) {
        DiffieHellman dh(kModpGroup, 0);
        BigInteger bob_secret, bob_public, alice_secret, alice_public, alice_key, bob_key;
        log->debug("generate Bob secret & public");
        bool made = dh.generate_key(bob_secret, bob_public);
        log->debug("generate Alice secret & public");
        made = dh.generate_key(alice_secret, alice_public) && made;
        log->debug("compute Alice key");
        made = dh.compute_key(bob_public, alice_secret, alice_key) && made;
        log->debug("compute Bob key");
        made = dh.compute_key(alice_public, bob_secret, bob_key) && made;
        passed = made && alice_key == bob_key;
        if (!passed) {
            log->error("DH test#%d: not passed", i);
            break;
        }
        log->info("DH test#%d: passed OK", i);
    }
    timeval end{};
    gettimeofday(&end, nullptr);
    long elapsed = (end.tv_sec - start.tv_sec) * 1000000L + (end.tv_usec - start.tv_usec);
    log->info("DH SelfTest: done time=%d usecs per key", static_cast<int>(elapsed / kRounds));
    return passed;
}
