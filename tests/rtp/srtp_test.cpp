// SRTP protection of RTP packets: TMMHv2 and AES counter mode against published
// vectors and an independent python model, the session keys of RFC 3711, the
// library's replay window and the failure codes of bad packets.
// test-labels: unit
#include "rtp/srtp_context.h"
#include "rtp/tmmh2.h"

#include "srtp_oracle.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <srtp2/auth.h>
#include <srtp2/cipher.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The contexts log on the "srtp" channel: the library runs.
class SrtpTest : public qdtest::TracedSimRootTest {};
using SrtpKeysTest = SrtpTest;

using srtptest::ask_oracle;
using srtptest::hex;
using srtptest::unhex;

std::vector<uint8_t> rtp_packet(uint16_t seq, uint32_t ssrc, size_t payload) {
    std::vector<uint8_t> p(12 + payload);
    p[0] = 0x80;
    p[1] = 0x00;
    p[2] = uint8_t(seq >> 8);
    p[3] = uint8_t(seq);
    p[4] = 0x00;
    p[5] = 0x01;
    p[6] = 0x02;
    p[7] = 0x03;
    for (int i = 0; i < 4; ++i)
        p[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
    for (size_t i = 12; i < p.size(); ++i)
        p[i] = uint8_t(i * 13 + seq);
    return p;
}

const uint8_t kKey[16] = {0xE1, 0xF9, 0x7A, 0x0D, 0x3E, 0x01, 0x8B, 0xE0,
                          0xD6, 0x4F, 0xA3, 0x2C, 0x06, 0xDE, 0x41, 0x39};
const uint8_t kSalt[14] = {0x0E, 0xC6, 0x75, 0xAD, 0x49, 0x8A, 0xFE, 0xEB, 0xB6, 0x96, 0x0B, 0x3A, 0xAB, 0xE6};

// The packet a protector produced (or the code it gave).
struct Result {
    int code;
    std::vector<uint8_t> bytes;
};

Result protect(QD::SrtpProtector& p, const std::vector<uint8_t>& in) {
    uint8_t* out = nullptr;
    int n = 0;
    int code = p.protect(in.data(), int(in.size()), &out, &n);
    return {code, code == 0 ? std::vector<uint8_t>(out, out + n) : std::vector<uint8_t>{}};
}

Result unprotect(QD::SrtpUnprotector& p, const std::vector<uint8_t>& in, bool check_ssrc = false) {
    uint8_t* out = nullptr;
    int n = 0;
    int code = p.unprotect(in.data(), int(in.size()), &out, &n, check_ssrc);
    return {code, code == 0 ? std::vector<uint8_t>(out, out + n) : std::vector<uint8_t>{}};
}

std::string tmmh(const uint8_t* key, const std::vector<uint8_t>& message) {
    uint8_t tag[4];
    EXPECT_TRUE(QD::tmmh2_hash(key, message.data(), message.size(), tag));
    return hex(tag, 4);
}

TEST(TmmhTest, KnownAnswersAndTheIndependentModelAgree) {
    const std::vector<uint8_t> key = unhex("e6276a015ea7f27ac536219211beea35db9d63d6fa8afc45e08bd216ced278531a8222f590fb"
                                           "1c29708ed06f82c3bee64f216f3365c0d211c25e91384fa37c1f61ac348929768c198252ddbf"
                                           "cad3c28f68d658dd504f2bbf027870b7cfca");
    ASSERT_EQ(94u, key.size());
    const std::vector<uint8_t> message = unhex("6015f1415ba129a0f6040d1c02d9aa8a7931");
    EXPECT_EQ("8a824bb0", tmmh(key.data(), message));
    std::vector<uint8_t> ones_key(94), ones(65536);
    for (size_t i = 1; i < ones_key.size(); i += 2)
        ones_key[i] = 1;
    for (size_t i = 1; i < ones.size(); i += 2)
        ones[i] = 1;
    EXPECT_EQ("7fff7fff", tmmh(ones_key.data(), ones));

    std::vector<std::string> questions = {"tmmh " + hex(key) + " " + hex(message),
                                          "tmmh " + hex(ones_key) + " " + hex(ones)};
    std::vector<std::string> ours = {"8a824bb0", "7fff7fff"};
    std::mt19937 random(20261215);
    for (size_t length : {0, 1, 15, 16, 17, 128, 2060})
        for (int round = 0; round < 3; ++round) {
            std::vector<uint8_t> k(94), m(length);
            for (auto& b : k)
                b = uint8_t(random());
            for (auto& b : m)
                b = uint8_t(random());
            questions.push_back("tmmh " + hex(k) + " " + hex(m));
            ours.push_back(tmmh(k.data(), m));
        }
    std::vector<std::string> model = ask_oracle(questions);
    ASSERT_EQ(questions.size(), model.size()) << "python3 with python3-cryptography is needed";
    for (size_t i = 0; i < ours.size(); ++i)
        EXPECT_EQ(model[i], ours[i]) << questions[i].substr(0, 240);
}

TEST_F(SrtpKeysTest, CounterModeAndSessionKeysOfRfc3711) {
    // Appendix B.2: the keystream of index 0, SSRC 0.
    const std::vector<uint8_t> key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
    const std::vector<uint8_t> salt = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfd");
    uint8_t iv[16] = {};
    uint8_t stream[48];
    ASSERT_EQ(0, QD::srtp_aes_icm_keystream(key.data(), salt.data(), iv, stream, sizeof stream));
    EXPECT_EQ("e03ead0935c95e80e166b16dd92b4eb4d23513162b02d0f72a43a2fe4a5f97ab41e95b3bb0a2e8dd477901e4fca894c0",
              hex(stream, sizeof stream));

    // Appendix B.3: the session keys of labels 0, 2 and 1.
    uint8_t cipher_key[16], cipher_salt[14], auth_key[94];
    ASSERT_EQ(0, QD::srtp_derive_session_key(kKey, kSalt, 0, cipher_key, 16));
    ASSERT_EQ(0, QD::srtp_derive_session_key(kKey, kSalt, 2, cipher_salt, 14));
    ASSERT_EQ(0, QD::srtp_derive_session_key(kKey, kSalt, 1, auth_key, 94));
    EXPECT_EQ("c61e7a93744f39ee10734afe3ff7a087", hex(cipher_key, 16));
    EXPECT_EQ("30cbbc08863d8c85d49db34a9ae1", hex(cipher_salt, 14));
    EXPECT_EQ("cebe321f6ff7716b", hex(auth_key, 8));

    // A packet protected by hand with our derivation equals the library's.
    QD::SrtpKeySet keys;
    ASSERT_EQ(0, keys.Allocate(3));
    ASSERT_EQ(0, QD::srtp_init_aes_128_prf_ex(&keys, kKey, kSalt, QD::kSrtpLabels));
    QD::SRTP_Encryptor library(kKey, kSalt, 3);
    for (uint16_t seq : {uint16_t(7), uint16_t(8), uint16_t(300)}) {
        std::vector<uint8_t> packet = rtp_packet(seq, 0xCAFEBABE, 160);
        uint8_t block[16] = {};
        std::memcpy(block + 4, packet.data() + 8, 4);
        block[12] = packet[2];
        block[13] = packet[3];
        ASSERT_EQ(srtp_err_status_ok, srtp_cipher_set_iv(keys.cipher, block, srtp_direction_encrypt));
        uint8_t tag[4];
        uint32_t n = 4;
        ASSERT_EQ(srtp_err_status_ok, srtp_cipher_output(keys.cipher, tag, &n));
        std::vector<uint8_t> by_hand = packet;
        n = 160;
        ASSERT_EQ(srtp_err_status_ok, srtp_cipher_encrypt(keys.cipher, by_hand.data() + 12, &n));
        keys.auth->type->start(keys.auth->state);
        ASSERT_EQ(srtp_err_status_ok,
                  keys.auth->type->compute(keys.auth->state, by_hand.data(), int(by_hand.size()), 4, tag));
        by_hand.insert(by_hand.end(), tag, tag + 4);
        EXPECT_EQ(hex(by_hand), hex(protect(library, packet).bytes)) << seq;
    }
    keys.Free();
}

TEST_F(SrtpTest, ProtectedPacketMatchesTheModelAndComesBack) {
    QD::SRTP_Encryptor encryptor(kKey, kSalt, 3);
    QD::SRTP_Decryptor decryptor(kKey, kSalt, 0x11223344, 3);
    const uint16_t seq = 4660;
    std::vector<uint8_t> packet = rtp_packet(seq, 0x11223344, 160);
    ASSERT_EQ(172u, packet.size());
    Result sealed = protect(encryptor, packet);
    ASSERT_EQ(0, sealed.code);
    ASSERT_EQ(176u, sealed.bytes.size());
    EXPECT_EQ(hex(packet.data(), 12), hex(sealed.bytes.data(), 12));
    Result opened = unprotect(decryptor, sealed.bytes, true);
    ASSERT_EQ(0, opened.code);
    EXPECT_EQ(hex(packet), hex(opened.bytes));

    std::vector<std::string> model = ask_oracle({"kdf " + hex(kKey, 16) + " " + hex(kSalt, 14) + " 0 16",
                                                 "kdf " + hex(kKey, 16) + " " + hex(kSalt, 14) + " 2 14",
                                                 "kdf " + hex(kKey, 16) + " " + hex(kSalt, 14) + " 1 94"});
    ASSERT_EQ(3u, model.size()) << "python3 with python3-cryptography is needed";
    std::vector<uint8_t> block = unhex(model[1]);
    block.resize(16);
    for (int i = 0; i < 4; ++i)
        block[4 + i] ^= packet[8 + i];
    block[12] ^= uint8_t(seq >> 8);
    block[13] ^= uint8_t(seq);
    std::vector<std::string> more = ask_oracle({"ctr " + model[0] + " " + hex(block) + " 164",
                                                "tmmh " + model[2] + " " + hex(sealed.bytes.data(), 172)});
    ASSERT_EQ(2u, more.size());
    std::vector<uint8_t> keystream = unhex(more[0]);
    std::vector<uint8_t> expected = packet;
    for (size_t i = 12; i < 172; ++i)
        expected[i] ^= keystream[4 + (i - 12)];
    EXPECT_EQ(hex(expected), hex(sealed.bytes.data(), 172));
    std::vector<uint8_t> hash = unhex(more[1]);
    std::vector<uint8_t> tag(4);
    for (int w = 0; w < 2; ++w) {
        unsigned sum = unsigned((hash[2 * w] << 8) | hash[2 * w + 1]) +
                       unsigned((keystream[2 * w] << 8) | keystream[2 * w + 1]);
        tag[2 * w] = uint8_t(sum >> 8);
        tag[2 * w + 1] = uint8_t(sum);
    }
    EXPECT_EQ(hex(tag), hex(sealed.bytes.data() + 172, 4));
}

TEST_F(SrtpTest, ReplayWindowSsrcCheckAndTamperedPackets) {
    const uint32_t ssrc = 0x01020304;
    {
        // A first packet with sequence number 0 passes both ways.
        QD::SRTP_Encryptor e(kKey, kSalt, 3);
        QD::SRTP_Decryptor d(kKey, kSalt, ssrc, 3);
        Result first = protect(e, rtp_packet(0, ssrc, 160));
        ASSERT_EQ(0, first.code);
        EXPECT_EQ(0, unprotect(d, first.bytes).code);
    }
    QD::SRTP_Encryptor e(kKey, kSalt, 3);
    QD::SRTP_Decryptor d(kKey, kSalt, ssrc, 3);
    Result p1000 = protect(e, rtp_packet(1000, ssrc, 160));
    Result p1001 = protect(e, rtp_packet(1001, ssrc, 160));
    ASSERT_EQ(0, p1000.code);
    ASSERT_EQ(0, p1001.code);
    EXPECT_EQ(9, protect(e, rtp_packet(1000, ssrc, 160)).code);
    EXPECT_EQ(0, unprotect(d, p1000.bytes).code);
    EXPECT_EQ(0, unprotect(d, p1001.bytes).code);
    EXPECT_EQ(9, unprotect(d, p1000.bytes).code);
    QD::SRTP_Encryptor late(kKey, kSalt, 3);
    Result behind = protect(late, rtp_packet(801, ssrc, 160));
    ASSERT_EQ(0, behind.code);
    EXPECT_EQ(9, unprotect(d, behind.bytes).code);

    // A foreign SSRC with the check: 1, and the buffer is left as it was.
    Result p1002 = protect(e, rtp_packet(1002, 0x0BADF00D, 160));
    ASSERT_EQ(0, p1002.code);
    uint8_t* out = nullptr;
    int n = 0;
    EXPECT_EQ(2, d.unprotect(p1001.bytes.data(), 0, &out, &n, false)); // too short
    Result p1003 = protect(e, rtp_packet(1003, ssrc, 160));
    ASSERT_EQ(0, unprotect(d, p1003.bytes).code);
    d.unprotect(p1003.bytes.data(), int(p1003.bytes.size()), &out, &n, false); // replayed: buffer holds it
    std::vector<uint8_t> before(out, out + p1003.bytes.size());
    EXPECT_EQ(1, d.unprotect(p1002.bytes.data(), int(p1002.bytes.size()), &out, &n, true));
    EXPECT_EQ(hex(before), hex(out, before.size()));
    EXPECT_EQ(0, unprotect(d, p1002.bytes, false).code);

    const struct {
        const char* what;
        size_t at; // octet changed, counted from the end when >= 1000
    } tampered[] = {{"tag", 1001}, {"payload", 40}, {"header", 1}, {"sequence", 3}};
    uint16_t next = 1100;
    for (const auto& t : tampered) {
        Result fresh = protect(e, rtp_packet(next++, ssrc, 160));
        ASSERT_EQ(0, fresh.code);
        size_t at = t.at >= 1000 ? fresh.bytes.size() - (t.at - 1000) : t.at;
        fresh.bytes[at] ^= 0x10;
        EXPECT_EQ(7, unprotect(d, fresh.bytes).code) << t.what;
    }
}

TEST_F(SrtpTest, ServicesChooseCipherAndTag) {
    const struct {
        unsigned services;
        bool encrypted;
        size_t tag;
    } cases[] = {{0, false, 0}, {1, true, 0}, {2, false, 4}, {3, true, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.services);
        QD::SRTP_Encryptor e(kKey, kSalt, c.services);
        QD::SRTP_Decryptor d(kKey, kSalt, 5, c.services);
        std::vector<uint8_t> packet = rtp_packet(10, 5, 160);
        Result sealed = protect(e, packet);
        ASSERT_EQ(0, sealed.code);
        ASSERT_EQ(packet.size() + c.tag, sealed.bytes.size());
        EXPECT_EQ(c.encrypted, std::memcmp(packet.data() + 12, sealed.bytes.data() + 12, 160) != 0);
        Result opened = unprotect(d, sealed.bytes, true);
        ASSERT_EQ(0, opened.code);
        EXPECT_EQ(hex(packet), hex(opened.bytes));
    }
}

TEST_F(SrtpTest, BadPacketsGetTheirCodesAndNothingElse) {
    QD::SRTP_Encryptor e(kKey, kSalt, 3);
    QD::SRTP_Decryptor d(kKey, kSalt, 5, 3);
    std::vector<uint8_t> big = rtp_packet(1, 5, QD::SRTP_Context::kMaxProtect - 12 + 1);
    EXPECT_EQ(2, protect(e, big).code);
    std::vector<uint8_t> biggest = rtp_packet(1, 5, QD::SRTP_Context::kBufferSize - 12 + 1);
    EXPECT_EQ(2, unprotect(d, biggest).code);
    EXPECT_EQ(0, protect(e, rtp_packet(1, 5, QD::SRTP_Context::kMaxProtect - 12)).code);
    std::mt19937 random(99);
    for (size_t length : {0, 1, 11, 12, 13, 16, 100, 2060}) {
        std::vector<uint8_t> garbage(length);
        for (auto& b : garbage)
            b = uint8_t(random());
        if (length > 0)
            garbage[0] = 0x80;
        EXPECT_NE(0, unprotect(d, garbage).code) << length;
        EXPECT_NE(0, unprotect(d, garbage, true).code) << length;
    }
}

std::string thrown_by(const std::function<void()>& f) {
    try {
        f();
    } catch (const QD::SRTP_Exception& e) {
        return e.message();
    }
    return "(nothing thrown)";
}

TEST_F(SrtpTest, HexKeyFormAndConstructionFailures) {
    std::string digits = hex(kKey, 16) + hex(kSalt, 14);
    ASSERT_EQ(60u, digits.size());
    struct HexEncryptor : QD::SRTP_Context {
        explicit HexEncryptor(const char* text) : QD::SRTP_Context(text, 3, QD::kSrtpLabels) {}
        srtp_ctx_t_* session() { return session_; }
    };
    HexEncryptor from_text(digits.c_str());
    QD::SRTP_Encryptor from_bytes(kKey, kSalt, 3);
    std::vector<uint8_t> packet = rtp_packet(77, 9, 60);
    std::vector<uint8_t> copy = packet;
    int n = int(copy.size());
    copy.resize(copy.size() + 4);
    ASSERT_EQ(srtp_err_status_ok, srtp_protect(from_text.session(), copy.data(), &n));
    copy.resize(size_t(n));
    EXPECT_EQ(hex(protect(from_bytes, packet).bytes), hex(copy));

    EXPECT_EQ("error: too few digits in key/salt (should be 60 hexadecimal digits, found 59)",
              thrown_by([&] { HexEncryptor(digits.substr(0, 59).c_str()); }));
    EXPECT_EQ("error: too few digits in key/salt (should be 60 hexadecimal digits, found 10)",
              thrown_by([&] { HexEncryptor((digits.substr(0, 10) + "x" + digits.substr(11)).c_str()); }));
    EXPECT_EQ("error: too many digits in key/salt (should be 60 hexadecimal digits, found 61)",
              thrown_by([&] { HexEncryptor((digits + "0").c_str()); }));

    QD::SRTP_Context::FailAllocationWith(3);
    EXPECT_EQ("SRTP_Context: srtp_alloc failed with code 3", thrown_by([] { QD::SRTP_Encryptor(kKey, kSalt, 3); }));
    EXPECT_EQ("SRTP_Context: srtp_alloc failed with code 3",
              thrown_by([] { QD::SRTP_Context(kKey, kSalt, 3, QD::kSrtcpLabels); }));
    QD::SRTP_Context::FailAllocationWith(0);
    QD::SRTP_Context::FailDerivationWith(3);
    EXPECT_EQ("SRTP_Context:  srtp_init_aes_128_prf_ex failed with code 3",
              thrown_by([] { QD::SRTP_Decryptor(kKey, kSalt, 1, 3); }));
    EXPECT_EQ("SRTP_Context:  srtp_init_aes_128_prf_ex failed with code 3",
              thrown_by([] { QD::SRTP_Context(kKey, kSalt, 3, QD::kSrtcpLabels); }));
    QD::SRTP_Context::FailDerivationWith(0);

    // The phone's factory makes working protectors.
    auto encryptor = QD::MakeSrtpEncryptor(kKey, kSalt, 3);
    auto decryptor = QD::MakeSrtpDecryptor(kKey, kSalt, 9, 3);
    Result sealed = protect(*encryptor, packet);
    ASSERT_EQ(0, sealed.code);
    EXPECT_EQ(hex(packet), hex(unprotect(*decryptor, sealed.bytes, true).bytes));
}

} // namespace
