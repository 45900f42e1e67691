// CAVLC residual blocks (H.264 9.2) as inline code, so that the macroblock layer reads
// each block with the bit reader held in registers and places every level straight
// into its coefficient block.
#pragma once

#include <cstdint>

#include "h264/bitreader.h"

namespace h264 {
namespace cavlc {

// A prefix code read with two lookups: the first 8 bits, then up to 8 more.
class VlcTable {
public:
    struct Entry {
        int16_t val;      // symbol, or the offset of the second-level table
        uint8_t len;      // code length; 0 for a second-level pointer or no code
        uint8_t sub_bits;
    };

    void add(int len, uint32_t code, int val) { codes_[n_codes_++] = {len, code, val}; }
    void build();

    // Returns the symbol, or -1 when the bits match no code.
    __attribute__((always_inline)) int read(BitReader& br) const {
        uint32_t bits = br.peek32();
        Entry e = t_[bits >> 24];
        if (__builtin_expect(e.len != 0, 1)) {
            br.skip(e.len);
            return e.val;
        }
        if (!e.sub_bits) return -1;
        Entry e2 = t_[e.val + ((bits << 8) >> (32 - e.sub_bits))];
        if (!e2.len) return -1;
        br.skip(e2.len);
        return e2.val;
    }

private:
    struct Code {
        int len;
        uint32_t code;
        int val;
    };
    static constexpr int kCapacity = 1024;
    Code codes_[80] = {};
    int n_codes_ = 0;
    Entry t_[kCapacity] = {};
    int used_ = 0;
};

struct Tables {
    VlcTable coeff_token[4];  // nC classes 0..1, 2..3, 4..7, chroma DC
    VlcTable total_zeros[15];
    VlcTable chroma_dc_zeros[3];
    // run_before for zerosLeft 1..6 by the next three bits: code length << 4 | run.
    uint8_t run_before[6][8];
    Tables();
};
extern const Tables kTables;

// |level| above which suffixLength 1..5 grows by one; 6 stays.
constexpr int kSuffixThreshold[7] = {0, 3, 6, 12, 24, 48, 1 << 30};

// nC -> coeff_token table: 0..1, 2..3, 4..7 -> 0, 1, 2; 8 and above the fixed-length code.
constexpr uint8_t kNcClass[17] = {0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3};

// TotalCoeff << 2 | TrailingOnes, or -1.
inline __attribute__((always_inline)) int coeff_token(BitReader& br, int nc) {
    if (nc < 0) return kTables.coeff_token[3].read(br);
    int cls = nc < 16 ? kNcClass[nc] : 3;
    if (cls < 3) return kTables.coeff_token[cls].read(br);
    uint32_t v = br.u(6);
    if (v == 3) return 0;  // TotalCoeff 0
    int tc = static_cast<int>(v >> 2) + 1, t1 = static_cast<int>(v & 3);
    if (t1 > tc) return -1;
    return tc << 2 | t1;
}

inline __attribute__((always_inline)) int total_zeros(BitReader& br, int total, int max_coeff) {
    if (total < 1 || total >= max_coeff) return -1;
    return max_coeff == 4 ? kTables.chroma_dc_zeros[total - 1].read(br) : kTables.total_zeros[total - 1].read(br);
}

inline __attribute__((always_inline)) int run_before(BitReader& br, int zeros_left) {
    if (zeros_left < 1) return -1;
    uint32_t bits = br.peek32();
    if (zeros_left <= 6) {
        int e = kTables.run_before[zeros_left - 1][bits >> 29];
        br.skip(static_cast<uint32_t>(e >> 4));
        return e & 15;
    }
    // zerosLeft > 6: 111 .. 001 are runs 0..6, then 0001, 00001, ... are 7, 8, ... 14.
    if (bits >= 0x20000000u) {
        br.skip(3);
        return 7 - static_cast<int>(bits >> 29);
    }
    int lz = bits ? __builtin_clz(bits) : 32;
    if (lz > 10) return -1;
    br.skip(static_cast<uint32_t>(lz + 1));
    return 4 + lz;
}

// One residual block: calls put(i, scan_pos, level) for each of the total_coeff
// levels (highest frequency first) and returns total_coeff, or -1 on a syntax error.
// nc is the coeff_token context (-1 for chroma DC).
// Callers keep br in a local copy across a macroblock's blocks so that it stays in
// registers; always inlined, since a call would put it back in memory. On an error the
// reader is left anywhere inside the block.
template <typename Put>
inline __attribute__((always_inline)) int residual_block(BitReader& br, int nc, int max_coeff, Put&& put) {
    int tok = coeff_token(br, nc);
    if (tok <= 0) return tok;
    int total = tok >> 2, t1 = tok & 3;
    if (total > max_coeff) return -1;

    int32_t lev[16];
    {
        // Up to three trailing-one signs, first bit first; entries past t1 are
        // overwritten by the levels below. No branch on the sign bits.
        uint32_t signs = br.peek32();
        lev[0] = 1 - 2 * static_cast<int32_t>(signs >> 31);
        lev[1] = 1 - 2 * static_cast<int32_t>((signs >> 30) & 1);
        lev[2] = 1 - 2 * static_cast<int32_t>((signs >> 29) & 1);
        br.skip(static_cast<uint32_t>(t1));
    }
    int suffix_length = (total > 10 && t1 < 3) ? 1 : 0;
    for (int i = t1; i < total; ++i) {
        uint32_t bits = br.peek32();
        if (bits < 0x10000u) return -1;  // level_prefix above 15
        int prefix = __builtin_clz(bits);
        int code;
        if (prefix < 14) {
            // Prefix and suffix (at most 14 + 1 + 6 bits) inside the bits at hand.
            int len = prefix + 1 + suffix_length;
            code = (prefix << suffix_length) +
                   (suffix_length ? static_cast<int>((bits << (prefix + 1)) >> (32 - suffix_length)) : 0);
            br.skip(static_cast<uint32_t>(len));
        } else {
            br.skip(static_cast<uint32_t>(prefix + 1));
            int suffix_size = (prefix == 14 && suffix_length == 0) ? 4 : (prefix == 15 ? 12 : suffix_length);
            code = prefix << suffix_length;
            if (suffix_size > 0) code += static_cast<int>(br.u(static_cast<uint32_t>(suffix_size)));
            if (prefix == 15 && suffix_length == 0) code += 15;
        }
        if (i == t1 && t1 < 3) code += 2;
        // Even codes are positive levels, odd ones negative: (code + 2) >> 1, negated
        // for odd codes without a branch.
        const int neg = -(code & 1);
        int v = (((code + 2) >> 1) ^ neg) - neg;
        lev[i] = v;
        // suffixLength: at least 1 after the first level, then one more while |level|
        // passes 3 << (suffixLength - 1), up to 6.
        const int mag = (code + 2) >> 1;
        suffix_length += suffix_length == 0;
        suffix_length += mag > kSuffixThreshold[suffix_length];
    }

    int zeros_left = 0;
    if (total < max_coeff) {
        zeros_left = total_zeros(br, total, max_coeff);
        if (zeros_left < 0) return -1;
        // total_zeros beyond the block's room (a 15-coefficient block coded with the
        // 16-coefficient table) cannot be placed.
        if (total + zeros_left > max_coeff) return -1;
    }
    // Coefficients come highest frequency first.
    int p = total + zeros_left - 1;
    int i = 0;
    for (; i < total - 1 && zeros_left > 0; ++i) {
        int run = run_before(br, zeros_left);
        if (run < 0 || run > zeros_left) return -1;
        zeros_left -= run;
        put(i, p, lev[i]);
        p -= run + 1;
    }
    for (; i < total; ++i) put(i, p--, lev[i]);
    return total;
}

}  // namespace cavlc
}  // namespace h264
