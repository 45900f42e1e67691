// CAVLC code tables (H.264 9.2): coeff_token, total_zeros and run_before, each
// decoded by table lookup (the block reader itself is inline, in mb_cavlc.h).
#include <cassert>
#include <cstdint>

#include "h264/mb_cavlc.h"

namespace h264 {
namespace {

// Table 9-5, coeff_token: code lengths and values by [TotalCoeff][TrailingOnes] for
// 0 <= nC < 2, 2 <= nC < 4, 4 <= nC < 8; nC >= 8 is a 6-bit fixed-length code.
constexpr uint8_t kCoeffTokenLen[3][17][4] = {
    {{1, 0, 0, 0}, {6, 2, 0, 0}, {8, 6, 3, 0}, {9, 8, 7, 5}, {10, 9, 8, 6}, {11, 10, 9, 7},
     {13, 11, 10, 8}, {13, 13, 11, 9}, {13, 13, 13, 10}, {14, 14, 13, 11}, {14, 14, 14, 13},
     {15, 15, 14, 14}, {15, 15, 15, 14}, {16, 15, 15, 15}, {16, 16, 16, 15}, {16, 16, 16, 16},
     {16, 16, 16, 16}},
    {{2, 0, 0, 0}, {6, 2, 0, 0}, {6, 5, 3, 0}, {7, 6, 6, 4}, {8, 6, 6, 4}, {8, 7, 7, 5},
     {9, 8, 8, 6}, {11, 9, 9, 6}, {11, 11, 11, 7}, {12, 11, 11, 9}, {12, 12, 12, 11},
     {12, 12, 12, 11}, {13, 13, 13, 12}, {13, 13, 13, 13}, {13, 14, 13, 13}, {14, 14, 14, 13},
     {14, 14, 14, 14}},
    {{4, 0, 0, 0}, {6, 4, 0, 0}, {6, 5, 4, 0}, {6, 5, 5, 4}, {7, 5, 5, 4}, {7, 5, 5, 4},
     {7, 6, 6, 4}, {7, 6, 6, 4}, {8, 7, 7, 5}, {8, 8, 7, 6}, {9, 8, 8, 7}, {9, 9, 8, 8},
     {9, 9, 9, 8}, {10, 9, 9, 9}, {10, 10, 10, 10}, {10, 10, 10, 10}, {10, 10, 10, 10}},
};
// Codes are right-aligned, so leading zero bits show only through the length table: length 6 with
// value 5 is 000101. Both tables must be edited together, entry by entry.
constexpr uint8_t kCoeffTokenCode[3][17][4] = {
    {{1, 0, 0, 0}, {5, 1, 0, 0}, {7, 4, 1, 0}, {7, 6, 5, 3}, {7, 6, 5, 3}, {7, 6, 5, 4},
     {15, 6, 5, 4}, {11, 14, 5, 4}, {8, 10, 13, 4}, {15, 14, 9, 4}, {11, 10, 13, 12},
     {15, 14, 9, 12}, {11, 10, 13, 8}, {15, 1, 9, 12}, {11, 14, 13, 8}, {7, 10, 9, 12},
     {4, 6, 5, 8}},
    {{3, 0, 0, 0}, {11, 2, 0, 0}, {7, 7, 3, 0}, {7, 10, 9, 5}, {7, 6, 5, 4}, {4, 6, 5, 6},
     {7, 6, 5, 8}, {15, 6, 5, 4}, {11, 14, 13, 4}, {15, 10, 9, 4}, {11, 14, 13, 12},
     {8, 10, 9, 8}, {15, 14, 13, 12}, {11, 10, 9, 12}, {7, 11, 6, 8}, {9, 8, 10, 1},
     {7, 6, 5, 4}},
    {{15, 0, 0, 0}, {15, 14, 0, 0}, {11, 15, 13, 0}, {8, 12, 14, 12}, {15, 10, 11, 11},
     {11, 8, 9, 10}, {9, 14, 13, 9}, {8, 10, 9, 8}, {15, 14, 13, 13}, {11, 14, 10, 12},
     {15, 10, 13, 12}, {11, 14, 9, 12}, {8, 10, 13, 8}, {13, 7, 9, 12}, {9, 12, 11, 10},
     {5, 8, 7, 6}, {1, 4, 3, 2}},
};
// Chroma DC (nC = -1), TotalCoeff 0..4.
constexpr uint8_t kChromaDcTokenLen[5][4] = {
    {2, 0, 0, 0}, {6, 1, 0, 0}, {6, 6, 3, 0}, {6, 7, 7, 6}, {6, 8, 8, 7}};
constexpr uint8_t kChromaDcTokenCode[5][4] = {
    {1, 0, 0, 0}, {7, 1, 0, 0}, {4, 6, 1, 0}, {3, 3, 2, 5}, {2, 3, 2, 0}};

// Tables 9-7, 9-8: total_zeros by TotalCoeff 1..15 (4x4 blocks).
constexpr uint8_t kTotalZerosLen[15][16] = {
    {1, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 9}, {3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 6, 6, 6, 6},
    {4, 3, 3, 3, 4, 4, 3, 3, 4, 5, 5, 6, 5, 6}, {5, 3, 4, 4, 3, 3, 3, 4, 3, 4, 5, 5, 5},
    {4, 4, 4, 3, 3, 3, 3, 3, 4, 5, 4, 5}, {6, 5, 3, 3, 3, 3, 3, 3, 4, 3, 6},
    {6, 5, 3, 3, 3, 2, 3, 4, 3, 6}, {6, 4, 5, 3, 2, 2, 3, 3, 6}, {6, 6, 4, 2, 2, 3, 2, 5},
    {5, 5, 3, 2, 2, 2, 4}, {4, 4, 3, 3, 1, 3}, {4, 4, 2, 1, 3}, {3, 3, 1, 2}, {2, 2, 1}, {1, 1}};
// Row TotalCoeff - 1 has 17 - TotalCoeff real entries; the rest are zero fill that the constructor
// must not add.
constexpr uint8_t kTotalZerosCode[15][16] = {
    {1, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 1}, {7, 6, 5, 4, 3, 5, 4, 3, 2, 3, 2, 3, 2, 1, 0},
    {5, 7, 6, 5, 4, 3, 4, 3, 2, 3, 2, 1, 1, 0}, {3, 7, 5, 4, 6, 5, 4, 3, 3, 2, 2, 1, 0},
    {5, 4, 3, 7, 6, 5, 4, 3, 2, 1, 1, 0}, {1, 1, 7, 6, 5, 4, 3, 2, 1, 1, 0},
    {1, 1, 5, 4, 3, 3, 2, 1, 1, 0}, {1, 1, 1, 3, 3, 2, 2, 1, 0}, {1, 0, 1, 3, 2, 1, 1, 1},
    {1, 0, 1, 3, 2, 1, 1}, {0, 1, 1, 2, 1, 3}, {0, 1, 1, 1, 1}, {0, 1, 1, 1}, {0, 1, 1}, {0, 1}};
// Table 9-9a: chroma DC total_zeros by TotalCoeff 1..3.
constexpr uint8_t kChromaDcZerosLen[3][4] = {{1, 2, 3, 3}, {1, 2, 2}, {1, 1}};
constexpr uint8_t kChromaDcZerosCode[3][4] = {{1, 1, 1, 0}, {1, 1, 0}, {1, 0}};
// Table 9-10: run_before by zerosLeft 1..6 and > 6.
constexpr uint8_t kRunBeforeLen[7][15] = {
    {1, 1}, {1, 2, 2}, {2, 2, 2, 2}, {2, 2, 2, 3, 3}, {2, 2, 3, 3, 3, 3}, {2, 3, 3, 3, 3, 3, 3},
    {3, 3, 3, 3, 3, 3, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
constexpr uint8_t kRunBeforeCode[7][15] = {
    {1, 0}, {1, 1, 0}, {3, 2, 1, 0}, {3, 2, 1, 1, 0}, {3, 2, 3, 2, 1, 0}, {3, 0, 1, 3, 2, 5, 4},
    {7, 6, 5, 4, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1}};

}  // namespace

namespace cavlc {

// Turns the added codes into a two-level lookup. The first 256 entries are indexed by the next 8
// bits of the stream; codes longer than that go through a link to a second table placed after
// them. All codes must be added first, and they must be prefix-free, or entries would overwrite
// each other. Entries must also start with sub_bits 0, since that is how the second pass sees that
// a prefix has no table yet.
void VlcTable::build() {
    used_ = 256;
    for (int i = 0; i < n_codes_; ++i) {
        const Code& c = codes_[i];
        if (c.len <= 8) {
            // A short code owns every index that begins with it: code 01 (length 2) fills entries
            // 64..127, so the bits after it do not matter.
            uint32_t first = c.code << (8 - c.len);
            for (uint32_t k = 0; k < (1u << (8 - c.len)); ++k)
                t_[first + k] = {static_cast<int16_t>(c.val), static_cast<uint8_t>(c.len), 0};
        }
    }
    // Second level: one table per 8-bit prefix, sized by its longest code.
    for (int i = 0; i < n_codes_; ++i) {
        const Code& c = codes_[i];
        if (c.len <= 8) continue;
        uint32_t prefix = c.code >> (c.len - 8);
        Entry& e = t_[prefix];
        // The first long code met with this prefix reserves the table for all of them, so the scan
        // has to find the longest one before anything is placed.
        if (e.sub_bits == 0) {
            int bits = 0;
            for (int j = 0; j < n_codes_; ++j)
                if (codes_[j].len > 8 && (codes_[j].code >> (codes_[j].len - 8)) == prefix)
                    bits = codes_[j].len - 8 > bits ? codes_[j].len - 8 : bits;
            // In a link, val is the start of the second table and len is 0, which sets it apart
            // from a real code, whose length is at least 1.
            e = {static_cast<int16_t>(used_), 0, static_cast<uint8_t>(bits)};
            used_ += 1 << bits;
            assert(used_ <= kCapacity);
        }
        // The bits after the prefix are left-aligned in the second table's index. In the first
        // coeff_token table, length 11 with value 7 has prefix 0, whose longest code has 16 bits,
        // so sub_bits is 8; the 3 remaining bits 111 fill offsets 224..255. The stored length
        // still counts the 8 prefix bits.
        int rest = c.len - 8;
        uint32_t low = c.code & ((1u << rest) - 1);
        uint32_t first = low << (e.sub_bits - rest);
        for (uint32_t k = 0; k < (1u << (e.sub_bits - rest)); ++k)
            t_[e.val + first + k] = {static_cast<int16_t>(c.val), static_cast<uint8_t>(c.len), 0};
    }
}

// Loads each table with add and then calls build once on it. The loop bounds matter as much as the
// data: a padding entry of length 0 would count as a short code in build and overwrite all 256
// first-level entries.
Tables::Tables() : run_before{} {
    for (int c = 0; c < 3; ++c) {
        // The symbol packs both counts, TotalCoeff above the low two bits and TrailingOnes in
        // them: 5 coefficients with 3 trailing ones give 23.
        for (int tc = 0; tc <= 16; ++tc)
            for (int t1 = 0; t1 <= 3 && t1 <= tc; ++t1)
                coeff_token[c].add(kCoeffTokenLen[c][tc][t1], kCoeffTokenCode[c][tc][t1], tc << 2 | t1);
        coeff_token[c].build();
    }
    // Chroma DC takes the fourth coeff_token slot. Its longest code has 8 bits, so it needs no
    // second level.
    for (int tc = 0; tc <= 4; ++tc)
        for (int t1 = 0; t1 <= 3 && t1 <= tc; ++t1)
            coeff_token[3].add(kChromaDcTokenLen[tc][t1], kChromaDcTokenCode[tc][t1], tc << 2 | t1);
    coeff_token[3].build();
    for (int tc = 1; tc <= 15; ++tc) {
        // A 4x4 block has 16 positions, so at most 16 - tc zeros can precede the last coefficient.
        // Only tc = 1 has 9-bit codes and thus second-level tables.
        for (int z = 0; z <= 16 - tc; ++z) total_zeros[tc - 1].add(kTotalZerosLen[tc - 1][z], kTotalZerosCode[tc - 1][z], z);
        total_zeros[tc - 1].build();
    }
    for (int tc = 1; tc <= 3; ++tc) {
        // Same limit with the 4 chroma DC positions; tc = 4 leaves no room for zeros and has no
        // table.
        for (int z = 0; z <= 4 - tc; ++z)
            chroma_dc_zeros[tc - 1].add(kChromaDcZerosLen[tc - 1][z], kChromaDcZerosCode[tc - 1][z], z);
        chroma_dc_zeros[tc - 1].build();
    }
    // zerosLeft 1..6 have codes of at most 3 bits; above 6 the reader counts zeros.
    for (int zl = 1; zl <= 6; ++zl)
        for (int r = 0; r <= zl; ++r) {
            // Indexed directly by the next 3 bits, with the length in the high nibble and the run
            // in the low one. For zl = 3 and r = 2 the code is 01, so entries 2 and 3 both get 2
            // << 4 | 2 = 34. The codes of each row fill all 8 entries.
            int len = kRunBeforeLen[zl - 1][r], code = kRunBeforeCode[zl - 1][r];
            for (int k = 0; k < (1 << (3 - len)); ++k)
                run_before[zl - 1][(code << (3 - len)) + k] = static_cast<uint8_t>(len << 4 | r);
        }
}

// Filled by its constructor during static initialisation and constant from then on. A static
// initialiser in another source file must not rely on it being built already.
const Tables kTables;

}  // namespace cavlc

int read_coeff_token(BitReader& br, int nc) { return cavlc::coeff_token(br, nc); }
int read_total_zeros(BitReader& br, int total, int max_coeff) { return cavlc::total_zeros(br, total, max_coeff); }
int read_run_before(BitReader& br, int zeros_left) { return cavlc::run_before(br, zeros_left); }

// Runs the shared block reader with a callback that splits its results into two parallel arrays:
// pos[i] and level[i] describe the same coefficient. The caller must provide room in both for
// every index the reader reports. Positions are narrowed to a byte, levels keep 32 bits.
int read_residual_block(BitReader& br, int nc, int max_coeff, uint8_t* pos, int32_t* level) {
    return cavlc::residual_block(br, nc, max_coeff, [pos, level](int i, int p, int32_t v) {
        pos[i] = static_cast<uint8_t>(p);
        level[i] = v;
    });
}

}  // namespace h264
