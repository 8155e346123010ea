// Diffie-Hellman key agreement and the MIKEY exchange of encrypted calls: the
// message layouts, a full request/response exchange between two associations,
// and the refusals of damaged or out-of-turn messages.
// test-labels: unit
#include "rtp/diffie_hellman.h"
#include "rtp/mikey_format.h"
#include "rtp/mikey_sa.h"

#include "core/base64.h"
#include "esl/esl_debug_manager.h"
#include "support/child.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

const char kNaiA[] = "alice@1.2.3.4"; // 13 characters
const char kNaiB[] = "bobby@5.6.7.8"; // 13 characters

std::vector<unsigned char> decode(const QD::String &text) {
    std::vector<unsigned char> out(text.length() + 1);
    int n = base64_decode(text.c_str(), out.data(), out.size());
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string encode(const std::vector<unsigned char> &message) {
    std::vector<char> text(message.size() * 2 + 8);
    EXPECT_EQ(0, base64_encode(message.data(), message.size(), text.data(), text.size(), 16000));
    std::string out(text.data());
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

class MikeyTest : public qdtest::TracedSimRootTest {};

TEST_F(MikeyTest, TwoPartiesAgreeOnValuesBelowThePrimeWithGenerator22) {
    DiffieHellman a(kModpGroup, 1), b(kModpGroup, 2);
    EXPECT_EQ(0, mpz_cmp_ui(a.generator().get(), 22));
    EXPECT_EQ(1536u, mpz_sizeinbase(a.prime().get(), 2));
    BigInteger xa, ya, xb, yb, ka, kb;
    ASSERT_TRUE(a.generate_key(xa, ya));
    ASSERT_TRUE(b.generate_key(xb, yb));
    EXPECT_LT(mpz_cmp(ya.get(), a.prime().get()), 0);
    EXPECT_LT(mpz_cmp(yb.get(), a.prime().get()), 0);
    ASSERT_TRUE(a.compute_key(yb, xa, ka));
    ASSERT_TRUE(b.compute_key(ya, xb, kb));
    EXPECT_TRUE(ka == kb);

    // A peer value of 1 would force the secret 1: it is refused, never used.
    BigInteger one, secret;
    mpz_set_ui(one.get(), 1);
    EXPECT_FALSE(a.compute_key(one, xa, secret));
    EXPECT_EQ(0, mpz_cmp_ui(secret.get(), 0));
    EXPECT_TRUE(dh_self_test());
}

TEST_F(MikeyTest, SmallValuesFillAllOctetsFromTheLeft) {
    BigInteger v;
    mpz_set_str(v.get(), "1234", 16);
    unsigned char octets[kDhValueOctets];
    ASSERT_TRUE(v.to_octets(octets, sizeof octets));
    for (size_t i = 0; i + 2 < sizeof octets; ++i)
        ASSERT_EQ(0, octets[i]) << i;
    EXPECT_EQ(0x12, octets[190]);
    EXPECT_EQ(0x34, octets[191]);
    BigInteger back;
    back.from_octets(octets, sizeof octets);
    EXPECT_TRUE(back == v);
}

TEST_F(MikeyTest, NtpTimestamps) {
    struct Case {
        uint32_t seconds, micros, word0, word1;
    } cases[] = {
        {0, 0, 2208988800u, 0},
        {0, 500000, 2208988800u, 2147483642u},
        {1000, 999999, 2208989800u, 4294962990u},
    };
    for (const Case &c : cases) {
        uint32_t ts[2];
        ntp_timestamp(c.seconds, c.micros, ts);
        EXPECT_EQ(c.word0, ts[0]) << c.micros;
        EXPECT_EQ(c.word1, ts[1]) << c.micros;
    }
}

TEST_F(MikeyTest, RequestAndResponseKeyBothSidesAlike) {
    MIKEY_SA a, b;
    a.set_local_nai(kNaiA);
    b.set_local_nai(kNaiB);
    EXPECT_TRUE(a.is_idle());
    EXPECT_EQ(nullptr, a.get_tek());
    EXPECT_EQ(nullptr, a.get_salt());

    QD::String request, response;
    ASSERT_EQ(0, a.create_request(0x11111111, 7, request));
    EXPECT_EQ(396u, request.length());
    EXPECT_EQ(nullptr, std::strchr(request.c_str(), '\n'));
    EXPECT_EQ(MIKEY_SA::STATE_REQUEST_SENT, a.state());
    std::vector<unsigned char> req = decode(request);
    ASSERT_EQ(295u, req.size());

    ASSERT_EQ(0, b.process_message(request.c_str()));
    EXPECT_TRUE(b.is_complete());
    EXPECT_EQ(0x11111111u, b.get_peer_ssrc());
    EXPECT_EQ(7u, b.get_peer_roc());
    EXPECT_EQ(kNaiA, b.get_peer_nai());

    ASSERT_EQ(0, b.create_response(0x22222222, 9, response));
    std::vector<unsigned char> resp = decode(response);
    ASSERT_EQ(450u, resp.size());
    // Payload 3 is the responder's identity, payload 4 the initiator's.
    EXPECT_EQ(std::string(kNaiB), std::string(resp.begin() + 31, resp.begin() + 44));
    EXPECT_EQ(std::string(kNaiA), std::string(resp.begin() + 47, resp.begin() + 60));

    ASSERT_EQ(0, a.process_message(response.c_str()));
    EXPECT_TRUE(a.is_complete());
    EXPECT_EQ(0x22222222u, a.get_peer_ssrc());
    EXPECT_EQ(9u, a.get_peer_roc());
    ASSERT_EQ(16u, a.get_tek_length());
    ASSERT_EQ(14u, a.get_salt_length());
    ASSERT_EQ(16u, b.get_tek_length());
    EXPECT_EQ(0, std::memcmp(a.get_tek(), b.get_tek(), 16));
    EXPECT_EQ(0, std::memcmp(a.get_salt(), b.get_salt(), 14));

    a.reset();
    EXPECT_TRUE(a.is_idle());
    EXPECT_EQ(nullptr, a.get_tek());
    EXPECT_EQ(nullptr, a.get_salt());
    EXPECT_TRUE(mikey_self_test());
}

TEST_F(MikeyTest, EveryRequestCarriesTheSamePolicyAndAFreshCsbId) {
    MIKEY_SA a;
    a.set_local_nai(kNaiA);
    QD::String first, second;
    ASSERT_EQ(0, a.create_request(1, 1, first));
    ASSERT_EQ(0, a.create_request(1, 1, second));
    std::vector<unsigned char> one = decode(first), two = decode(second);
    const size_t sp = 46 + 3 + 13;
    EXPECT_EQ(std::vector<unsigned char>(one.begin() + sp, one.begin() + sp + 38),
              std::vector<unsigned char>(two.begin() + sp, two.begin() + sp + 38));
    const unsigned char policy_head[] = {3, 1, 0, 0, 33, 0, 1, 1, 1, 1, 16};
    EXPECT_EQ(0, std::memcmp(policy_head, one.data() + sp, sizeof policy_head));
    EXPECT_NE(0, std::memcmp(one.data() + 4, two.data() + 4, 4)) << "the CSB ID is drawn anew";
}

// A response of B to A's request, damaged by `change`, is refused by A with `text`.
TEST_F(MikeyTest, DamagedOrOutOfTurnMessagesAreRefused) {
    struct Case {
        const char *name;
        std::function<void(std::vector<unsigned char> &)> change;
        const char *text;
    } cases[] = {
        {"other CSB ID", [](std::vector<unsigned char> &m) { m[7] ^= 1; },
         "process_request: invalid CSB ID: "},
        {"other seconds", [](std::vector<unsigned char> &m) { m[23] ^= 1; },
         "process_request: invalid timestamp"},
        {"other fraction", [](std::vector<unsigned char> &m) { m[27] ^= 1; },
         "process_request: invalid timestamp"},
        {"DH group 1", [](std::vector<unsigned char> &m) { m[60 + 1] = 1; },
         "process_request: unsupported dh group: 1"},
        {"version 2", [](std::vector<unsigned char> &m) { m[0] = 2; },
         "Unsupported MIKEY version of message: 2"},
        {"error message", [](std::vector<unsigned char> &m) { m[1] = 6; }, "Received Error response message"},
        {"too short", [](std::vector<unsigned char> &m) { m.resize(2); }, "Invalid message length"},
        {"cut after the header", [](std::vector<unsigned char> &m) { m.resize(18); },
         "unexpected end of message ("},
        {"wrong PRF", [](std::vector<unsigned char> &m) { m[3] = 1; }, "process_request: unsupported PRF: 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MIKEY_SA a, b;
        a.set_local_nai(kNaiA);
        b.set_local_nai(kNaiB);
        QD::String request, response;
        ASSERT_EQ(0, a.create_request(1, 2, request));
        ASSERT_EQ(0, b.process_message(request.c_str()));
        ASSERT_EQ(0, b.create_response(3, 4, response));
        std::vector<unsigned char> message = decode(response);
        c.change(message);
        EXPECT_EQ(-1, a.process_message(encode(message).c_str()));
        EXPECT_EQ(MIKEY_SA::STATE_FAILED, a.state());
        EXPECT_FALSE(a.is_complete());
        EXPECT_TRUE(traced(c.text)) << c.text;
    }
}

TEST_F(MikeyTest, StateAndTypeRulesOfProcessing) {
    MIKEY_SA a, b, c;
    a.set_local_nai(kNaiA);
    b.set_local_nai(kNaiB);
    c.set_local_nai("c@9.9.9.9");
    QD::String request_a, request_b;
    ASSERT_EQ(0, a.create_request(1, 1, request_a));
    ASSERT_EQ(0, b.create_request(2, 2, request_b));

    // Both offered at once: a request while this side's own is outstanding.
    EXPECT_EQ(-1, a.process_message(request_b.c_str()));
    EXPECT_TRUE(traced("Error=-1(Invalid state) ("));

    // A response while no request is outstanding.
    ASSERT_EQ(0, c.process_message(request_b.c_str()));
    QD::String response;
    ASSERT_EQ(0, c.create_response(5, 5, response));
    MIKEY_SA idle;
    idle.set_local_nai(kNaiA);
    EXPECT_EQ(-1, idle.process_message(response.c_str()));

    // A request naming DH group 1 is accepted.
    std::vector<unsigned char> req = decode(request_b);
    req[87 + 13 + 1] = 1;
    MIKEY_SA d;
    d.set_local_nai("d@1.1.1.1");
    EXPECT_EQ(0, d.process_message(encode(req).c_str()));
    EXPECT_TRUE(d.is_complete());

    // An unknown data type is ignored and changes nothing.
    req[1] = 9;
    MIKEY_SA e;
    e.set_local_nai("e@1.1.1.1");
    EXPECT_EQ(0, e.process_message(encode(req).c_str()));
    EXPECT_TRUE(e.is_idle());
    EXPECT_TRUE(traced("Ignore message type 9"));

    EXPECT_EQ(-1, e.process_message(nullptr));
    EXPECT_EQ(-1, e.process_message("not*base64"));
    EXPECT_TRUE(traced("Base64: decoding error"));
    EXPECT_STREQ("Unknown error", MIKEY_SA::error_text(12));
    EXPECT_STREQ("Authetication failure", MIKEY_SA::error_text(1));
}

TEST_F(MikeyTest, GroupAndPeerValueRange) {
    DiffieHellman dh;
    std::string prime = dh.prime().hex();
    EXPECT_EQ(384u, prime.size());
    EXPECT_EQ("FFFFFFFFFFFFFFFFC90FDAA2", prime.substr(0, 24));
    EXPECT_EQ("FFFFFFFFFFFFFFFF", prime.substr(prime.size() - 16));
    EXPECT_STREQ("MODP", kModpGroup.name);
    EXPECT_EQ(1536u, kModpGroup.size);
    EXPECT_EQ(22u, kModpGroup.generator);

    BigInteger x, y, lowest, highest;
    mpz_set_ui(lowest.get(), 2);
    mpz_sub_ui(highest.get(), dh.prime().get(), 2);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(dh.generate_key(x, y));
        EXPECT_GE(mpz_cmp(y.get(), lowest.get()), 0);
        EXPECT_LE(mpz_cmp(y.get(), highest.get()), 0);
    }
    BigInteger secret;
    const struct {
        const char *name;
        long offset; // from p when from_prime, else the value
        bool from_prime;
        bool taken;
    } peers[] = {{"0", 0, false, false},      {"1", 1, false, false},       {"2", 2, false, true},
                 {"p - 2", -2, true, true},   {"p - 1", -1, true, false},   {"p", 0, true, false},
                 {"p + 1", 1, true, false}};
    for (const auto &peer : peers) {
        BigInteger value;
        if (peer.from_prime) {
            mpz_set(value.get(), dh.prime().get());
            if (peer.offset < 0)
                mpz_sub_ui(value.get(), value.get(), static_cast<unsigned long>(-peer.offset));
            else
                mpz_add_ui(value.get(), value.get(), static_cast<unsigned long>(peer.offset));
        } else {
            mpz_set_ui(value.get(), static_cast<unsigned long>(peer.offset));
        }
        EXPECT_EQ(peer.taken, dh.valid_peer_value(value)) << peer.name;
        EXPECT_EQ(peer.taken, dh.compute_key(value, x, secret)) << peer.name;
        if (!peer.taken) {
            EXPECT_EQ(0, mpz_sgn(secret.get())) << peer.name;
        }
    }
}

TEST_F(MikeyTest, ExponentsComeFromTheSystemRandomSourceOverTheWholeRange) {
    std::set<std::string> seen;
    BigInteger floor;
    mpz_ui_pow_ui(floor.get(), 2, 1000);
    for (int i = 0; i < 1000; ++i) {
        DiffieHellman dh;
        BigInteger x;
        ASSERT_TRUE(dh.draw_private_exponent(x));
        EXPECT_GE(mpz_cmp(x.get(), floor.get()), 0) << i;
        seen.insert(x.hex());
    }
    EXPECT_EQ(1000u, seen.size());

    // Seeded objects repeat themselves (tests only).
    DiffieHellman s1(kModpGroup, 99), s2(kModpGroup, 99);
    BigInteger a, b;
    ASSERT_TRUE(s1.draw_private_exponent(a));
    ASSERT_TRUE(s2.draw_private_exponent(b));
    EXPECT_TRUE(a == b);

    // An unreadable random source makes no key pair and no request.
    write_file("/dev/urandom", "");
    DiffieHellman dh;
    BigInteger x, y;
    EXPECT_FALSE(dh.generate_key(x, y));
    MIKEY_SA sa;
    sa.set_local_nai(kNaiA);
    QD::String request;
    EXPECT_EQ(-1, sa.create_request(1, 2, request));
    EXPECT_EQ(MIKEY_SA::STATE_FAILED, sa.state());
    // A source that gives a few octets only is no better.
    write_file("/dev/urandom", std::string(kDhExponentSourceOctets - 1, 'x'));
    EXPECT_FALSE(dh.generate_key(x, y));
}

TEST_F(MikeyTest, SelfTestReportsEveryRound) {
    EXPECT_TRUE(dh_self_test());
    EXPECT_TRUE(traced("DH SelfTest: start"));
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(traced("DH test#" + std::to_string(i) + ": passed OK")) << i;
    EXPECT_TRUE(traced("DH SelfTest: done time="));
    EXPECT_TRUE(traced(" usecs per key"));
}

void append(std::vector<unsigned char> &m, std::initializer_list<int> octets) {
    for (int o : octets)
        m.push_back(static_cast<unsigned char>(o));
}
void append32(std::vector<unsigned char> &m, uint32_t v) {
    append(m, {int(v >> 24), int((v >> 16) & 255), int((v >> 8) & 255), int(v & 255)});
}
void append_value(std::vector<unsigned char> &m, const BigInteger &v) {
    unsigned char octets[kDhValueOctets];
    ASSERT_TRUE(v.to_octets(octets, sizeof octets));
    m.insert(m.end(), octets, octets + sizeof octets);
}

TEST_F(MikeyTest, GoldenMessagesFromFixedFields) {
    DiffieHellman dh(kModpGroup, 7);
    BigInteger x, own, peer_x, peer;
    ASSERT_TRUE(dh.generate_key(x, own));
    ASSERT_TRUE(dh.generate_key(peer_x, peer));
    unsigned char rand[16];
    for (int i = 0; i < 16; ++i)
        rand[i] = static_cast<unsigned char>(0x10 + i);

    mikey::RequestFields request;
    request.csb_id = 0x01020304;
    request.ssrc = 0xA1A2A3A4;
    request.roc = 5;
    request.timestamp[0] = 0xE1000000;
    request.timestamp[1] = 0x80000000;
    request.rand = rand;
    request.rand_length = 16;
    request.identity = kNaiA;
    request.dh_value = &own;
    std::vector<unsigned char> expected;
    append(expected, {0x01, 0x04, 0x05, 0x00});
    append32(expected, 0x01020304);
    append(expected, {0x00, 0x01});
    append32(expected, 0xA1A2A3A4);
    append32(expected, 5);
    append(expected, {0x0B, 0x00});
    append32(expected, 0xE1000000);
    append32(expected, 0x80000000);
    append(expected, {0x06, 0x10});
    expected.insert(expected.end(), rand, rand + 16);
    append(expected, {0x0A, 0x00, 0x0D});
    expected.insert(expected.end(), kNaiA, kNaiA + 13);
    append(expected, {0x03, 0x01, 0x00, 0x00, 0x21, 0x00, 0x01, 0x01, 0x01, 0x01, 0x10, 0x02, 0x01,
                      0x01, 0x03, 0x01, 0x5E, 0x04, 0x01, 0x0E, 0x05, 0x01, 0x00, 0x07, 0x01, 0x01,
                      0x08, 0x01, 0x01, 0x0A, 0x01, 0x01, 0x0B, 0x01, 0x04, 0x0C, 0x01, 0x04});
    append(expected, {0x00, 0x00});
    append_value(expected, own);
    append(expected, {0x00});
    ASSERT_EQ(295u, expected.size());
    unsigned char message[1024];
    size_t size = mikey::write_request(request, message, sizeof message);
    ASSERT_EQ(295u, size);
    EXPECT_EQ(expected, std::vector<unsigned char>(message, message + size));
    QD::String text;
    ASSERT_TRUE(mikey::encode_base64(message, size, text));
    EXPECT_EQ(396u, text.length());
    EXPECT_EQ(nullptr, std::strpbrk(text.c_str(), "\r\n "));
    EXPECT_EQ(expected, decode(text));
    EXPECT_EQ(0u, mikey::write_request(request, message, 294)) << "a message that does not fit";

    mikey::ResponseFields response;
    response.csb_id = 0x01020304;
    response.ssrc = 0xB1B2B3B4;
    response.roc = 6;
    response.timestamp[0] = 0xE1000000;
    response.timestamp[1] = 0x80000000;
    response.identity = kNaiB;
    response.peer_identity = kNaiA;
    response.own_value = &peer;
    response.peer_value = &own;
    expected.clear();
    append(expected, {0x01, 0x05, 0x05, 0x00});
    append32(expected, 0x01020304);
    append(expected, {0x00, 0x01});
    append32(expected, 0xB1B2B3B4);
    append32(expected, 6);
    append(expected, {0x06, 0x00});
    append32(expected, 0xE1000000);
    append32(expected, 0x80000000);
    append(expected, {0x06, 0x00, 0x0D});
    expected.insert(expected.end(), kNaiB, kNaiB + 13);
    append(expected, {0x03, 0x00, 0x0D});
    expected.insert(expected.end(), kNaiA, kNaiA + 13);
    append(expected, {0x03, 0x00});
    append_value(expected, peer);
    append(expected, {0x00, 0x00, 0x00});
    append_value(expected, own);
    append(expected, {0x00});
    ASSERT_EQ(450u, expected.size());
    size = mikey::write_response(response, message, sizeof message);
    ASSERT_EQ(450u, size);
    EXPECT_EQ(expected, std::vector<unsigned char>(message, message + size));
    ASSERT_TRUE(mikey::encode_base64(message, size, text));
    EXPECT_EQ(600u, text.length());
    EXPECT_EQ(expected, decode(text));
}

TEST_F(MikeyTest, NumbersAreThoseOfRfc3830) {
    const struct {
        const char *name;
        int ours, rfc3830;
    } numbers[] = {
        {"version", mikey::kVersion, 1},
        {"data type DH init", mikey::kDataDhInit, 4},
        {"data type DH resp", mikey::kDataDhResp, 5},
        {"data type Error", mikey::kDataError, 6},
        {"payload Last", mikey::kPayloadLast, 0},
        {"payload DH", mikey::kPayloadDh, 3},
        {"payload T", mikey::kPayloadT, 5},
        {"payload ID", mikey::kPayloadId, 6},
        {"payload SP", mikey::kPayloadSp, 10},
        {"payload RAND", mikey::kPayloadRand, 11},
        {"TS type NTP-UTC", mikey::kTsNtpUtc, 0},
        {"prot type SRTP", mikey::kProtSrtp, 0},
        {"DH-Group OAKLEY 5", mikey::kDhGroupOakley5, 0},
        {"Encryption algorithm", mikey::kSpEncryptionAlgorithm, 0},
        {"Session Encr. key length", mikey::kSpEncryptionKeyLength, 1},
        {"Authentication algorithm", mikey::kSpAuthAlgorithm, 2},
        {"Session Auth. key length", mikey::kSpAuthKeyLength, 3},
        {"Session Salt key length", mikey::kSpSaltKeyLength, 4},
        {"SRTP Pseudo Random Function", mikey::kSpPrf, 5},
        {"Key derivation rate", mikey::kSpKeyDerivationRate, 6},
        {"SRTP encryption off/on", mikey::kSpSrtpEncryption, 7},
        {"SRTCP encryption off/on", mikey::kSpSrtcpEncryption, 8},
        {"sender's FEC order", mikey::kSpFecOrder, 9},
        {"SRTP authentication off/on", mikey::kSpSrtpAuthentication, 10},
        {"Authentication tag length", mikey::kSpAuthTagLength, 11},
        {"SRTP prefix length", mikey::kSpSrtpPrefixLength, 12},
    };
    for (const auto &n : numbers)
        EXPECT_EQ(n.rfc3830, n.ours) << n.name;
}

TEST_F(MikeyTest, PeerValuesOutOfRangeAreRefusedOnBothSides) {
    DiffieHellman dh;
    BigInteger p_minus_1;
    mpz_sub_ui(p_minus_1.get(), dh.prime().get(), 1);
    for (const char *value : {"0", "1", "p-1", "p", "ff"}) {
        SCOPED_TRACE(value);
        std::vector<unsigned char> octets(kDhValueOctets, 0);
        if (std::string(value) == "1")
            octets.back() = 1;
        else if (std::string(value) == "p-1")
            ASSERT_TRUE(p_minus_1.to_octets(octets.data(), octets.size()));
        else if (std::string(value) == "p")
            ASSERT_TRUE(dh.prime().to_octets(octets.data(), octets.size()));
        else if (std::string(value) == "ff")
            octets.assign(kDhValueOctets, 0xFF); // above p
        // The request's value, as the responder reads it.
        MIKEY_SA a, b;
        a.set_local_nai(kNaiA);
        b.set_local_nai(kNaiB);
        QD::String request, response;
        ASSERT_EQ(0, a.create_request(1, 2, request));
        std::vector<unsigned char> req = decode(request);
        std::copy(octets.begin(), octets.end(), req.begin() + 295 - 193);
        EXPECT_EQ(-1, b.process_message(encode(req).c_str()));
        EXPECT_FALSE(b.is_complete());
        EXPECT_EQ(nullptr, b.get_tek());
        // The response's value, as the requester reads it.
        ASSERT_EQ(0, b.process_message(request.c_str()));
        ASSERT_EQ(0, b.create_response(3, 4, response));
        std::vector<unsigned char> resp = decode(response);
        std::copy(octets.begin(), octets.end(), resp.begin() + 62); // the responder's own value
        EXPECT_EQ(-1, a.process_message(encode(resp).c_str()));
        EXPECT_FALSE(a.is_complete());
        EXPECT_EQ(nullptr, a.get_tek());
    }
    EXPECT_EQ(10, traced_count("Error=-2(Internal error) process_request: invalid dh value"));
}


std::string hex_text(const unsigned char *data, size_t size) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", data[i]);
        out += two;
    }
    return out;
}

std::string lower(std::string text) {
    for (char &c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string run(const std::string &command) {
    std::string out;
    FILE *pipe = ::popen(command.c_str(), "r");
    char buffer[1024];
    size_t n;
    while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    if (pipe)
        ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// A keyed pair: a's request processed by b, b's response by a.
void exchange(MIKEY_SA &a, MIKEY_SA &b) {
    QD::String request, response;
    ASSERT_EQ(0, a.create_request(1, 2, request));
    ASSERT_EQ(0, b.process_message(request.c_str()));
    ASSERT_EQ(0, b.create_response(3, 4, response));
    ASSERT_EQ(0, a.process_message(response.c_str()));
}

// The key derivation from fixed TGK, CSB ID and RAND against an oracle in python
// (HMAC-SHA-1 keyed with the label over the TGK's three 64-octet pieces, XORed),
// whose HMAC-SHA-1 is first checked on RFC 2202's test case 2.
TEST_F(MikeyTest, KeyDerivationEqualsTheOracle) {
    // One run of the oracle: RFC 2202's case 2, then the TEK and the salt.
    write_file("/oracle.py",
               "import hmac, hashlib, struct\n"
               "print(hmac.new(b'Jefe', b'what do ya want for nothing?', hashlib.sha1).hexdigest())\n"
               "tgk = bytes((i * 7 + 3) % 256 for i in range(192))\n"
               "for constant, length in ((0x2AD01C64, 16), (0x39A2C14B, 14)):\n"
               "    label = struct.pack('!IBI', constant, 0, 0x01020304) + bytes(0xA0 + i for i in range(16))\n"
               "    out = bytes(20)\n"
               "    for i in range(3):\n"
               "        d = hmac.new(label, tgk[64 * i:64 * i + 64], hashlib.sha1).digest()\n"
               "        out = bytes(a ^ b for a, b in zip(out, d))\n"
               "    print(out[:length].hex())\n");
    const std::string oracle = run("python3 " + path("/oracle.py"));
    std::vector<std::string> lines;
    for (size_t at = 0; at <= oracle.size();) {
        size_t end = oracle.find('\n', at);
        if (end == std::string::npos)
            end = oracle.size();
        lines.push_back(oracle.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(3u, lines.size()) << oracle;
    ASSERT_EQ("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79", lines[0]);

    unsigned char tgk[kDhValueOctets], rand[16];
    for (size_t i = 0; i < sizeof tgk; ++i)
        tgk[i] = static_cast<unsigned char>(i * 7 + 3);
    for (size_t i = 0; i < sizeof rand; ++i)
        rand[i] = static_cast<unsigned char>(0xA0 + i);
    const struct {
        uint32_t constant;
        int length;
    } keys[] = {{0x2AD01C64, 16}, {0x39A2C14B, 14}};
    for (size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(keys[k].constant);
        unsigned char label[64];
        const size_t label_length = mikey_label(label, keys[k].constant, 0, 0x01020304, rand, sizeof rand);
        ASSERT_EQ(25u, label_length);
        unsigned char out[20];
        ASSERT_TRUE(mikey_prf_octets(label, label_length, tgk, out, keys[k].length));
        EXPECT_EQ(lines[k + 1], hex_text(out, size_t(keys[k].length)));
    }

    // More than SHA-1's 20 octets is a programming error.
    const qdtest::ChildResult child = qdtest::run_in_child([&] {
        unsigned char label[25] = {}, out[32];
        mikey_prf_octets(label, sizeof label, tgk, out, 21);
    });
    EXPECT_FALSE(child.ok());
    EXPECT_NE(std::string::npos,
              (child.out + child.err).find("mhash_get_block_size(MHASH_SHA1) >= (unsigned)key_len"))
        << child.out << child.err;
}

// Messages cut inside a payload, out-of-turn responses and a failing random
// source are refused; the keys of the exchange before stay readable.
TEST_F(MikeyTest, RefusalsKeepTheKeysOfTheExchangeBefore) {
    MIKEY_SA a, b;
    a.set_local_nai(kNaiA);
    b.set_local_nai(kNaiB);
    QD::String request, response;
    ASSERT_EQ(0, a.create_request(1, 2, request));
    ASSERT_EQ(0, b.process_message(request.c_str()));
    ASSERT_EQ(0, b.create_response(3, 4, response));
    const std::vector<unsigned char> req = decode(request);

    enum Side { kResponder, kInitiator, kIdleResponse, kRandom };
    const struct {
        const char *name;
        Side side;
        size_t cut; // the message's length (0: whole)
        const char *text;
        const char *urandom;
    } cases[] = {
        {"request cut inside RAND", kResponder, 40, "unexpected end of message (", ""},
        {"request cut inside ID", kResponder, 55, "unexpected end of message (", ""},
        {"request cut inside SP", kResponder, 80, "unexpected end of message (", ""},
        {"request cut inside DH", kResponder, 200, "unexpected end of message (", ""},
        {"request without key validity", kResponder, 294, "unexpected end of message (", ""},
        {"response cut inside ID", kInitiator, 40, "unexpected end of message (", ""},
        {"response cut inside DH", kInitiator, 200, "unexpected end of message (", ""},
        {"response without a request processed", kIdleResponse, 0,
         "Error=-1(Invalid state) create_response: no request processed", ""},
        {"no random source", kRandom, 0, "create_request: no random source", "-"},
        {"random source of 3 octets", kRandom, 0, "create_request: no random source", "abc"},
        {"random source of 10 octets", kRandom, 0, "create_request: no random source", "0123456789"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // x and y keyed by an exchange of their own first.
        MIKEY_SA x, y;
        x.set_local_nai(kNaiA);
        y.set_local_nai(kNaiB);
        ASSERT_NO_FATAL_FAILURE(exchange(x, y));
        MIKEY_SA &subject = c.side == kInitiator ? x : y;
        ASSERT_NE(nullptr, subject.get_tek());
        const std::vector<unsigned char> tek(subject.get_tek(), subject.get_tek() + 16);
        const int before = traced_count(c.text);
        int result = 0;
        QD::String text = "unchanged";
        if (c.side == kResponder || c.side == kInitiator) {
            if (c.side == kInitiator) {
                // x asks again; y's answer comes back cut.
                QD::String again, answer;
                ASSERT_EQ(0, x.create_request(5, 6, again));
                ASSERT_EQ(0, y.process_message(again.c_str()));
                ASSERT_EQ(0, y.create_response(7, 8, answer));
                std::vector<unsigned char> cut = decode(answer);
                cut.resize(c.cut);
                result = x.process_message(encode(cut).c_str());
            } else {
                std::vector<unsigned char> cut = req;
                cut.resize(c.cut);
                result = y.process_message(encode(cut).c_str());
            }
        } else if (c.side == kIdleResponse) {
            MIKEY_SA idle;
            idle.set_local_nai(kNaiB);
            EXPECT_EQ(-1, idle.create_response(3, 4, text));
            EXPECT_EQ(MIKEY_SA::STATE_FAILED, idle.state());
            EXPECT_EQ(nullptr, idle.get_tek());
            // Nor after its own request.
            QD::String own;
            ASSERT_EQ(0, y.create_request(1, 1, own));
            result = y.create_response(3, 4, text);
        } else {
            if (std::string(c.urandom) == "-")
                write_file("/dev/urandom", "");
            else
                write_file("/dev/urandom", c.urandom);
            result = y.create_request(1, 1, text);
            EXPECT_EQ(-2, y.error_code());
            std::remove(path("/dev/urandom").c_str()); // the host's again
        }
        EXPECT_EQ(-1, result);
        EXPECT_STREQ("unchanged", text.c_str());
        EXPECT_EQ(MIKEY_SA::STATE_FAILED, subject.state());
        EXPECT_FALSE(subject.is_complete());
        if (c.side == kResponder) { // a request of its own begins with a reset
            ASSERT_NE(nullptr, subject.get_tek());
            EXPECT_EQ(0, std::memcmp(tek.data(), subject.get_tek(), 16));
        }
        EXPECT_LT(before, traced_count(c.text)) << c.text;
    }
}

// At the highest trace level no secret reaches the trace: neither TGK, TEK nor
// salt, while the public values still do.
TEST_F(MikeyTest, TheTraceHoldsNoSecret) {
    ESL_Debug_Manager::instance()->set_group_config("mikey", {true, 5, 35}, true);
    MIKEY_SA a, b;
    a.set_local_nai(kNaiA);
    b.set_local_nai(kNaiB);
    ASSERT_NO_FATAL_FAILURE(exchange(a, b));
    const std::string trace = lower(trace_text());
    EXPECT_NE(std::string::npos, trace.find("process_request: our_pub_exp="));
    for (const char *line : {"process_request: RESPONDER tgk=(hidden)", "process_response: INITIATOR tgk=(hidden)",
                             "mikey_prf: EXP TGK=(hidden)", "TEK=(hidden)", "SALT=(hidden)"})
        EXPECT_TRUE(traced(line)) << line;
    EXPECT_EQ(std::string::npos, trace.find(hex_text(a.get_tek(), 16)));
    EXPECT_EQ(std::string::npos, trace.find(hex_text(a.get_salt(), 14)));
    // Nothing but "(hidden)" follows a secret's name.
    for (const char *name : {"tgk=", "tek=", "salt="}) {
        for (size_t at = trace.find(name); at != std::string::npos; at = trace.find(name, at + 1))
            EXPECT_EQ(0u, trace.compare(at + std::strlen(name), 8, "(hidden)")) << trace.substr(at, 60);
    }
}

} // namespace
