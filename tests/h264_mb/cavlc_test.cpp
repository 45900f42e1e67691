// CAVLC code tables and residual block parsing on hand-built bit strings.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/h264_mb/mb_test_util.h"

namespace {

using h264test::BitWriter;

// Decodes every 16-bit pattern with `read` and checks that each expected symbol has
// exactly one code: all patterns that start with it decode to it with one length.
template <typename Read>
void expect_one_code_per_symbol(Read read, const std::vector<int>& symbols, const char* what) {
    // Both maps are keyed by the decoded symbol: the code length it was first seen with, and how
    // many of the 65536 patterns decode to it.
    std::map<int, int> len_of, hits;
    for (uint32_t p = 0; p < 65536; ++p) {
        // The pattern goes in high byte first, so its top bit is read first. The other 14 bytes
        // are zero and lie beyond the 16-bit length given to the reader.
        uint8_t buf[16] = {uint8_t(p >> 8), uint8_t(p)};
        h264::BitReader br(buf, 16);
        int s = read(br);
        // A negative result means no code matches. Such patterns are allowed, since a table need
        // not use up the whole code space.
        if (s < 0) continue;
        int len = int(br.pos());
        // A longer length would make the shift by 16 - len_of[s] below negative.
        ASSERT_LE(len, 16) << what;
        if (len_of.count(s)) {
            ASSERT_EQ(len_of[s], len) << what << " symbol " << s;
        }
        len_of[s] = len;
        ++hits[s];
    }
    // Equal sizes, together with the presence check for each symbol below, rule out decoded
    // symbols that are not in the list.
    ASSERT_EQ(len_of.size(), symbols.size()) << what;
    for (int s : symbols) {
        ASSERT_TRUE(len_of.count(s)) << what << " symbol " << s << " has no code";
        // A code of length L is the prefix of 2^(16 - L) patterns, so a 6-bit code must be hit
        // 1024 times. This also catches a second code of equal length for the same symbol, which
        // the length comparison above lets through.
        EXPECT_EQ(hits[s], 1 << (16 - len_of[s])) << what << " symbol " << s;
    }
}

TEST(Cavlc, EveryTableHasOneCodePerSymbol) {
    std::vector<int> tokens, dc_tokens;
    for (int tc = 0; tc <= 16; ++tc)
        for (int t1 = 0; t1 <= 3 && t1 <= tc; ++t1) {
            // A token holds the coefficient count above two bits of trailing ones: (5, 3) becomes
            // 5 << 2 | 3 = 23.
            tokens.push_back(tc << 2 | t1);
            if (tc <= 4) dc_tokens.push_back(tc << 2 | t1);
        }
    // These values include both ends of each nC class: 0-1, 2-3, 4-7, and 8 and up.
    for (int nc : {0, 1, 2, 3, 4, 7, 8, 16})
        expect_one_code_per_symbol([nc](h264::BitReader& br) { return h264::read_coeff_token(br, nc); }, tokens,
                                   "coeff_token");
    expect_one_code_per_symbol([](h264::BitReader& br) { return h264::read_coeff_token(br, -1); }, dc_tokens,
                               "chroma DC coeff_token");
    // Coefficients and zeros share 16 positions, so tc leaves at most 16 - tc zeros. A full block
    // of 16 has no total_zeros code and is left out.
    for (int tc = 1; tc <= 15; ++tc) {
        std::vector<int> zeros;
        for (int z = 0; z <= 16 - tc; ++z) zeros.push_back(z);
        expect_one_code_per_symbol([tc](h264::BitReader& br) { return h264::read_total_zeros(br, tc, 16); }, zeros,
                                   "total_zeros");
    }
    for (int tc = 1; tc <= 3; ++tc) {
        std::vector<int> zeros;
        for (int z = 0; z <= 4 - tc; ++z) zeros.push_back(z);
        expect_one_code_per_symbol([tc](h264::BitReader& br) { return h264::read_total_zeros(br, tc, 4); }, zeros,
                                   "chroma DC total_zeros");
    }
    // All zeros-left values above 6 share one table, with runs up to 14. The reader must therefore
    // return 14 even for zl 7; the limit against the zeros really left is tested through
    // read_residual_block below.
    for (int zl = 1; zl <= 7; ++zl) {
        std::vector<int> runs;
        for (int r = 0; r <= (zl < 7 ? zl : 14); ++r) runs.push_back(r);
        expect_one_code_per_symbol([zl](h264::BitReader& br) { return h264::read_run_before(br, zl); }, runs,
                                   "run_before");
    }
}

// Codes as printed in the standard's tables, one per nC class and a few long ones.
TEST(Cavlc, CoeffTokenCodesFromTheTables) {
    struct Case { int nc; const char* bits; int tc, t1; };
    // The nC 8 codes have six fixed bits: count minus 1 in four, trailing ones in two, so (16, 3)
    // is 1111 11. The pattern 0000 11 would mean one coefficient with three trailing ones, which
    // is impossible, and stands for (0, 0).
    const Case cases[] = {
        {0, "1", 0, 0},           {0, "0001 01", 1, 0},       {0, "0000 100", 5, 3},
        {0, "0000 0000 0000 1000", 16, 3}, {0, "0000 0000 0000 1010", 15, 1},
        {2, "11", 0, 0},          {2, "0101", 3, 3},          {2, "0000 0000 0001 10", 16, 1},
        {4, "1111", 0, 0},        {4, "1100", 3, 3},          {4, "0000 0000 01", 16, 0},
        {8, "0000 11", 0, 0},     {8, "0000 00", 1, 0},       {8, "1111 11", 16, 3},
        {-1, "01", 0, 0},         {-1, "1", 1, 1},            {-1, "0000 000", 4, 3},
    };
    for (const Case& c : cases) {
        BitWriter bw;
        bw.bits(c.bits);
        auto br = bw.raw_reader();
        int tok = h264::read_coeff_token(br, c.nc);
        EXPECT_EQ(tok, c.tc << 2 | c.t1) << "nC " << c.nc << " code " << c.bits;
        EXPECT_EQ(br.pos(), bw.size_bits()) << c.bits;
    }
}

struct Coeff { int pos, level; };

// Returns the coefficients in decoding order, highest scan position first. On failure *total is
// negative and the list is empty; the check that all bits were consumed applies only to success.
std::vector<Coeff> decode_block(BitWriter& bw, int nc, int max, int* total) {
    auto br = bw.raw_reader();
    uint8_t pos[16];
    int32_t lev[16];
    *total = h264::read_residual_block(br, nc, max, pos, lev);
    std::vector<Coeff> out;
    for (int i = 0; i < *total; ++i) out.push_back({pos[i], lev[i]});
    if (*total >= 0) {
        EXPECT_EQ(br.pos(), bw.size_bits()) << "bits left over";
    }
    return out;
}

TEST(Cavlc, BlockWithTrailingOnesLevelsAndRuns) {
    // Scan order 0, 3, -1, 0, 0, -1, 1, 0, 1: TotalCoeff 5, TrailingOnes 3, total_zeros 4.
    BitWriter bw;
    bw.bits("0000 100");        // coeff_token (5, 3), nC 0
    bw.bits("001");             // trailing ones +1 +1 -1 (highest frequency first)
    bw.bits("01");              // level -1: levelCode 1, suffixLength 0
    bw.bits("001 0");           // level 3: levelCode 4, suffixLength 1
    bw.bits("110");             // total_zeros 4 for TotalCoeff 5
    bw.bits("10 11 01 1");      // run_before 1 (zl 4), 0 (zl 3), 2 (zl 3), 0 (zl 1)
    int total;
    auto c = decode_block(bw, 0, 16, &total);
    // Must stop the test on a mismatch, because the loop below indexes five entries of c.
    ASSERT_EQ(total, 5);
    // The highest position is 5 + 4 - 1 = 8. Each next one is lower by 1 plus the run: 8 - 1 - 1 =
    // 6, then 5, then 5 - 1 - 2 = 2, then 1. The last coefficient has no run_before; the one zero
    // left lies below it.
    const Coeff want[] = {{8, 1}, {6, 1}, {5, -1}, {2, -1}, {1, 3}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(c[i].pos, want[i].pos) << i;
        EXPECT_EQ(c[i].level, want[i].level) << i;
    }
}

TEST(Cavlc, LevelEscapesAndSuffixLengthGrowth) {
    struct Case {
        const char* what;
        std::string bits;
        int nc;
        std::vector<std::pair<int, int>> want;  // (position, level) in decoding order
    };
    // Eleven coefficients with no zeros between them fill positions 10 down to 0.
    std::vector<std::pair<int, int>> growth = {{10, 2}, {9, -4}, {8, 1}};
    for (int p = 7; p >= 0; --p) growth.push_back({p, -1});
    const Case cases[] = {
        // coeff_token (1, 0), level_prefix 15, 12-bit suffix 6: levelCode 15 + 15 + 6 + 2
        // = 38 -> +20; total_zeros 0.
        {"level_prefix 15 with suffixLength 0", "0001 01  0000 0000 0000 0001  0000 0000 0110  1", 0, {{0, 20}}},
        // level_prefix 14, 4-bit suffix 1: levelCode 14 + 1 + 2 = 17 -> -9; total_zeros 1.
        {"level_prefix 14 with suffixLength 0", "0001 01  0000 0000 0000 001  0001  011", 0, {{1, -9}}},
        // nC 8 (fixed length): TotalCoeff 11, TrailingOnes 0, so suffixLength starts at 1.
        // prefix 0 suffix 0 -> +2; prefix 3 suffix 1 -> -4, above 3 so suffixLength 2; then
        // levelCode 0 -> +1 and eight levelCode 1 -> -1; total_zeros 0.
        {"TotalCoeff above 10 starts at suffixLength 1 and grows",
         "1010 00  10  0001 1  100  101 101 101 101 101 101 101 101  0000", 8, growth},
    };
    for (const Case& c : cases) {
        BitWriter bw;
        bw.bits(c.bits);
        int total;
        std::vector<std::pair<int, int>> got;
        for (const Coeff& k : decode_block(bw, c.nc, 16, &total)) got.push_back({k.pos, k.level});
        EXPECT_EQ(total, int(c.want.size())) << c.what;
        EXPECT_EQ(got, c.want) << c.what;
    }
}

TEST(Cavlc, MalformedBlocksFail) {
    struct Case { const char* what; std::string bits; int nc, max; };
    // Apart from the pattern without a coeff_token and the level_prefix case, these use valid
    // codes that contradict the block. In the run_before case total_zeros is 7 but the run is 14;
    // in the last case 1 coefficient plus 15 zeros needs 16 positions where 15 exist.
    const Case cases[] = {
        {"16 coefficients in a 15-coefficient block", "0000 0000 0000 0100", 0, 15},
        {"level_prefix 16", "0001 01 0000 0000 0000 0000 1", 0, 16},
        {"run_before beyond zeros left", "001 00 0011 0000 0000 001", 0, 16},
        {"no coeff_token code", "0000 0000 0000 0000", 0, 16},
        {"total_zeros beyond a 15-coefficient block", "0001 01 1 0000 0000 1", 0, 15},
    };
    for (const Case& c : cases) {
        BitWriter bw;
        bw.bits(c.bits);
        int total;
        decode_block(bw, c.nc, c.max, &total);
        EXPECT_EQ(total, -1) << c.what;
    }
}

}  // namespace
