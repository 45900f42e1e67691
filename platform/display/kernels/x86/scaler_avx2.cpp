// AVX2 scaler kernels: 16 samples per vertical step, 8 pixels per row step. The column
// pairs are loaded one by one: on the x86-64 server measured (an AMD EPYC) that took 0.59 ms
// per 1280 x 720 -> 806 x 453 picture against 0.73 ms with the gather instruction. Gives the
// portable kernels' bytes; tails shorter than a step go to the portable kernels.
#include <immintrin.h>

#include <cstring>

#include "platform/display/kernels/x86/init_x86.h"

namespace scaler {
namespace {

void vertical_avx2(int16_t* dst, const uint8_t* a, const uint8_t* b, int f, int n) {
    if (n < 16) return vertical_c(dst, a, b, f, n);
    const __m256i w = _mm256_set1_epi32(int32_t(uint32_t(kWeightOne - f) | uint32_t(f) << 16));
    const __m256i round = _mm256_set1_epi32(128);
    // The last step overlaps the one before it instead of reading past the row.
    for (int i = 0;; i += 16) {
        if (i > n - 16) i = n - 16;
        const __m256i va = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
        __m256i r;
        if (f == 0) {
            r = _mm256_slli_epi16(va, kFracBits);
        } else {
            const __m256i vb = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
            // In-lane interleave and in-lane pack keep the samples in order.
            const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(va, vb), w);
            const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(va, vb), w);
            r = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(lo, round), 8),
                                   _mm256_srai_epi32(_mm256_add_epi32(hi, round), 8));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), r);
        if (i == n - 16) break;
    }
}

// The pairs p[idx[k]], p[idx[k] + 1] of eight columns, blended with their weights.
inline __m256i blend8(const int16_t* p, const int32_t* idx, const uint32_t* w) {
    int32_t w32[8];
    for (int k = 0; k < 8; k++) std::memcpy(&w32[k], p + idx[k], 4);
    const __m256i pairs = _mm256_setr_epi32(w32[0], w32[1], w32[2], w32[3], w32[4], w32[5], w32[6], w32[7]);
    const __m256i sum = _mm256_madd_epi16(pairs, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)));
    return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(1 << (kWeightBits - 1))), kWeightBits);
}

inline __m256i pair(int lo, int hi) {
    return _mm256_set1_epi32(int32_t(uint32_t(uint16_t(lo)) | uint32_t(uint16_t(hi)) << 16));
}

void row_avx2(uint32_t* dst, int n, const int16_t* y, const int32_t* lx, const uint32_t* lw, const int16_t* u,
              const int16_t* v, const int32_t* cx, const uint32_t* cw, const ColourCoeffs& c) {
    __m256i kyu[3], kv[3];
    for (int i = 0; i < 3; i++) {
        kyu[i] = pair(c.ky, c.ku[i]);
        kv[i] = pair(c.kv[i], 0);
    }
    const __m256i yoff = _mm256_set1_epi32(c.y_offset), coff = _mm256_set1_epi32(128 << kFracBits);
    const __m256i low = _mm256_set1_epi32(0xffff), round = _mm256_set1_epi32(1 << (kFracBits + kCoeffBits - 1));
    // Per lane: bytes c0[0..3] c1[0..3] c2[0..3] 0[0..3] to c0 c1 c2 0 per pixel.
    const __m256i order = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
                                           0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m256i yy = _mm256_sub_epi32(blend8(y, lx + x, lw + x), yoff);
        const __m256i uu = _mm256_sub_epi32(blend8(u, cx + x, cw + x), coff);
        const __m256i vv = _mm256_sub_epi32(blend8(v, cx + x, cw + x), coff);
        // Every value fits 16 bits: Y' -1024 .. 16320, U' and V' -8192 .. 8128.
        const __m256i yu = _mm256_or_si256(_mm256_and_si256(yy, low), _mm256_slli_epi32(uu, 16));
        const __m256i v0 = _mm256_and_si256(vv, low);
        __m256i out[3];
        for (int i = 0; i < 3; i++) {
            const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(yu, kyu[i]), _mm256_madd_epi16(v0, kv[i]));
            out[i] = _mm256_srai_epi32(_mm256_add_epi32(sum, round), kFracBits + kCoeffBits);
        }
        // Saturating packs clamp to 0 .. 255.
        const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(out[0], out[1]),
                                                  _mm256_packs_epi32(out[2], _mm256_setzero_si256()));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), _mm256_shuffle_epi8(bytes, order));
    }
    if (x < n) row_c(dst + x, n - x, y, lx + x, lw + x, u, v, cx + x, cw + x, c);
}

}  // namespace

void init_scaler_avx2(ScalerKernels* k) {
    k->vertical = vertical_avx2;
    k->row = row_avx2;
}

}  // namespace scaler
