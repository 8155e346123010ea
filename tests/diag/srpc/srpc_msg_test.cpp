// test-labels: unit
// Messages of the unit-test link: the zero-run encoding against the known vectors,
// malformed encodings, seeded random records checked both ways and against an
// independent Python implementation, the header, the field types' byte images and
// the built-in descriptors.
#include "diag/srpc/srpc_msg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace RQ_Srpc;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes FromHex(const std::string& hex) {
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}

std::string Hex(const unsigned char* p, size_t n) {
    std::string s;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", p[i]);
        s += two;
    }
    return s;
}
std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

Bytes Pack(const Bytes& record, int capacity = kMaxPayload) {
    Bytes out(static_cast<size_t>(capacity) + 1, 0xEE);
    int n = ZeroPack(record.data(), static_cast<int>(record.size()), out.data(), capacity);
    if (n < 0)
        return Bytes{};
    EXPECT_EQ(0xEE, out[static_cast<size_t>(capacity)]) << "written past the capacity";
    out.resize(static_cast<size_t>(n));
    return out;
}

// A message: header and encoded record.
Bytes Message(uint16_t id, const Bytes& record) {
    Bytes m(kMaxMessage);
    int n = ZeroPack(record.data(), static_cast<int>(record.size()), m.data() + kHeaderSize, kMaxPayload);
    EXPECT_GE(n, 0);
    WriteHeader(m.data(), id, static_cast<uint16_t>(n));
    m.resize(static_cast<size_t>(kHeaderSize + n));
    return m;
}

TEST(SrpcEncoding, KnownVectors) {
    Bytes ten;
    for (int i = 1; i <= 10; ++i)
        ten.push_back(static_cast<unsigned char>(i));
    Bytes abc10 = {'a', 'b', 'c'};
    abc10.resize(13, 0);
    Bytes abc6 = {'a', 'b', 'c'};
    abc6.resize(9, 0);
    struct {
        const char* what;
        Bytes got;
        std::string want;
    } cases[] = {
        {"test call", Message(kIdSrpcTest, {}), "00000000"},
        {"test answer", Message(kIdResult, {0, 0}), "ffff040000020000"},
        {"close notice", Message(kIdClose, {}), "feff0000"},
        {"1040 zeros", Pack(Bytes(1040, 0)), "8410"},
        {"10 non-zero", Pack(ten), "000a" + Hex(ten)},
        {"abc and 10 zeros", Pack(abc10), "0003616263800a"},
        {"abc and 6 zeros", Pack(abc6), "0009" + Hex(abc6)},
        {"empty", Pack({}), ""},
        // A run near the end stays literal; one further in opens a zero block.
        {"zeros then a byte", Pack({0, 0, 0, 0, 0, 0, 0, 0, 0, 7}), "8009000107"},
        {"four zeros then 4 bytes", Pack({0, 0, 0, 0, 1, 2, 3, 4}), "00080000000001020304"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.want, Hex(c.got)) << c.what;

    // A capacity one byte short is refused, and nothing lands past it.
    Bytes out(12, 0xEE);
    EXPECT_EQ(-1, ZeroPack(ten.data(), 10, out.data(), 11));
    EXPECT_EQ(0xEE, out[11]);
    EXPECT_EQ(-1, ZeroPack(abc10.data(), 13, out.data(), 6));
    EXPECT_EQ(12, ZeroPack(ten.data(), 10, out.data(), 12));
}

TEST(SrpcEncoding, MalformedDecodings) {
    struct {
        const char* what;
        std::string input;
        int capacity;
        int result;
    } cases[] = {
        {"literal beyond the input", "0005616263", 100, -3},
        {"zero block beyond the capacity", "8010", 15, -1},
        {"literal beyond the capacity", "0003616263", 2, -2},
        {"stray trailing byte", "0001610a", 100, -3},
        {"lone byte", "00", 100, -3},
        {"zero block exactly fits", "8010", 16, 16},
        {"empty", "", 0, 0},
        {"literal then zeros", "00026162 8003", 5, 5},
    };
    for (const auto& c : cases) {
        std::string hex;
        for (char ch : c.input)
            if (ch != ' ')
                hex += ch;
        Bytes in = FromHex(hex);
        // The input sits at the end of its own allocation, so a read past it is seen.
        std::vector<unsigned char>* heapIn = new std::vector<unsigned char>(in);
        Bytes out(static_cast<size_t>(c.capacity) + 4, 0xEE);
        EXPECT_EQ(c.result, ZeroUnpack(heapIn->data(), static_cast<int>(heapIn->size()), out.data(), c.capacity))
            << c.what;
        for (size_t i = static_cast<size_t>(c.capacity); i < out.size(); ++i)
            EXPECT_EQ(0xEE, out[i]) << c.what << " wrote past the capacity";
        delete heapIn;
    }
    uint16_t id = 0, length = 0;
    const unsigned char header[4] = {0x03, 0x00, 0x05, 0xF0};
    ReadHeader(header, &id, &length);
    EXPECT_EQ(3, id);
    EXPECT_EQ(5, length);
}

// Seeded records of 0 to 1280 bytes with zero runs of random lengths.
std::vector<Bytes> RandomRecords(unsigned seed, int count) {
    std::mt19937 rng(seed);
    std::vector<Bytes> records;
    for (int i = 0; i < count; ++i) {
        size_t size = rng() % (kMaxRecord + 1);
        Bytes r;
        while (r.size() < size) {
            size_t run = 1 + rng() % (rng() % 4 == 0 ? 200 : 9);
            bool zero = rng() % 2 == 0;
            for (size_t k = 0; k < run && r.size() < size; ++k)
                r.push_back(zero ? 0 : static_cast<unsigned char>(1 + rng() % 255));
        }
        records.push_back(r);
    }
    return records;
}

TEST(SrpcEncoding, RandomRecordsRoundTrip) {
    for (const Bytes& r : RandomRecords(12345, 2000)) {
        Bytes enc = Pack(r);
        ASSERT_FALSE(enc.empty() && !r.empty()) << "did not fit 1282 bytes: " << r.size();
        EXPECT_LE(enc.size(), r.size() + 2);
        Bytes dec(r.size() + 1);
        ASSERT_EQ(static_cast<int>(r.size()), ZeroUnpack(enc.data(), static_cast<int>(enc.size()), dec.data(),
                                                         static_cast<int>(r.size())));
        dec.resize(r.size());
        EXPECT_EQ(r, dec);
    }
}

TEST(SrpcEncoding, AgreesWithAnIndependentImplementation) {
    const std::string module = std::string(QD_SOURCE_DIR) + "/tests/diag/srpc_wire.py";
    ASSERT_EQ(0, std::system(("python3 " + module + " selftest").c_str()));

    char dir[] = "/tmp/srpc_wire_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string in = std::string(dir) + "/records", out = std::string(dir) + "/theirs";
    std::vector<Bytes> records = RandomRecords(777, 300);
    {
        std::ofstream f(in);
        for (const Bytes& r : records)
            f << (r.empty() ? "-" : Hex(r)) << ' ' << (r.empty() ? "-" : Hex(Pack(r))) << '\n';
    }
    EXPECT_EQ(0, std::system(("python3 " + module + " compare " + in + " " + out).c_str()));
    std::ifstream theirs(out);
    std::string line;
    size_t i = 0;
    for (; std::getline(theirs, line) && i < records.size(); ++i) {
        Bytes enc = FromHex(line);
        Bytes dec(kMaxRecord);
        int n = ZeroUnpack(enc.data(), static_cast<int>(enc.size()), dec.data(), kMaxRecord);
        ASSERT_EQ(static_cast<int>(records[i].size()), n) << i;
        dec.resize(static_cast<size_t>(n));
        EXPECT_EQ(records[i], dec) << i;
    }
    EXPECT_EQ(records.size(), i);
    std::remove(in.c_str());
    std::remove(out.c_str());
    rmdir(dir);
}

TEST(SrpcRecords, FieldTypesAreLittleEndianAndZeroed) {
    struct Record {
        U8 a;
        U16 b;
        S16 c;
        U32 d;
        char text[5] = {};
    } r;
    static_assert(offsetof(Record, b) == 2 && offsetof(Record, d) == 8 && sizeof(Record) == 20, "layout");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&r);
    // Each field starts at zero (the padding between them holds whatever the
    // stack held before).
    EXPECT_EQ("00", Hex(p, 1));
    EXPECT_EQ("0000", Hex(p + 2, 2));
    EXPECT_EQ("0000", Hex(p + 4, 2));
    EXPECT_EQ("00000000", Hex(p + 8, 4));
    EXPECT_EQ("0000000000", Hex(p + 12, 5));
    r.a = 0x7F;
    r.b = 0x1234;
    r.c = -2;
    r.d = 0x0A4D0001;
    EXPECT_EQ("3412", Hex(p + 2, 2));
    EXPECT_EQ("feff", Hex(p + 4, 2));
    EXPECT_EQ("01004d0a", Hex(p + 8, 4));
    EXPECT_EQ(0x7F, uint8_t(r.a));
    EXPECT_EQ(0x1234, uint16_t(r.b));
    EXPECT_EQ(-2, int16_t(r.c));
    EXPECT_EQ(0x0A4D0001u, uint32_t(r.d));
}

TEST(SrpcDescriptors, BuiltInTests) {
    EXPECT_STREQ("SrpcTest", D_SrpcTest.name);
    EXPECT_EQ(0, D_SrpcTest.id);
    EXPECT_EQ(0, D_SrpcTest.argSize);
    EXPECT_EQ(2, D_SrpcTest.resultSize);
    EXPECT_EQ(10000u, D_SrpcTest.timeout);
    EXPECT_STREQ("SrpcTestp", D_SrpcTestp.name);
    EXPECT_EQ(0xFFFD, D_SrpcTestp.id);
    EXPECT_EQ(1, D_SrpcTestp.argSize);
    EXPECT_EQ(2, D_SrpcTestp.resultSize);
    EXPECT_EQ(nullptr, D_SrpcTest.handler);

    D_SrpcTest_ test(SrpcTestHandler);
    D_SrpcTestp_ testp(SrpcTestpHandler);
    alignas(4) unsigned char result[2] = {0xAA, 0xBB};
    EXPECT_EQ(0, test.Invoke(nullptr, nullptr, result));
    EXPECT_EQ("0000", Hex(result, 2));
    for (unsigned char byte : {0, 1, 2}) {
        result[0] = result[1] = 0xAA;
        EXPECT_EQ(byte == 1 ? 1 : 0, testp.Invoke(nullptr, &byte, result)) << int(byte);
        EXPECT_EQ("0000", Hex(result, 2));
    }
    std::unique_ptr<SrpcDesc> clone(testp.Clone());
    EXPECT_NE(nullptr, dynamic_cast<D_SrpcTestp_*>(clone.get()));
    EXPECT_EQ(nullptr, clone->handler);
    unsigned char zero = 0;
    EXPECT_EQ(1, clone->Invoke(nullptr, &zero, result)) << "a declaration without handler answers nothing";
}

} // namespace
