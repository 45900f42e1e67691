// AVX2 luma quarter-sample interpolation (H.264 8.4.2.2.1) of 16-wide blocks: one row of
// 16 samples per 256-bit register of 16-bit lanes. The centre sample j is filtered
// horizontally first (each row's unrounded taps once) and then vertically in 32-bit
// lanes, which by linearity is the standard's value. Loads stay inside rows -2..h+2 and
// columns -2..18.
#include <immintrin.h>

#include "h264/kernels/x86/sets_x86.h"

namespace h264 {
namespace {

inline __m256i widen(const uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// (a + f) - 5 (b + e) + 20 (c + d), exact on 16-bit lanes for 8-bit inputs.
inline __m256i tap(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e, __m256i f) {
    const __m256i k5 = _mm256_set1_epi16(5), k20 = _mm256_set1_epi16(20);
    __m256i s = _mm256_sub_epi16(_mm256_add_epi16(a, f), _mm256_mullo_epi16(_mm256_add_epi16(b, e), k5));
    return _mm256_add_epi16(s, _mm256_mullo_epi16(_mm256_add_epi16(c, d), k20));
}

// Sixteen 16-bit lanes (0..255 after the shift, or clipped by the packing) to bytes.
inline __m128i pack(__m256i v) {
    return _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}
inline __m128i round5(__m256i t) {
    return pack(_mm256_srai_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(16)), 5));
}

// Unrounded horizontal taps of one row (columns 0..15).
inline __m256i htap(const uint8_t* p) {
    return tap(widen(p - 2), widen(p - 1), widen(p), widen(p + 1), widen(p + 2), widen(p + 3));
}
// Vertical half sample h of one row at p.
inline __m128i half_v(const uint8_t* p, ptrdiff_t s) {
    return round5(tap(widen(p - 2 * s), widen(p - s), widen(p), widen(p + s), widen(p + 2 * s), widen(p + 3 * s)));
}

// j from six rows of horizontal taps: clip255((v + 512) >> 10), v in 32-bit lanes.
inline __m128i centre(const __m256i* t) {
    __m256i af = _mm256_add_epi16(t[0], t[5]);
    __m256i be = _mm256_add_epi16(t[1], t[4]);
    __m256i cd = _mm256_add_epi16(t[2], t[3]);
    const __m256i k1m5 = _mm256_set1_epi32((-5 << 16) | 1);
    const __m256i k20r = _mm256_set1_epi32((1 << 16) | 20);
    const __m256i r512 = _mm256_set1_epi16(512);
    __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(af, be), k1m5),
                                  _mm256_madd_epi16(_mm256_unpacklo_epi16(cd, r512), k20r));
    __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(af, be), k1m5),
                                  _mm256_madd_epi16(_mm256_unpackhi_epi16(cd, r512), k20r));
    // unpack and packs work within 128-bit halves, so the lane order comes back intact.
    __m256i w = _mm256_packs_epi32(_mm256_srai_epi32(lo, 10), _mm256_srai_epi32(hi, 10));
    return pack(w);
}

inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

template <int XF, int YF>
void mc_luma16(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int h) {
    constexpr bool kCentre = XF == 2 && YF != 0;            // j, f, q
    constexpr bool kCentreV = YF == 2 && (XF == 1 || XF == 3);  // i, k
    if constexpr (kCentre || kCentreV) {
        // Horizontal taps of rows -2 .. h + 2, then each output row from six of them.
        __m256i t[16 + 5];
        for (int r = 0; r < h + 5; ++r) t[r] = htap(src + (r - 2) * ss);
        for (int y = 0; y < h; ++y, dst += ds, src += ss) {
            __m128i j = centre(t + y);
            __m128i v;
            if constexpr (XF == 2 && YF == 2) v = j;
            else if constexpr (XF == 2 && YF == 1) v = _mm_avg_epu8(round5(t[y + 2]), j);
            else if constexpr (XF == 2 && YF == 3) v = _mm_avg_epu8(j, round5(t[y + 3]));
            else if constexpr (XF == 1) v = _mm_avg_epu8(half_v(src, ss), j);
            else v = _mm_avg_epu8(j, half_v(src + 1, ss));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
        }
        return;
    }
    for (int y = 0; y < h; ++y, dst += ds, src += ss) {
        __m128i v;
        if constexpr (XF == 1 && YF == 0) v = _mm_avg_epu8(load16(src), round5(htap(src)));
        else if constexpr (XF == 2 && YF == 0) v = round5(htap(src));
        else if constexpr (XF == 3 && YF == 0) v = _mm_avg_epu8(round5(htap(src)), load16(src + 1));
        else if constexpr (XF == 0 && YF == 1) v = _mm_avg_epu8(load16(src), half_v(src, ss));
        else if constexpr (XF == 0 && YF == 2) v = half_v(src, ss);
        else if constexpr (XF == 0 && YF == 3) v = _mm_avg_epu8(half_v(src, ss), load16(src + ss));
        else if constexpr (XF == 1 && YF == 1) v = _mm_avg_epu8(round5(htap(src)), half_v(src, ss));
        else if constexpr (XF == 3 && YF == 1) v = _mm_avg_epu8(round5(htap(src)), half_v(src + 1, ss));
        else if constexpr (XF == 1 && YF == 3) v = _mm_avg_epu8(half_v(src, ss), round5(htap(src + ss)));
        else v = _mm_avg_epu8(half_v(src + 1, ss), round5(htap(src + ss)));  // (3, 3)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
    }
}

// H.264 8.4.2.2.2 with byte-pair multiply-adds: (A, B) and (C, D) interleaved against the
// weight pairs; each pair sum is at most 64 * 255, so the saturating add never saturates.
template <int W>
inline __m128i load_pairs(const uint8_t* p) {
    if constexpr (W == 8) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                 _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 1)));
    } else if constexpr (W == 4) {
        int a, b;
        __builtin_memcpy(&a, p, 4);
        __builtin_memcpy(&b, p + 1, 4);
        return _mm_unpacklo_epi8(_mm_cvtsi32_si128(a), _mm_cvtsi32_si128(b));
    } else {
        uint16_t a, b;
        __builtin_memcpy(&a, p, 2);
        __builtin_memcpy(&b, p + 1, 2);
        return _mm_unpacklo_epi8(_mm_cvtsi32_si128(a), _mm_cvtsi32_si128(b));
    }
}

// Width 8: two rows per step, row y in the low half and row y + 1 in the high half.
void mc_chroma8(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int h, int mx, int my) {
    if ((mx | my) == 0) {  // full-sample vector (a static background): the weights are 64, 0, 0, 0
        for (int y = 0; y < h; ++y)
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * ds),
                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + y * ss)));
        return;
    }
    const __m256i wab = _mm256_set1_epi16(static_cast<int16_t>(((mx * (8 - my)) << 8) | ((8 - mx) * (8 - my))));
    const __m256i wcd = _mm256_set1_epi16(static_cast<int16_t>(((mx * my) << 8) | ((8 - mx) * my)));
    const __m256i k32 = _mm256_set1_epi16(32);
    __m128i row = load_pairs<8>(src);
    for (int y = 0; y < h; y += 2, dst += 2 * ds) {
        __m128i r1 = load_pairs<8>(src + ss), r2 = load_pairs<8>(src + 2 * ss);
        src += 2 * ss;
        __m256i top = _mm256_inserti128_si256(_mm256_castsi128_si256(row), r1, 1);
        __m256i bot = _mm256_inserti128_si256(_mm256_castsi128_si256(r1), r2, 1);
        __m256i s = _mm256_add_epi16(_mm256_maddubs_epi16(top, wab), _mm256_maddubs_epi16(bot, wcd));
        s = _mm256_srli_epi16(_mm256_add_epi16(s, k32), 6);
        __m128i out = _mm_packus_epi16(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), out);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + ds), _mm_srli_si128(out, 8));
        row = r2;
    }
}

template <int W>
void mc_chroma(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int h, int mx, int my) {
    if ((mx | my) == 0) {  // full-sample vector: read only the w x h block
        for (int y = 0; y < h; ++y) __builtin_memcpy(dst + y * ds, src + y * ss, W);
        return;
    }
    const __m128i wab = _mm_set1_epi16(static_cast<int16_t>(((mx * (8 - my)) << 8) | ((8 - mx) * (8 - my))));
    const __m128i wcd = _mm_set1_epi16(static_cast<int16_t>(((mx * my) << 8) | ((8 - mx) * my)));
    const __m128i k32 = _mm_set1_epi16(32);
    __m128i top = load_pairs<W>(src);
    for (int y = 0; y < h; ++y, dst += ds) {
        src += ss;
        __m128i bot = load_pairs<W>(src);
        __m128i s = _mm_add_epi16(_mm_maddubs_epi16(top, wab), _mm_maddubs_epi16(bot, wcd));
        s = _mm_srli_epi16(_mm_add_epi16(s, k32), 6);
        s = _mm_packus_epi16(s, s);
        if constexpr (W == 8) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), s);
        } else if constexpr (W == 4) {
            int v = _mm_cvtsi128_si32(s);
            __builtin_memcpy(dst, &v, 4);
        } else {
            uint16_t v = static_cast<uint16_t>(_mm_cvtsi128_si32(s));
            __builtin_memcpy(dst, &v, 2);
        }
        top = bot;
    }
}

// Explicit weighted prediction (H.264 8.4.2.3.2) of 16 samples per register; exact on
// 16-bit lanes as in the SSE2 set.
inline __m256i weigh(__m256i x, __m256i w, __m256i round, __m128i shift, __m256i o) {
    return _mm256_add_epi16(_mm256_sra_epi16(_mm256_add_epi16(_mm256_mullo_epi16(x, w), round), shift), o);
}
template <int W>
void weight(uint8_t* dst, ptrdiff_t stride, int h, int log2_denom, int wt, int offset) {
    const __m256i w = _mm256_set1_epi16(static_cast<int16_t>(wt)), o = _mm256_set1_epi16(static_cast<int16_t>(offset));
    const __m256i round = _mm256_set1_epi16(static_cast<int16_t>(log2_denom >= 1 ? 1 << (log2_denom - 1) : 0));
    const __m128i shift = _mm_cvtsi32_si128(log2_denom);
    int y = 0;
    if constexpr (W == 16) {
        for (; y < h; ++y, dst += stride) {
            __m256i x = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dst)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), pack(weigh(x, w, round, shift, o)));
        }
    } else {  // width 8: two rows per register
        for (; y + 1 < h; y += 2, dst += 2 * stride) {
            __m128i two = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dst)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(dst + stride)));
            __m128i out = pack(weigh(_mm256_cvtepu8_epi16(two), w, round, shift, o));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), out);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + stride), _mm_srli_si128(out, 8));
        }
        if (y < h) {
            __m128i one = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(dst));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), pack(weigh(_mm256_cvtepu8_epi16(one), w, round, shift, o)));
        }
    }
}

template <int XF, int YF>
void set16(DecoderKernels* k) {
    k->mc_luma[XF + 4 * YF][0] = mc_luma16<XF, YF>;
}

}  // namespace

void init_mc_avx2(DecoderKernels* k) {
    // Full-sample copies stay with the SSE2 set.
    set16<1, 0>(k); set16<2, 0>(k); set16<3, 0>(k);
    set16<0, 1>(k); set16<1, 1>(k); set16<2, 1>(k); set16<3, 1>(k);
    set16<0, 2>(k); set16<1, 2>(k); set16<2, 2>(k); set16<3, 2>(k);
    set16<0, 3>(k); set16<1, 3>(k); set16<2, 3>(k); set16<3, 3>(k);
    k->mc_chroma[0] = mc_chroma8;  // h is 2, 4 or 8: always even
    k->mc_chroma[1] = mc_chroma<4>;
    k->mc_chroma[2] = mc_chroma<2>;
    k->weight[0] = weight<16>;
    k->weight[1] = weight<8>;
}

}  // namespace h264
