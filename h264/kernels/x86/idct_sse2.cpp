// SSE2 inverse transforms (H.264 8.5.12, 8.5.10). The 4x4 transform runs in 32-bit lanes
// so that every int16 input gives the reference's result, not only those of conforming
// streams.
#include <emmintrin.h>

#include <cstring>

#include "h264/kernels/x86/sets_x86.h"

namespace h264 {
namespace {

inline void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
    __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(t0, t1);
    b = _mm_unpackhi_epi64(t0, t1);
    c = _mm_unpacklo_epi64(t2, t3);
    d = _mm_unpackhi_epi64(t2, t3);
}

// One 1-D pass over four vectors x0..x3 (element-wise): the butterfly of 8.5.12.2.
inline void butterfly(__m128i& x0, __m128i& x1, __m128i& x2, __m128i& x3) {
    __m128i e0 = _mm_add_epi32(x0, x2), e1 = _mm_sub_epi32(x0, x2);
    __m128i e2 = _mm_sub_epi32(_mm_srai_epi32(x1, 1), x3), e3 = _mm_add_epi32(x1, _mm_srai_epi32(x3, 1));
    x0 = _mm_add_epi32(e0, e3);
    x1 = _mm_add_epi32(e1, e2);
    x2 = _mm_sub_epi32(e1, e2);
    x3 = _mm_sub_epi32(e0, e3);
}

inline __m128i widen(__m128i v16) { return _mm_srai_epi32(_mm_unpacklo_epi16(v16, v16), 16); }
inline __m128i widen_hi(__m128i v16) { return _mm_srai_epi32(_mm_unpackhi_epi16(v16, v16), 16); }

inline __m128i load4(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}
inline void store4(uint8_t* p, __m128i v) {
    int32_t x = _mm_cvtsi128_si32(v);
    std::memcpy(p, &x, 4);
}

// Adds the 16-bit residual rows (r01: rows 0 and 1, r23: rows 2 and 3) with clipping.
inline void add_rows(uint8_t* dst, ptrdiff_t stride, __m128i r01, __m128i r23) {
    const __m128i z = _mm_setzero_si128();
    __m128i p01 = _mm_unpacklo_epi32(load4(dst), load4(dst + stride));
    __m128i p23 = _mm_unpacklo_epi32(load4(dst + 2 * stride), load4(dst + 3 * stride));
    p01 = _mm_adds_epi16(_mm_unpacklo_epi8(p01, z), r01);
    p23 = _mm_adds_epi16(_mm_unpacklo_epi8(p23, z), r23);
    __m128i out = _mm_packus_epi16(p01, p23);
    store4(dst, out);
    store4(dst + stride, _mm_srli_si128(out, 4));
    store4(dst + 2 * stride, _mm_srli_si128(out, 8));
    store4(dst + 3 * stride, _mm_srli_si128(out, 12));
}

void idct4x4_add(uint8_t* dst, ptrdiff_t stride, int16_t* coeffs) {
    __m128i* c = reinterpret_cast<__m128i*>(coeffs);
    __m128i c01 = _mm_load_si128(c), c23 = _mm_load_si128(c + 1);
    // Rows c[i][0..3] as 32-bit vectors; transpose so that x_j holds column j of all rows.
    __m128i x0 = widen(c01), x1 = widen_hi(c01), x2 = widen(c23), x3 = widen_hi(c23);
    transpose4(x0, x1, x2, x3);
    butterfly(x0, x1, x2, x3);  // horizontal: x_j[i] = f[i][j]
    transpose4(x0, x1, x2, x3);  // x_i[j] = f[i][j]
    butterfly(x0, x1, x2, x3);  // vertical: x_i[j] = h[i][j]
    const __m128i k32 = _mm_set1_epi32(32);
    x0 = _mm_srai_epi32(_mm_add_epi32(x0, k32), 6);
    x1 = _mm_srai_epi32(_mm_add_epi32(x1, k32), 6);
    x2 = _mm_srai_epi32(_mm_add_epi32(x2, k32), 6);
    x3 = _mm_srai_epi32(_mm_add_epi32(x3, k32), 6);
    // |h| < 2^23, so (h + 32) >> 6 fits 16 bits; saturation would not change the clip.
    add_rows(dst, stride, _mm_packs_epi32(x0, x1), _mm_packs_epi32(x2, x3));
    _mm_store_si128(c, _mm_setzero_si128());
    _mm_store_si128(c + 1, _mm_setzero_si128());
}

// clip(x + dc) as a saturating add of max(dc, 0) and a saturating subtraction of
// max(-dc, 0), on bytes: one of the two is 0.
void idct4x4_dc_add(uint8_t* dst, ptrdiff_t stride, int16_t* coeffs) {
    int dc = (coeffs[0] + 32) >> 6;
    coeffs[0] = 0;
    int up = dc > 0 ? (dc > 255 ? 255 : dc) : 0, down = dc < 0 ? (dc < -255 ? 255 : -dc) : 0;
    const __m128i add = _mm_set1_epi8(static_cast<char>(up)), sub = _mm_set1_epi8(static_cast<char>(down));
    for (int y = 0; y < 4; ++y, dst += stride) store4(dst, _mm_subs_epu8(_mm_adds_epu8(load4(dst), add), sub));
}

constexpr int kDcScale[6] = {10, 11, 13, 14, 16, 18};

// H.264 8.5.10: the Hadamard transform in 32-bit lanes; the scaling and the scatter to the
// blocks' DC positions are scalar (16 stores at a stride of 16 coefficients).
void luma_dc_dequant(int16_t* coeffs, int16_t* dc, int qp) {
    __m128i d01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dc));
    __m128i d23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dc + 8));
    __m128i x0 = widen(d01), x1 = widen_hi(d01), x2 = widen(d23), x3 = widen_hi(d23);
    auto hadamard = [](__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
        __m128i s0 = _mm_add_epi32(a, b), s1 = _mm_sub_epi32(a, b);
        __m128i s2 = _mm_add_epi32(c, d), s3 = _mm_sub_epi32(c, d);
        a = _mm_add_epi32(s0, s2);  // a + b + c + d
        b = _mm_sub_epi32(s0, s2);  // a + b - c - d
        c = _mm_sub_epi32(s1, s3);  // a - b - c + d
        d = _mm_add_epi32(s1, s3);  // a - b + c - d
    };
    transpose4(x0, x1, x2, x3);
    hadamard(x0, x1, x2, x3);
    transpose4(x0, x1, x2, x3);
    hadamard(x0, x1, x2, x3);  // x_i[j] = g for block row i, column j
    alignas(16) int32_t g[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(g), x0);
    _mm_store_si128(reinterpret_cast<__m128i*>(g + 4), x1);
    _mm_store_si128(reinterpret_cast<__m128i*>(g + 8), x2);
    _mm_store_si128(reinterpret_cast<__m128i*>(g + 12), x3);
    const int64_t scale = kDcScale[qp % 6];
    const int shift = qp / 6;
    for (int i = 0; i < 16; ++i) {
        int64_t v = ((int64_t(g[i]) * scale) * (int64_t(1) << shift) + 2) >> 2;
        coeffs[i * 16] = static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dc), _mm_setzero_si128());
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dc + 8), _mm_setzero_si128());
}

}  // namespace

void init_idct_sse2(DecoderKernels* k) {
    k->idct4x4_add = idct4x4_add;
    k->idct4x4_dc_add = idct4x4_dc_add;
    k->luma_dc_dequant = luma_dc_dequant;
}

}  // namespace h264
