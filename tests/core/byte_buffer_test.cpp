#include "core/byte_buffer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

TEST(BufferWriter, PutsValuesMostSignificantByteFirstAndStopsAtTheEnd) {
    BufferWriter w(7);
    EXPECT_TRUE(w.owned);
    w.put(uint32_t(0x01020304)).put(int16_t(-2)).put(uint8_t(0xAB));
    EXPECT_EQ(7u, w.pos);
    EXPECT_TRUE(w.full());
    const unsigned char expected[] = {0x01, 0x02, 0x03, 0x04, 0xFF, 0xFE, 0xAB};
    EXPECT_EQ(0, std::memcmp(expected, w.data, 7));
    w.put(uint8_t(1));
    EXPECT_EQ(7u, w.pos);
    EXPECT_EQ(0, w.write("x", 1));
}

TEST(BufferWriter, ShortRoomTakesTheLeadingBytes) {
    unsigned char buf[8];
    std::memset(buf, 0xEE, sizeof buf);
    {
        BufferWriter w(buf, 3);
        EXPECT_FALSE(w.owned);
        w.put(uint8_t(9)).put(uint32_t(0xA1B2C3D4));
        EXPECT_EQ(3u, w.pos);
        EXPECT_TRUE(w.full());
    } // the caller's buffer is not freed (ASan would tell)
    const unsigned char expected[] = {0x09, 0xA1, 0xB2, 0xEE};
    EXPECT_EQ(0, std::memcmp(expected, buf, 4));

    BufferWriter w(buf, 4);
    EXPECT_EQ(3, w.write("abcdef", 3));
    EXPECT_EQ(1, w.write("xyz", 3));
    EXPECT_EQ(0, w.write("q", -1));
    EXPECT_EQ(0, std::memcmp("abcx", buf, 4));
}

TEST(BufferReader, GetsValuesAndStopsAtTheEnd) {
    const unsigned char bytes[] = {0x00, 0x10, 0xFF, 0xFF, 0xFF, 0xFE};
    BufferReader r(bytes, sizeof bytes);
    uint16_t a = 0;
    int32_t b = 0;
    r.get(a).get(b);
    EXPECT_EQ(16, a);
    EXPECT_EQ(-2, b);
    EXPECT_TRUE(r.at_end());
    char c = 'k';
    EXPECT_EQ(0, r.read(&c, 1));
    EXPECT_EQ('k', c);
    uint8_t u = 5;
    r.get(u);
    EXPECT_EQ(5, u);
}

TEST(BufferReader, ShortDataFillsTheLeadingBytesOfTheValue) {
    const unsigned char bytes[] = {0x7F, 0x12, 0x34};
    BufferReader r(bytes, sizeof bytes);
    int8_t s = 0;
    r.get(s);
    EXPECT_EQ(0x7F, s);
    uint32_t v = 0xAABBCCDD;
    r.get(v);
    EXPECT_EQ(0x1234CCDDu, v);
    EXPECT_TRUE(r.at_end());
}

TEST(BufferReader, SkipAndReadAreClipped) {
    const unsigned char bytes[] = {1, 2, 3, 4, 5, 6};
    BufferReader r(bytes, sizeof bytes);
    EXPECT_EQ(2u, r.skip(2));
    EXPECT_EQ(2u, r.skip(-4));
    unsigned char out[10] = {0};
    EXPECT_EQ(0, r.read(out, -1));
    EXPECT_EQ(3, r.read(out, 3));
    EXPECT_EQ(5, out[2]);
    EXPECT_EQ(6u, r.skip(100));
    EXPECT_TRUE(r.at_end());

    BufferReader again(bytes, sizeof bytes);
    again.skip(2);
    EXPECT_EQ(6u, again.skip(100));
}

TEST(ByteBuffers, RoundTripEveryWidth) {
    BufferWriter w(15);
    w.put(uint8_t(200)).put(int8_t(-100)).put(uint16_t(65000)).put(int16_t(-30000));
    w.put(uint32_t(4000000000u)).put(int32_t(-2000000000)).put(uint8_t(1));
    ASSERT_EQ(15u, w.pos);
    BufferReader r(w.data, w.pos);
    uint8_t a;
    int8_t b;
    uint16_t c;
    int16_t d;
    uint32_t e;
    int32_t f;
    uint8_t g;
    r.get(a).get(b).get(c).get(d).get(e).get(f).get(g);
    EXPECT_EQ(200, a);
    EXPECT_EQ(-100, b);
    EXPECT_EQ(65000, c);
    EXPECT_EQ(-30000, d);
    EXPECT_EQ(4000000000u, e);
    EXPECT_EQ(-2000000000, f);
    EXPECT_EQ(1, g);
    EXPECT_TRUE(r.at_end());
}
