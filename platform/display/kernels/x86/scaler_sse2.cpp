// SSE2 scaler kernels: 16 samples per vertical step, 8 pixels per row step. Gives the
// portable kernels' bytes; tails shorter than a step go to the portable kernels.
#include <emmintrin.h>

#include <cstring>

#include "platform/display/kernels/x86/init_x86.h"

namespace scaler {
namespace {

void vertical_sse2(int16_t* dst, const uint8_t* a, const uint8_t* b, int f, int n) {
    // Below 16 samples the final step could not move back to n - 16, which would be negative.
    if (n < 16) return vertical_c(dst, a, b, f, n);
    const __m128i zero = _mm_setzero_si128();
    // Each 32-bit lane holds the weight of a in its low half and that of b in its high half,
    // matching the interleaved samples that madd multiplies and adds. The largest weight, 16384,
    // still fits a signed 16-bit value.
    const __m128i w = _mm_set1_epi32(int32_t(uint32_t(kWeightOne - f) | uint32_t(f) << 16));
    const __m128i round = _mm_set1_epi32(128);
    // The last step overlaps the one before it instead of reading past the row.
    for (int i = 0;; i += 16) {
        // For n = 20 the steps start at 0 and 4, so dst[4 .. 15] is written twice with equal
        // values. For n = 32 they start at 0 and 16 without overlap.
        if (i > n - 16) i = n - 16;
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        __m128i lo, hi;
        // With f = 0 the formula reduces to a * 64, since the added 128 vanishes in the shift. A
        // shift by 6 gives the same bytes without reading b.
        if (f == 0) {
            lo = _mm_slli_epi16(_mm_unpacklo_epi8(va, zero), kFracBits);
            hi = _mm_slli_epi16(_mm_unpackhi_epi8(va, zero), kFracBits);
        } else {
            const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
            const __m128i a0 = _mm_unpacklo_epi8(va, zero), a1 = _mm_unpackhi_epi8(va, zero);
            const __m128i b0 = _mm_unpacklo_epi8(vb, zero), b1 = _mm_unpackhi_epi8(vb, zero);
            auto blend4 = [&](__m128i x, __m128i y) {
                return _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(x, y), w), round), 8);
            };
            auto blend4h = [&](__m128i x, __m128i y) {
                return _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(x, y), w), round), 8);
            };
            // The blends are at most 255 * 64 = 16320, so the signed pack never saturates here.
            // Low half before high half keeps the samples in source order.
            lo = _mm_packs_epi32(blend4(a0, b0), blend4h(a0, b0));
            hi = _mm_packs_epi32(blend4(a1, b1), blend4h(a1, b1));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 8), hi);
        if (i == n - 16) break;
    }
}

inline __m128i word_at(const int16_t* p, int32_t i) {
    int32_t v;
    // memcpy permits an address that is only 2-byte aligned. The left sample lands in the low half
    // of the word, where the left weight also sits.
    std::memcpy(&v, p + i, 4);
    return _mm_cvtsi32_si128(v);
}

// The pairs p[idx[k]], p[idx[k] + 1] of four columns, blended with their weights.
inline __m128i blend4(const int16_t* p, const int32_t* idx, const uint32_t* w) {
    const __m128i x01 = _mm_unpacklo_epi32(word_at(p, idx[0]), word_at(p, idx[1]));
    const __m128i x23 = _mm_unpacklo_epi32(word_at(p, idx[2]), word_at(p, idx[3]));
    const __m128i pairs = _mm_unpacklo_epi64(x01, x23);
    const __m128i sum = _mm_madd_epi16(pairs, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
    return _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(1 << (kWeightBits - 1))), kWeightBits);
}

struct Channel {
    __m128i yu, v;  // (ky, ku) and (kv, 0) pairs
};

// The casts to 16 bits stop the sign bits of a negative lo from overwriting hi: pair(-1, 2) gives
// 0x0002ffff.
inline __m128i pair(int lo, int hi) { return _mm_set1_epi32(int32_t(uint32_t(uint16_t(lo)) | uint32_t(uint16_t(hi)) << 16)); }

// Four pixels' channel from Y' | U' << 16 pairs and V' words.
inline __m128i channel4(__m128i yu, __m128i v, const Channel& c) {
    // The first madd yields ky * Y' + ku * U', the second kv * V' plus zero. With coefficients
    // below 2^15 in size the total stays under 2^31, so 32-bit lanes suffice.
    const __m128i sum = _mm_add_epi32(_mm_madd_epi16(yu, c.yu), _mm_madd_epi16(v, c.v));
    return _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(1 << (kFracBits + kCoeffBits - 1))),
                          kFracBits + kCoeffBits);
}

void row_sse2(uint32_t* dst, int n, const int16_t* y, const int32_t* lx, const uint32_t* lw, const int16_t* u,
              const int16_t* v, const int32_t* cx, const uint32_t* cw, const ColourCoeffs& c) {
    const Channel ch[3] = {{pair(c.ky, c.ku[0]), pair(c.kv[0], 0)},
                           {pair(c.ky, c.ku[1]), pair(c.kv[1], 0)},
                           {pair(c.ky, c.ku[2]), pair(c.kv[2], 0)}};
    const __m128i yoff = _mm_set1_epi32(c.y_offset), coff = _mm_set1_epi32(128 << kFracBits);
    // Masking with low clears the sign bits of a negative Y', which would otherwise corrupt the U'
    // that is or-ed into the upper half.
    const __m128i low = _mm_set1_epi32(0xffff), zero = _mm_setzero_si128();
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        __m128i out[3][2];
        // Each half step handles four columns; the two halves meet again in the packs below.
        for (int h = 0; h < 2; h++) {
            const int k = x + 4 * h;
            const __m128i yy = _mm_sub_epi32(blend4(y, lx + k, lw + k), yoff);
            const __m128i uu = _mm_sub_epi32(blend4(u, cx + k, cw + k), coff);
            const __m128i vv = _mm_sub_epi32(blend4(v, cx + k, cw + k), coff);
            // Every value fits 16 bits: Y' -1024 .. 16320, U' and V' -8192 .. 8128.
            const __m128i yu = _mm_or_si128(_mm_and_si128(yy, low), _mm_slli_epi32(uu, 16));
            const __m128i v0 = _mm_and_si128(vv, low);
            for (int i = 0; i < 3; i++) out[i][h] = channel4(yu, v0, ch[i]);
        }
        // Saturating packs clamp to 0 .. 255; then bytes c0 c1 c2 0 per pixel.
        const __m128i p01 = _mm_packus_epi16(_mm_packs_epi32(out[0][0], out[0][1]), _mm_packs_epi32(out[1][0], out[1][1]));
        const __m128i p2 = _mm_packus_epi16(_mm_packs_epi32(out[2][0], out[2][1]), zero);
        // p01 holds eight c0 bytes followed by eight c1 bytes. Moving the upper half down lets the
        // interleave pair c0 with c1 for each pixel, and the 16-bit interleaves below then append
        // c2 and 0.
        const __m128i c01 = _mm_unpacklo_epi8(p01, _mm_unpackhi_epi64(p01, p01));
        const __m128i c2z = _mm_unpacklo_epi8(p2, zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_unpacklo_epi16(c01, c2z));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x + 4), _mm_unpackhi_epi16(c01, c2z));
    }
    // For n = 21 two steps cover 16 pixels and row_c does the last 5. Only dst and the per-column
    // tables advance; y, u and v stay at the row start because the indices count from there.
    if (x < n) row_c(dst + x, n - x, y, lx + x, lw + x, u, v, cx + x, cw + x, c);
}

}  // namespace

// Replaces both entries; at the AVX2 level init_scaler_avx2 runs afterwards and replaces them
// again.
void init_scaler_sse2(ScalerKernels* k) {
    k->vertical = vertical_sse2;
    k->row = row_sse2;
}

}  // namespace scaler
