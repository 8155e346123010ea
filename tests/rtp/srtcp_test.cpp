// SRTCP protection of the reports of an encrypted call: the packet layout against
// an independent python model, the report index, the unprotect rules, and the
// traces of the "srtp" channel.
// test-labels: unit
#include "rtp/srtcp.h"
#include "rtp/srtp_context.h"
#include "rtp/tmmh2.h"

#include "esl/esl_debug_manager.h"
#include "srtp_oracle.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using srtptest::ask_oracle;
using srtptest::hex;
using srtptest::unhex;

class SrtcpTest : public qdtest::TracedSimRootTest {};

const uint8_t kKey[16] = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                          0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
const uint8_t kSalt[14] = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD};
constexpr uint32_t kSsrc = 0x5EED1234;

// A sender report (no report blocks) and an SDES with a CNAME: 28 + 24 octets.
std::vector<uint8_t> compound_report(uint32_t packets = 100) {
    std::vector<uint8_t> p = {0x80, 200, 0x00, 0x06, 0x5E, 0xED, 0x12, 0x34, // SR header, SSRC
                              0xE1, 0x2A, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, // NTP time
                              0x00, 0x00, 0x3E, 0x80,                         // RTP time
                              0, 0, 0, uint8_t(packets), 0x00, 0x00, 0x3E, 0x80};
    const std::string cname = "phone@127.0.0";
    std::vector<uint8_t> sdes = {0x81, 202, 0x00, 0x05, 0x5E, 0xED, 0x12, 0x34, 1, uint8_t(cname.size())};
    sdes.insert(sdes.end(), cname.begin(), cname.end());
    sdes.push_back(0);
    p.insert(p.end(), sdes.begin(), sdes.end());
    return p;
}

struct Result {
    int code;
    int out_length;
    std::vector<uint8_t> bytes;
};

Result protect(QD::SRTCP_Encryptor& e, const std::vector<uint8_t>& in) {
    uint8_t* out = nullptr;
    int n = -1;
    int code = e.srtcp_protect(in.data(), int(in.size()), &out, &n);
    return {code, n, code == 0 ? std::vector<uint8_t>(out, out + n) : std::vector<uint8_t>{}};
}

Result unprotect(QD::SRTCP_Decryptor& d, const std::vector<uint8_t>& in) {
    uint8_t* out = nullptr;
    int n = -1;
    int code = d.srtcp_unprotect(in.data(), int(in.size()), &out, &n);
    return {code, n, code == 0 ? std::vector<uint8_t>(out, out + n) : std::vector<uint8_t>{}};
}

uint32_t word_at(const std::vector<uint8_t>& p, size_t at) {
    return (uint32_t(p[at]) << 24) | (uint32_t(p[at + 1]) << 16) | (uint32_t(p[at + 2]) << 8) | p[at + 3];
}

std::vector<uint8_t> add_words(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    std::vector<uint8_t> sum(4);
    for (int w = 0; w < 2; ++w) {
        unsigned s = unsigned((a[2 * w] << 8) | a[2 * w + 1]) + unsigned((b[2 * w] << 8) | b[2 * w + 1]);
        sum[2 * w] = uint8_t(s >> 8);
        sum[2 * w + 1] = uint8_t(s);
    }
    return sum;
}

TEST_F(SrtcpTest, ProtectedReportsMatchTheModelAndComeBack) {
    QD::SRTCP_Encryptor e(kKey, kSalt, 3);
    QD::SRTCP_Decryptor d(kKey, kSalt, 3);
    const std::string master = hex(kKey, 16) + " " + hex(kSalt, 14);
    std::vector<std::string> keys = ask_oracle({"kdf " + master + " 3 16", "kdf " + master + " 5 14",
                                                "kdf " + master + " 4 94"});
    ASSERT_EQ(3u, keys.size()) << "python3 with python3-cryptography is needed";
    std::vector<std::vector<uint8_t>> reports = {compound_report(1), compound_report(2)};
    std::vector<Result> sent;
    std::vector<std::string> questions;
    for (uint32_t index = 0; index < reports.size(); ++index) {
        ASSERT_EQ(52u, reports[index].size());
        Result r = protect(e, reports[index]);
        ASSERT_EQ(0, r.code);
        ASSERT_EQ(60, r.out_length);
        EXPECT_EQ(hex(reports[index].data(), 8), hex(r.bytes.data(), 8));
        EXPECT_EQ(0x80000000u | index, word_at(r.bytes, 52));
        std::vector<uint8_t> block = unhex(keys[1]);
        block.resize(16);
        for (int i = 0; i < 4; ++i)
            block[4 + i] ^= uint8_t(kSsrc >> (24 - 8 * i));
        block[13] ^= uint8_t(index);
        questions.push_back("ctr " + keys[0] + " " + hex(block) + " 48");
        questions.push_back("tmmh " + keys[2] + " " + hex(r.bytes.data(), 56));
        sent.push_back(r);
    }
    std::vector<std::string> model = ask_oracle(questions);
    ASSERT_EQ(questions.size(), model.size());
    for (size_t index = 0; index < sent.size(); ++index) {
        SCOPED_TRACE(index);
        std::vector<uint8_t> keystream = unhex(model[2 * index]);
        std::vector<uint8_t> expected = reports[index];
        for (size_t i = 8; i < 52; ++i)
            expected[i] ^= keystream[4 + (i - 8)];
        EXPECT_EQ(hex(expected), hex(sent[index].bytes.data(), 52));
        std::vector<uint8_t> prefix(keystream.begin(), keystream.begin() + 4);
        EXPECT_EQ(hex(add_words(unhex(model[2 * index + 1]), prefix)), hex(sent[index].bytes.data() + 56, 4));
        Result back = unprotect(d, sent[index].bytes);
        ASSERT_EQ(0, back.code);
        EXPECT_EQ(hex(reports[index]), hex(back.bytes));
        EXPECT_EQ(index, d.index());
    }
}

TEST_F(SrtcpTest, ReportIndexCountsOnlySuccessesAndExpires) {
    QD::SRTCP_Encryptor e(kKey, kSalt, 3);
    std::vector<uint8_t> report = compound_report();
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(0x80000000u | i, word_at(protect(e, report).bytes, 52));
    Result failed = protect(e, std::vector<uint8_t>(QD::SRTCP_Encryptor::kMaxCompound + 1, 0x80));
    EXPECT_EQ(2, failed.code);
    EXPECT_EQ(0, failed.out_length);
    EXPECT_EQ(3u, e.index());
    EXPECT_EQ(0x80000003u, word_at(protect(e, report).bytes, 52));
    EXPECT_EQ(0, protect(e, std::vector<uint8_t>(QD::SRTCP_Encryptor::kMaxCompound, 0x80)).code);

    e.set_index(65535);
    EXPECT_EQ(0x8000FFFFu, word_at(protect(e, report).bytes, 52));
    Result expired = protect(e, report);
    EXPECT_EQ(15, expired.code);
    EXPECT_EQ(0, expired.out_length);
    EXPECT_EQ(65536u, e.index());
}

TEST_F(SrtcpTest, UnprotectRules) {
    std::vector<uint8_t> report = compound_report();
    QD::SRTCP_Encryptor e(kKey, kSalt, 3);
    QD::SRTCP_Decryptor d(kKey, kSalt, 3);
    Result sent = protect(e, report);
    ASSERT_EQ(0, sent.code);

    // A repeated packet is taken again.
    EXPECT_EQ(hex(report), hex(unprotect(d, sent.bytes).bytes));
    EXPECT_EQ(hex(report), hex(unprotect(d, sent.bytes).bytes));

    // One changed octet anywhere under the tag: 7, nothing given back.
    for (size_t at = 0; at < 56; ++at) {
        std::vector<uint8_t> changed = sent.bytes;
        changed[at] ^= 0x01;
        Result r = unprotect(d, changed);
        EXPECT_EQ(7, r.code) << at;
        EXPECT_EQ(0, r.out_length) << at;
    }

    // A peer's packet with the E flag clear, its payload encrypted and its tag
    // right: decrypted all the same.
    uint8_t cipher_key[16], cipher_salt[14], auth_key[94];
    ASSERT_EQ(0, QD::srtp_derive_session_key(kKey, kSalt, 3, cipher_key, 16));
    ASSERT_EQ(0, QD::srtp_derive_session_key(kKey, kSalt, 5, cipher_salt, 14));
    ASSERT_EQ(0, QD::srtp_derive_session_key(kKey, kSalt, 4, auth_key, 94));
    uint8_t iv[16] = {};
    std::memcpy(iv + 4, report.data() + 4, 4);
    uint8_t keystream[48];
    ASSERT_EQ(0, QD::srtp_aes_icm_keystream(cipher_key, cipher_salt, iv, keystream, 48));
    std::vector<uint8_t> clear_flag = sent.bytes;
    clear_flag[52] &= 0x7F;
    uint8_t hash[4];
    ASSERT_TRUE(QD::tmmh2_hash(auth_key, clear_flag.data(), 56, hash));
    std::vector<uint8_t> tag = add_words(std::vector<uint8_t>(hash, hash + 4), std::vector<uint8_t>(keystream, keystream + 4));
    std::copy(tag.begin(), tag.end(), clear_flag.begin() + 56);
    EXPECT_EQ(hex(report), hex(unprotect(d, clear_flag).bytes));

    const struct {
        unsigned services;
        bool encrypted;
        size_t tag;
    } services[] = {{0, false, 0}, {1, true, 0}, {2, false, 4}};
    for (const auto& s : services) {
        SCOPED_TRACE(s.services);
        QD::SRTCP_Encryptor se(kKey, kSalt, s.services);
        QD::SRTCP_Decryptor sd(kKey, kSalt, s.services);
        Result r = protect(se, report);
        ASSERT_EQ(0, r.code);
        ASSERT_EQ(report.size() + 4 + s.tag, r.bytes.size());
        EXPECT_EQ(s.encrypted, std::memcmp(report.data(), r.bytes.data(), report.size()) != 0);
        EXPECT_EQ(s.encrypted ? 0x80000000u : 0u, word_at(r.bytes, report.size()));
        EXPECT_EQ(hex(report), hex(unprotect(sd, r.bytes).bytes));
    }
}

TEST_F(SrtcpTest, RtcpKeysDifferFromRtpKeysOfOneMaster) {
    // The same SSRC and index 0 under the SRTP and the SRTCP keys: other keystreams.
    QD::SRTP_Encryptor rtp(kKey, kSalt, 3);
    QD::SRTCP_Encryptor rtcp(kKey, kSalt, 3);
    std::vector<uint8_t> packet(12 + 44, 0);
    packet[0] = 0x80;
    std::memcpy(packet.data() + 8, compound_report().data() + 4, 4);
    uint8_t* out = nullptr;
    int n = 0;
    ASSERT_EQ(0, rtp.protect(packet.data(), int(packet.size()), &out, &n));
    std::vector<uint8_t> rtp_stream(out + 12, out + 56);
    std::vector<uint8_t> report = compound_report();
    ASSERT_EQ(0, rtcp.srtcp_protect(report.data(), int(report.size()), &out, &n));
    std::vector<uint8_t> rtcp_stream(44);
    for (size_t i = 0; i < 44; ++i)
        rtcp_stream[i] = uint8_t(out[8 + i] ^ report[8 + i]);
    EXPECT_NE(hex(rtp_stream), hex(rtcp_stream));
}

TEST_F(SrtcpTest, TracesOnlyOnTheDebugLevel) {
    QD::SRTCP_Encryptor e(kKey, kSalt, 3);
    QD::SRTCP_Decryptor d(kKey, kSalt, 3);
    std::vector<uint8_t> report = compound_report();
    Result sent = protect(e, report);
    ASSERT_EQ(0, unprotect(d, sent.bytes).code);
    EXPECT_FALSE(traced("srtcp_"));

    ESL_Debug_Manager::instance()->set_group_config("srtp", {true, 5, 35}, true);
    sent = protect(e, report);
    ASSERT_EQ(0, unprotect(d, sent.bytes).code);
    for (const std::string& line : std::vector<std::string>
         {"srtcp_protect: ssrc = 1592594996", "srtcp_protect: hdr->length = 6", "srtcp_protect: pkt_octet_len = 52",
          "srtcp_protect: index = 1", "srtcp_protect tag and following four octets:            0000000000000000",
          "srtcp_protect tag (k prefix) and following four octets: ", "srtcp_protect: enc_octet_len = 44",
          "srtcp_protect: pkt_octet_len = 60", "srtcp_unprotect: pkt_octet_len = 60",
          "srtcp_unprotect: ssrc = 1592594996", "srtcp_unprotect: hdr->length = 6", "srtcp_unprotect: index = 1",
          "srtcp_unprotect tag (k prefix):          ", "srtcp_unprotect tag:          ",
          "srtcp_unprotect tag (packet): " + hex(sent.bytes.data() + 56, 4),
          "srtcp_unprotect: enc_octet_len = 44"})
        EXPECT_TRUE(traced(line)) << line;
}

TEST_F(SrtcpTest, BadPacketsGetACodeAndNothingElse) {
    QD::SRTCP_Decryptor d(kKey, kSalt, 3);
    std::mt19937 random(11);
    for (size_t length : {0, 1, 7, 8, 12, 15, 16, 17, 60, 2056, 2057, 4000}) {
        std::vector<uint8_t> garbage(length);
        for (auto& b : garbage)
            b = uint8_t(random());
        Result r = unprotect(d, garbage);
        EXPECT_NE(0, r.code) << length;
        EXPECT_EQ(0, r.out_length) << length;
        if (length < 16 || length > 2056) {
            EXPECT_EQ(2, r.code) << length;
        }
    }
    // Any index word under a forged tag.
    QD::SRTCP_Encryptor e(kKey, kSalt, 3);
    Result sent = protect(e, compound_report());
    for (uint32_t index : {0u, 1u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x80010000u}) {
        std::vector<uint8_t> forged = sent.bytes;
        for (int i = 0; i < 4; ++i)
            forged[52 + i] = uint8_t(index >> (24 - 8 * i));
        EXPECT_EQ(7, unprotect(d, forged).code) << index;
    }
    EXPECT_EQ(2, protect(e, std::vector<uint8_t>(7, 0x80)).code);
}

} // namespace
