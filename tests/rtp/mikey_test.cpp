// Diffie-Hellman key agreement and the MIKEY exchange of encrypted calls: the
// message layouts, a full request/response exchange between two associations,
// and the refusals of damaged or out-of-turn messages.
// test-labels: unit
#include "rtp/diffie_hellman.h"
#include "rtp/mikey_sa.h"

#include "core/base64.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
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
    a.generate_key(xa, ya);
    b.generate_key(xb, yb);
    EXPECT_LT(mpz_cmp(ya.get(), a.prime().get()), 0);
    EXPECT_LT(mpz_cmp(yb.get(), a.prime().get()), 0);
    a.compute_key(yb, xa, ka);
    b.compute_key(ya, xb, kb);
    EXPECT_TRUE(ka == kb);

    // A peer value of 1 is used as received.
    BigInteger one, secret;
    mpz_set_ui(one.get(), 1);
    a.compute_key(one, xa, secret);
    EXPECT_EQ(0, mpz_cmp_ui(secret.get(), 1));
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

} // namespace
