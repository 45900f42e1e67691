// Bit reader: every read against a plain bit-by-bit reference on random data (the
// window is refilled at every possible offset), and the end rules: overrun past
// bit_length + 8, the clamped position and more_rbsp_data.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "h264/bitreader.h"

namespace {

// Reads bit by bit; past the buffer it reads zeros.
struct Reference {
    const std::vector<uint8_t>& buf;
    uint64_t pos = 0;
    uint32_t bit() {
        uint64_t byte = pos >> 3;
        uint32_t b = byte < buf.size() ? (buf[byte] >> (7 - (pos & 7))) & 1 : 0;
        ++pos;
        return b;
    }
    uint32_t u(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 1 | bit();
        return v;
    }
    uint32_t ue() {
        int lz = 0;
        while (!bit()) ++lz;
        return (lz ? (1u << lz) | u(lz) : 1u) - 1;
    }
};

TEST(BitReader, ReadsMatchABitByBitReferenceAtEveryOffset) {
    std::mt19937 rng(20261221);
    for (int round = 0; round < 200; ++round) {
        // Short codes dominate, as in slice data: bytes with many set bits.
        std::vector<uint8_t> buf(64 + 16);
        for (auto& b : buf) b = uint8_t(rng() | rng());
        uint32_t len = 64 * 8;
        h264::BitReader br(buf.data(), len);
        Reference ref{buf};
        while (ref.pos + 40 < len) {
            int op = int(rng() % 6);
            SCOPED_TRACE(testing::Message() << "round " << round << " pos " << ref.pos << " op " << op);
            switch (op) {
            case 0: {
                int n = 1 + int(rng() % 32);
                ASSERT_EQ(br.u(uint32_t(n)), ref.u(n));
                break;
            }
            case 1: ASSERT_EQ(br.u1(), ref.u(1)); break;
            case 2: ASSERT_EQ(br.ue(), ref.ue()); break;
            case 3: {
                uint32_t k = ref.ue();
                int32_t want = (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
                ASSERT_EQ(br.se(), want);
                break;
            }
            case 4: {
                uint64_t p = ref.pos;
                ASSERT_EQ(br.peek32(), ref.u(32));
                ref.pos = p;
                int n = int(rng() % 33);
                br.skip(uint32_t(n));
                ref.pos += uint64_t(n);
                break;
            }
            default: {
                uint32_t p = uint32_t(ref.pos + rng() % 24);
                br.set_pos(p);
                ref.pos = p;
                break;
            }
            }
            ASSERT_EQ(br.pos(), ref.pos);
            ASSERT_FALSE(br.overrun());
        }
    }
}

TEST(BitReader, LongExpGolombCodes) {
    // ue(v) codes with 16 to 31 leading zeros, which do not fit one 32-bit look.
    for (int lz = 16; lz <= 31; ++lz) {
        std::vector<uint8_t> buf(32, 0);
        uint64_t value = (uint64_t(1) << lz) + 12345 % (uint64_t(1) << lz);  // lz + 1 bits
        int start = 3 + lz % 5;
        for (int i = 0; i <= lz; ++i)
            if (value >> (lz - i) & 1) buf[(start + lz + i) / 8] |= uint8_t(0x80 >> ((start + lz + i) % 8));
        h264::BitReader br(buf.data(), 16 * 8);
        br.skip(uint32_t(start));
        EXPECT_EQ(br.ue(), uint32_t(value - 1)) << lz;
        EXPECT_EQ(br.pos(), uint32_t(start + 2 * lz + 1)) << lz;
        EXPECT_FALSE(br.overrun()) << lz;
    }
    // 32 zero bits are no code: overrun, whatever the position.
    std::vector<uint8_t> zeros(64, 0);
    h264::BitReader br(zeros.data(), 40 * 8);
    EXPECT_EQ(br.ue(), 0u);
    EXPECT_TRUE(br.overrun());
}

TEST(BitReader, EndRules) {
    // Two payload bytes, the stop-bit byte 0x80, then the spare bytes (here non-zero,
    // which must never turn into data).
    std::vector<uint8_t> buf = {0xa5, 0x3c, 0x80, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    struct Case {
        uint32_t skip;        // bits consumed with u()
        bool more, overrun;   // more_rbsp_data(), overrun() afterwards
        uint32_t pos;         // pos() afterwards
    };
    const Case cases[] = {
        {0, true, false, 0},     {15, true, false, 15},  {16, false, false, 16},
        {24, false, false, 24},  {25, false, true, 24},
        {40, false, true, 24},   {90, false, true, 24},
    };
    for (const Case& c : cases) {
        h264::BitReader br(buf.data(), 16);
        for (uint32_t left = c.skip; left > 0;) {
            uint32_t n = left > 7 ? 7 : left;
            br.u(n);
            left -= n;
        }
        EXPECT_EQ(br.more_rbsp_data(), c.more) << c.skip;
        EXPECT_EQ(br.overrun(), c.overrun) << c.skip;
        EXPECT_EQ(br.pos(), c.pos) << c.skip;
    }
    // The overrun stays once set, also after moving back.
    h264::BitReader br(buf.data(), 16);
    br.u(30);
    br.u(1);
    br.set_pos(0);
    EXPECT_TRUE(br.overrun());
    // Reading on and on past the end stays inside the spare bytes (ASan checks) and
    // keeps the position at the limit.
    for (int i = 0; i < 100; ++i) br.u(32);
    EXPECT_EQ(br.pos(), 24u);
}

TEST(BitReader, MoreRbspDataInsideTheStopByte) {
    // Stop-bit byte 1011 0000: data bits 1, 0, 1, then the stop bit and its zeros.
    std::vector<uint8_t> buf = {0xb0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const bool want[] = {true, true, true, false};
    for (uint32_t p = 0; p < 4; ++p) {
        h264::BitReader br(buf.data(), 0);
        if (p) br.u(p);
        EXPECT_EQ(br.more_rbsp_data(), want[p]) << p;
    }
}

}  // namespace
