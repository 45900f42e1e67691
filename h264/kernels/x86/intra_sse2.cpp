// SSE2 intra prediction of 16x16 luma (H.264 8.3.3) and 8x8 chroma blocks (8.3.4).
#include <emmintrin.h>

#include <cstring>

#include "h264/kernels/x86/sets_x86.h"

namespace h264 {
namespace {

template <int N>
inline void store_row(uint8_t* p, __m128i v) {
    if constexpr (N == 16) _mm_store_si128(reinterpret_cast<__m128i*>(p), v);  // dst aligned 16
    else _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}
template <int N>
inline __m128i load_top(const uint8_t* p) {
    if constexpr (N == 16) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    else return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
// v 0..255 in every byte (through a 32-bit broadcast, cheaper than a byte one on SSE2).
inline __m128i splat(int v) { return _mm_set1_epi32(static_cast<int>(static_cast<uint32_t>(v) * 0x01010101u)); }

template <int N>
inline void fill(uint8_t* dst, ptrdiff_t stride, int v) {
    const __m128i x = splat(v);
    for (int y = 0; y < N; ++y) store_row<N>(dst + y * stride, x);
}
// Sum of the N top samples.
template <int N>
inline int sum_top(const uint8_t* dst, ptrdiff_t stride) {
    __m128i s = _mm_sad_epu8(load_top<N>(dst - stride), _mm_setzero_si128());
    return _mm_cvtsi128_si32(_mm_add_epi64(s, _mm_srli_si128(s, 8)));
}
template <int N>
inline int sum_left(const uint8_t* dst, ptrdiff_t stride) {
    int s = 0;
    for (int k = 0; k < N; ++k) s += dst[k * stride - 1];
    return s;
}

template <int N>
void vertical(uint8_t* dst, ptrdiff_t stride) {
    const __m128i t = load_top<N>(dst - stride);
    for (int y = 0; y < N; ++y) store_row<N>(dst + y * stride, t);
}
template <int N>
void horizontal(uint8_t* dst, ptrdiff_t stride) {
    for (int y = 0; y < N; ++y) store_row<N>(dst + y * stride, splat(dst[y * stride - 1]));
}
template <int N>
void dc128(uint8_t* dst, ptrdiff_t stride) { fill<N>(dst, stride, 128); }

void i16_dc(uint8_t* dst, ptrdiff_t stride) {
    fill<16>(dst, stride, (sum_top<16>(dst, stride) + sum_left<16>(dst, stride) + 16) >> 5);
}
void i16_dc_left(uint8_t* dst, ptrdiff_t stride) { fill<16>(dst, stride, (sum_left<16>(dst, stride) + 8) >> 4); }
void i16_dc_top(uint8_t* dst, ptrdiff_t stride) { fill<16>(dst, stride, (sum_top<16>(dst, stride) + 8) >> 4); }

// Plane prediction: a + b (x - c0) + c (y - c0) stays within -12000..20000, so the rows are
// built on 16-bit lanes.
template <int N>
void plane(uint8_t* dst, ptrdiff_t stride) {
    const uint8_t* top = dst - stride;
    auto left = [&](int y) { return static_cast<int>(dst[y * stride - 1]); };
    constexpr int half = N / 2;
    int hs = 0, vs = 0;
    for (int k = 0; k < half; ++k) {
        hs += (k + 1) * (top[half + k] - top[half - 2 - k]);
        vs += (k + 1) * (left(half + k) - left(half - 2 - k));
    }
    const int a = 16 * (left(N - 1) + top[N - 1]);
    const int b = N == 16 ? (5 * hs + 32) >> 6 : (34 * hs + 32) >> 6;
    const int c = N == 16 ? (5 * vs + 32) >> 6 : (34 * vs + 32) >> 6;
    const __m128i ramp = _mm_set_epi16(7, 6, 5, 4, 3, 2, 1, 0);
    const __m128i vb = _mm_set1_epi16(static_cast<int16_t>(b));
    // Row 0 at columns 0..7 and 8..15.
    const int base = a - (half - 1) * b - (half - 1) * c + 16;
    __m128i lo = _mm_add_epi16(_mm_set1_epi16(static_cast<int16_t>(base)), _mm_mullo_epi16(ramp, vb));
    __m128i hi = _mm_add_epi16(lo, _mm_slli_epi16(vb, 3));
    const __m128i vc = _mm_set1_epi16(static_cast<int16_t>(c));
    for (int y = 0; y < N; ++y) {
        __m128i l = _mm_srai_epi16(lo, 5);
        if constexpr (N == 16) store_row<16>(dst + y * stride, _mm_packus_epi16(l, _mm_srai_epi16(hi, 5)));
        else store_row<8>(dst + y * stride, _mm_packus_epi16(l, l));
        lo = _mm_add_epi16(lo, vc);
        hi = _mm_add_epi16(hi, vc);
    }
}

// Chroma DC per 4x4 sub-block (H.264 8.3.4.1..3).
inline int sum4_top(const uint8_t* dst, ptrdiff_t stride, int bx) {
    const uint8_t* t = dst - stride + 4 * bx;
    return t[0] + t[1] + t[2] + t[3];
}
inline int sum4_left(const uint8_t* dst, ptrdiff_t stride, int by) {
    const uint8_t* l = dst + 4 * by * stride - 1;
    return l[0] + l[stride] + l[2 * stride] + l[3 * stride];
}
inline void fill_halves(uint8_t* dst, ptrdiff_t stride, int v0, int v1, int v2, int v3) {
    const __m128i top = _mm_unpacklo_epi32(splat(v0), splat(v1));
    const __m128i bot = _mm_unpacklo_epi32(splat(v2), splat(v3));
    for (int y = 0; y < 4; ++y) store_row<8>(dst + y * stride, top);
    for (int y = 4; y < 8; ++y) store_row<8>(dst + y * stride, bot);
}
void c_dc(uint8_t* dst, ptrdiff_t stride) {
    int t0 = sum4_top(dst, stride, 0), t1 = sum4_top(dst, stride, 1);
    int l0 = sum4_left(dst, stride, 0), l1 = sum4_left(dst, stride, 1);
    fill_halves(dst, stride, (t0 + l0 + 4) >> 3, (t1 + 2) >> 2, (l1 + 2) >> 2, (t1 + l1 + 4) >> 3);
}
void c_dc_left(uint8_t* dst, ptrdiff_t stride) {
    int l0 = (sum4_left(dst, stride, 0) + 2) >> 2, l1 = (sum4_left(dst, stride, 1) + 2) >> 2;
    fill_halves(dst, stride, l0, l0, l1, l1);
}
void c_dc_top(uint8_t* dst, ptrdiff_t stride) {
    int t0 = (sum4_top(dst, stride, 0) + 2) >> 2, t1 = (sum4_top(dst, stride, 1) + 2) >> 2;
    fill_halves(dst, stride, t0, t1, t0, t1);
}

}  // namespace

void init_intra_sse2(DecoderKernels* k) {
    k->pred16x16[kIbVertical] = vertical<16>;
    k->pred16x16[kIbHorizontal] = horizontal<16>;
    k->pred16x16[kIbDc] = i16_dc;
    k->pred16x16[kIbPlane] = plane<16>;
    k->pred16x16[kIbDcLeft] = i16_dc_left;
    k->pred16x16[kIbDcTop] = i16_dc_top;
    k->pred16x16[kIbDc128] = dc128<16>;

    k->pred_chroma[kIbVertical] = vertical<8>;
    k->pred_chroma[kIbHorizontal] = horizontal<8>;
    k->pred_chroma[kIbDc] = c_dc;
    k->pred_chroma[kIbPlane] = plane<8>;
    k->pred_chroma[kIbDcLeft] = c_dc_left;
    k->pred_chroma[kIbDcTop] = c_dc_top;
    k->pred_chroma[kIbDc128] = dc128<8>;
}

}  // namespace h264
