// SSE2 inter prediction: quarter-sample luma (H.264 8.4.2.2.1), eighth-sample chroma
// (8.4.2.2.2) and block copies. Every load stays inside the window the contract allows
// (luma: rows -2..h+2, columns -2..w+2; chroma: rows 0..h, columns 0..w), so blocks at
// the end of a plane or of the edge buffer are safe.
#include <emmintrin.h>

#include <cstring>

#include "h264/kernels/x86/sets_x86.h"

namespace h264 {
namespace {

// W bytes from p into the low lanes (the rest zero).
template <int W>
inline __m128i load(const uint8_t* p) {
    if constexpr (W == 16) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    } else if constexpr (W == 8) {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    } else if constexpr (W == 4) {
        int v;
        std::memcpy(&v, p, 4);
        return _mm_cvtsi32_si128(v);
    } else {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return _mm_cvtsi32_si128(v);
    }
}

template <int W>
inline void store(uint8_t* p, __m128i v) {
    if constexpr (W == 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    } else if constexpr (W == 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
    } else if constexpr (W == 4) {
        int x = _mm_cvtsi128_si32(v);
        std::memcpy(p, &x, 4);
    } else {
        uint16_t x = static_cast<uint16_t>(_mm_cvtsi128_si32(v));
        std::memcpy(p, &x, 2);
    }
}

// (a + f) - 5 (b + e) + 20 (c + d) on 16-bit lanes; exact for 8-bit inputs
// (-2550 .. 10710).
inline __m128i tap16(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e, __m128i f) {
    const __m128i k5 = _mm_set1_epi16(5), k20 = _mm_set1_epi16(20);
    __m128i s = _mm_add_epi16(a, f);
    s = _mm_sub_epi16(s, _mm_mullo_epi16(_mm_add_epi16(b, e), k5));
    return _mm_add_epi16(s, _mm_mullo_epi16(_mm_add_epi16(c, d), k20));
}

// clip255((tap + 16) >> 5) of six byte vectors, all 16 lanes.
inline __m128i filt6(const __m128i r[6]) {
    const __m128i z = _mm_setzero_si128(), k16 = _mm_set1_epi16(16);
    __m128i lo = tap16(_mm_unpacklo_epi8(r[0], z), _mm_unpacklo_epi8(r[1], z), _mm_unpacklo_epi8(r[2], z),
                       _mm_unpacklo_epi8(r[3], z), _mm_unpacklo_epi8(r[4], z), _mm_unpacklo_epi8(r[5], z));
    __m128i hi = tap16(_mm_unpackhi_epi8(r[0], z), _mm_unpackhi_epi8(r[1], z), _mm_unpackhi_epi8(r[2], z),
                       _mm_unpackhi_epi8(r[3], z), _mm_unpackhi_epi8(r[4], z), _mm_unpackhi_epi8(r[5], z));
    lo = _mm_srai_epi16(_mm_add_epi16(lo, k16), 5);
    hi = _mm_srai_epi16(_mm_add_epi16(hi, k16), 5);
    return _mm_packus_epi16(lo, hi);
}
// Eight lanes only (widths 8 and 4).
inline __m128i filt6_lo(const __m128i r[6]) {
    const __m128i z = _mm_setzero_si128(), k16 = _mm_set1_epi16(16);
    __m128i lo = tap16(_mm_unpacklo_epi8(r[0], z), _mm_unpacklo_epi8(r[1], z), _mm_unpacklo_epi8(r[2], z),
                       _mm_unpacklo_epi8(r[3], z), _mm_unpacklo_epi8(r[4], z), _mm_unpacklo_epi8(r[5], z));
    lo = _mm_srai_epi16(_mm_add_epi16(lo, k16), 5);
    return _mm_packus_epi16(lo, lo);
}

template <int W>
inline __m128i filt6w(const __m128i r[6]) {
    if constexpr (W == 16) return filt6(r);
    else return filt6_lo(r);
}

// Horizontal half sample b of one row (columns 0..W-1), reading columns -2..W+2.
template <int W>
inline __m128i half_h(const uint8_t* p) {
    __m128i r[6];
    for (int i = 0; i < 6; ++i) r[i] = load<W>(p + i - 2);
    return filt6w<W>(r);
}
// Vertical half sample h of one row, reading rows -2..+3.
template <int W>
inline __m128i half_v(const uint8_t* p, ptrdiff_t s) {
    __m128i r[6];
    for (int i = 0; i < 6; ++i) r[i] = load<W>(p + (i - 2) * s);
    return filt6w<W>(r);
}

// Vertical six-tap intermediates (no rounding) of n <= 8 columns starting at p.
template <int N>
inline __m128i vtap8(const uint8_t* p, ptrdiff_t s) {
    const __m128i z = _mm_setzero_si128();
    __m128i r[6];
    for (int i = 0; i < 6; ++i) r[i] = _mm_unpacklo_epi8(load<N>(p + (i - 2) * s), z);
    return tap16(r[0], r[1], r[2], r[3], r[4], r[5]);
}
inline void vtap16(const uint8_t* p, ptrdiff_t s, __m128i* lo, __m128i* hi) {
    const __m128i z = _mm_setzero_si128();
    __m128i a[6], b[6];
    for (int i = 0; i < 6; ++i) {
        __m128i v = load<16>(p + (i - 2) * s);
        a[i] = _mm_unpacklo_epi8(v, z);
        b[i] = _mm_unpackhi_epi8(v, z);
    }
    *lo = tap16(a[0], a[1], a[2], a[3], a[4], a[5]);
    *hi = tap16(b[0], b[1], b[2], b[3], b[4], b[5]);
}

// t[k .. k + 7] of the intermediates held in two vectors lo = t[0..7], hi = t[8..15].
template <int K>
inline __m128i window(__m128i lo, __m128i hi) {
    if constexpr (K == 0) return lo;
    else return _mm_or_si128(_mm_srli_si128(lo, 2 * K), _mm_slli_si128(hi, 16 - 2 * K));
}

// Centre sample j of 8 columns from the vertical intermediates lo = t[0..7], hi = t[8..12]
// (column x uses t[x .. x+5]): clip255((v + 512) >> 10) in 32-bit lanes, since v does not
// fit 16 bits. The shifted windows are built in registers.
// clip255((af - 5 be + 20 cd + 512) >> 10) of 8 columns, in 32-bit lanes: af, be and cd
// are the sums of the outer, middle and inner tap pairs of the horizontal taps.
inline __m128i six_tap_round10(__m128i af, __m128i be, __m128i cd) {
    const __m128i k1m5 = _mm_set_epi16(-5, 1, -5, 1, -5, 1, -5, 1);
    const __m128i k20r = _mm_set_epi16(1, 20, 1, 20, 1, 20, 1, 20);
    const __m128i r512 = _mm_set1_epi16(512);
    __m128i l = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(af, be), k1m5),
                              _mm_madd_epi16(_mm_unpacklo_epi16(cd, r512), k20r));
    __m128i h = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(af, be), k1m5),
                              _mm_madd_epi16(_mm_unpackhi_epi16(cd, r512), k20r));
    __m128i w = _mm_packs_epi32(_mm_srai_epi32(l, 10), _mm_srai_epi32(h, 10));
    return _mm_packus_epi16(w, w);
}
inline __m128i centre8(__m128i lo, __m128i hi) {
    return six_tap_round10(_mm_add_epi16(lo, window<5>(lo, hi)), _mm_add_epi16(window<1>(lo, hi), window<4>(lo, hi)),
                           _mm_add_epi16(window<2>(lo, hi), window<3>(lo, hi)));
}

// Centre sample j of one row (columns 0..W-1), reading rows -2..+3, columns -2..W+2.
template <int W>
inline __m128i centre(const uint8_t* p, ptrdiff_t s) {
    if constexpr (W == 16) {
        __m128i lo, hi;
        vtap16(p - 2, s, &lo, &hi);              // t[0..15]: columns -2..13
        __m128i t13 = vtap8<8>(p + 11, s);       // t[13..20]: columns 11..18
        __m128i t16 = _mm_srli_si128(t13, 6);    // t[16..20]
        return _mm_unpacklo_epi64(centre8(lo, hi), centre8(hi, t16));
    } else {
        __m128i lo = vtap8<8>(p - 2, s);         // t[0..7]: columns -2..5
        __m128i t5 = vtap8<W == 8 ? 8 : 4>(p + 3, s);  // t[5..12] (width 4: t[5..8])
        return centre8(lo, _mm_srli_si128(t5, 6));
    }
}

// The common heights are unrolled: these copies run for every macroblock (work area to
// frame store, full-sample prediction).
template <int W, int H>
inline void copy_rows(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss) {
    for (int y = 0; y < H; y += 4) {
        __m128i a = load<W>(src), b = load<W>(src + ss), c = load<W>(src + 2 * ss), d = load<W>(src + 3 * ss);
        store<W>(dst, a);
        store<W>(dst + ds, b);
        store<W>(dst + 2 * ds, c);
        store<W>(dst + 3 * ds, d);
        src += 4 * ss;
        dst += 4 * ds;
    }
}
template <int W>
void copy_block(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int h) {
    if (h == 16) return copy_rows<W, 16>(dst, ds, src, ss);
    if (h == 8) return copy_rows<W, 8>(dst, ds, src, ss);
    if (h == 4) return copy_rows<W, 4>(dst, ds, src, ss);
    for (int y = 0; y < h; ++y) store<W>(dst + y * ds, load<W>(src + y * ss));
}

// Unrounded horizontal taps of one row: 8 lanes (columns 0..7; width 4 uses 0..3).
template <int N>
inline __m128i htap8(const uint8_t* p) {
    const __m128i z = _mm_setzero_si128();
    __m128i r[6];
    for (int i = 0; i < 6; ++i) r[i] = _mm_unpacklo_epi8(load<N>(p + i - 2), z);
    return tap16(r[0], r[1], r[2], r[3], r[4], r[5]);
}
inline void htap16(const uint8_t* p, __m128i* lo, __m128i* hi) {
    const __m128i z = _mm_setzero_si128();
    __m128i a[6], b[6];
    for (int i = 0; i < 6; ++i) {
        __m128i v = load<16>(p + i - 2);
        a[i] = _mm_unpacklo_epi8(v, z);
        b[i] = _mm_unpackhi_epi8(v, z);
    }
    *lo = tap16(a[0], a[1], a[2], a[3], a[4], a[5]);
    *hi = tap16(b[0], b[1], b[2], b[3], b[4], b[5]);
}
// j of 8 columns from six rows of horizontal taps t[0..5] (rows y-2 .. y+3); by linearity
// horizontal-then-vertical gives the standard's value.
inline __m128i vcentre8(const __m128i* t, int step) {
    return six_tap_round10(_mm_add_epi16(t[0], t[5 * step]), _mm_add_epi16(t[step], t[4 * step]),
                           _mm_add_epi16(t[2 * step], t[3 * step]));
}
inline __m128i round5(__m128i t) {
    __m128i v = _mm_srai_epi16(_mm_add_epi16(t, _mm_set1_epi16(16)), 5);
    return _mm_packus_epi16(v, v);
}

// Positions that use j: the horizontal taps of rows -2..h+2 are made once.
template <int XF, int YF, int W>
void mc_luma_centre(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int h) {
    constexpr int kStep = W == 16 ? 2 : 1;  // width 16: two vectors per row
    __m128i t[(16 + 5) * 2];
    for (int r = 0; r < h + 5; ++r) {
        if constexpr (W == 16) htap16(src + (r - 2) * ss, &t[2 * r], &t[2 * r + 1]);
        else t[r] = htap8<W>(src + (r - 2) * ss);
    }
    for (int y = 0; y < h; ++y, dst += ds, src += ss) {
        const __m128i* ty = t + kStep * y;
        __m128i j, b0, b1;
        if constexpr (W == 16) {
            j = _mm_unpacklo_epi64(vcentre8(ty, 2), vcentre8(ty + 1, 2));
            b0 = _mm_unpacklo_epi64(round5(ty[4]), round5(ty[5]));
            b1 = _mm_unpacklo_epi64(round5(ty[6]), round5(ty[7]));
        } else {
            j = vcentre8(ty, 1);
            b0 = round5(ty[2]);
            b1 = round5(ty[3]);
        }
        __m128i v;
        if constexpr (XF == 2 && YF == 2) v = j;
        else if constexpr (XF == 2 && YF == 1) v = _mm_avg_epu8(b0, j);
        else if constexpr (XF == 2 && YF == 3) v = _mm_avg_epu8(j, b1);
        else if constexpr (XF == 1) v = _mm_avg_epu8(half_v<W>(src, ss), j);
        else v = _mm_avg_epu8(j, half_v<W>(src + 1, ss));
        store<W>(dst, v);
    }
}

template <int XF, int YF, int W>
void mc_luma(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int h) {
    if constexpr (XF == 0 && YF == 0) {
        copy_block<W>(dst, ds, src, ss, h);
        return;
    } else if constexpr ((XF == 2 && YF != 0) || (YF == 2 && XF != 0)) {
        mc_luma_centre<XF, YF, W>(dst, ds, src, ss, h);
        return;
    }
    for (int y = 0; y < h; ++y, dst += ds, src += ss) {
        __m128i v;
        if constexpr (XF == 1 && YF == 0) v = _mm_avg_epu8(load<W>(src), half_h<W>(src));
        else if constexpr (XF == 2 && YF == 0) v = half_h<W>(src);
        else if constexpr (XF == 3 && YF == 0) v = _mm_avg_epu8(half_h<W>(src), load<W>(src + 1));
        else if constexpr (XF == 0 && YF == 1) v = _mm_avg_epu8(load<W>(src), half_v<W>(src, ss));
        else if constexpr (XF == 0 && YF == 2) v = half_v<W>(src, ss);
        else if constexpr (XF == 0 && YF == 3) v = _mm_avg_epu8(half_v<W>(src, ss), load<W>(src + ss));
        else if constexpr (XF == 2 && YF == 2) v = centre<W>(src, ss);
        else if constexpr (XF == 2 && YF == 1) v = _mm_avg_epu8(half_h<W>(src), centre<W>(src, ss));
        else if constexpr (XF == 2 && YF == 3) v = _mm_avg_epu8(centre<W>(src, ss), half_h<W>(src + ss));
        else if constexpr (XF == 1 && YF == 2) v = _mm_avg_epu8(half_v<W>(src, ss), centre<W>(src, ss));
        else if constexpr (XF == 3 && YF == 2) v = _mm_avg_epu8(centre<W>(src, ss), half_v<W>(src + 1, ss));
        else if constexpr (XF == 1 && YF == 1) v = _mm_avg_epu8(half_h<W>(src), half_v<W>(src, ss));
        else if constexpr (XF == 3 && YF == 1) v = _mm_avg_epu8(half_h<W>(src), half_v<W>(src + 1, ss));
        else if constexpr (XF == 1 && YF == 3) v = _mm_avg_epu8(half_v<W>(src, ss), half_h<W>(src + ss));
        else v = _mm_avg_epu8(half_v<W>(src + 1, ss), half_h<W>(src + ss));
        store<W>(dst, v);
    }
}

// H.264 8.4.2.2.2: ((8-mx)(8-my) A + mx(8-my) B + (8-mx)my C + mx my D + 32) >> 6; every
// product sum stays below 2^14, so 16-bit lanes are exact.
template <int W>
void mc_chroma(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int h, int mx, int my) {
    if ((mx | my) == 0) {  // full-sample vector (a static background): the weights are 64, 0, 0, 0
        for (int y = 0; y < h; ++y) store<W>(dst + y * ds, load<W>(src + y * ss));
        return;
    }
    const __m128i z = _mm_setzero_si128();
    const __m128i wa = _mm_set1_epi16(static_cast<int16_t>((8 - mx) * (8 - my)));
    const __m128i wb = _mm_set1_epi16(static_cast<int16_t>(mx * (8 - my)));
    const __m128i wc = _mm_set1_epi16(static_cast<int16_t>((8 - mx) * my));
    const __m128i wd = _mm_set1_epi16(static_cast<int16_t>(mx * my));
    const __m128i k32 = _mm_set1_epi16(32);
    // Row 0 as (A, B) lanes; each next row gives (C, D) and becomes the next (A, B).
    __m128i a = _mm_unpacklo_epi8(load<W>(src), z);
    __m128i b = _mm_unpacklo_epi8(load<W>(src + 1), z);
    for (int y = 0; y < h; ++y, dst += ds) {
        src += ss;
        __m128i c = _mm_unpacklo_epi8(load<W>(src), z);
        __m128i d = _mm_unpacklo_epi8(load<W>(src + 1), z);
        __m128i s = _mm_add_epi16(_mm_mullo_epi16(a, wa), _mm_mullo_epi16(b, wb));
        s = _mm_add_epi16(s, _mm_add_epi16(_mm_mullo_epi16(c, wc), _mm_mullo_epi16(d, wd)));
        s = _mm_srli_epi16(_mm_add_epi16(s, k32), 6);
        store<W>(dst, _mm_packus_epi16(s, s));
        a = c;
        b = d;
    }
}

template <int XF, int YF>
void set_luma(DecoderKernels* k) {
    k->mc_luma[XF + 4 * YF][0] = mc_luma<XF, YF, 16>;
    k->mc_luma[XF + 4 * YF][1] = mc_luma<XF, YF, 8>;
    k->mc_luma[XF + 4 * YF][2] = mc_luma<XF, YF, 4>;
}

}  // namespace

void init_mc_sse2(DecoderKernels* k) {
    set_luma<0, 0>(k); set_luma<1, 0>(k); set_luma<2, 0>(k); set_luma<3, 0>(k);
    set_luma<0, 1>(k); set_luma<1, 1>(k); set_luma<2, 1>(k); set_luma<3, 1>(k);
    set_luma<0, 2>(k); set_luma<1, 2>(k); set_luma<2, 2>(k); set_luma<3, 2>(k);
    set_luma<0, 3>(k); set_luma<1, 3>(k); set_luma<2, 3>(k); set_luma<3, 3>(k);
    k->mc_chroma[0] = mc_chroma<8>;
    k->mc_chroma[1] = mc_chroma<4>;
    k->mc_chroma[2] = mc_chroma<2>;
}

}  // namespace h264
