// SSE2 deblocking edge filters (H.264 8.7.2.3 bS < 4, 8.7.2.4 bS = 4). The arithmetic
// runs on 16-bit lanes, eight lines at a time, so every intermediate is exact; vertical
// edges are transposed in and out of registers.
#include <emmintrin.h>

#include <cstring>

#include "h264/kernels/x86/deblock_store_x86.h"
#include "h264/kernels/x86/sets_x86.h"

namespace h264 {
namespace x86 {
namespace {

// Eight lines across an edge, one 16-bit lane per line.
struct Lines {
    __m128i p3, p2, p1, p0, q0, q1, q2, q3;
};

inline __m128i absdiff(__m128i a, __m128i b) { return _mm_max_epi16(_mm_sub_epi16(a, b), _mm_sub_epi16(b, a)); }
inline __m128i blend(__m128i m, __m128i a, __m128i b) { return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b)); }
inline __m128i clip(__m128i v, __m128i lo, __m128i hi) { return _mm_min_epi16(_mm_max_epi16(v, lo), hi); }

// The filterSamplesFlag of 8.7.2: |p0 - q0| < alpha, |p1 - p0| < beta, |q1 - q0| < beta.
inline __m128i edge_mask(const Lines& v, __m128i alpha, __m128i beta) {
    __m128i m = _mm_cmplt_epi16(absdiff(v.p0, v.q0), alpha);
    m = _mm_and_si128(m, _mm_cmplt_epi16(absdiff(v.p1, v.p0), beta));
    return _mm_and_si128(m, _mm_cmplt_epi16(absdiff(v.q1, v.q0), beta));
}

// The tC0 of the four segments in 16-bit lanes, each repeated for the lines of its
// segment: looked up by the bS bytes (SSE2 has no byte shuffle), the bytes doubled by
// unpacking with themselves, then sign-extended by the arithmetic shift.
inline __m128i tc0_bytes(const int8_t* tc0, uint32_t bs) {
    const auto at = [&](int s) { return uint32_t(uint8_t(tc0[(bs >> (8 * s)) & 3])) << (8 * s); };
    __m128i x = _mm_cvtsi32_si128(int(at(0) | at(1) | at(2) | at(3)));
    return _mm_unpacklo_epi8(x, x);  // t0 t0 t1 t1 t2 t2 t3 t3
}
inline void tc0_luma(const int8_t* tc0, uint32_t bs, __m128i* lo, __m128i* hi) {
    __m128i x = tc0_bytes(tc0, bs);
    x = _mm_unpacklo_epi16(x, x);  // each four times
    *lo = _mm_srai_epi16(_mm_unpacklo_epi8(x, x), 8);
    *hi = _mm_srai_epi16(_mm_unpackhi_epi8(x, x), 8);
}
inline __m128i tc0_chroma(const int8_t* tc0, uint32_t bs) {
    __m128i x = tc0_bytes(tc0, bs);
    return _mm_srai_epi16(_mm_unpacklo_epi8(x, x), 8);
}

// Eight 8-byte rows <-> eight 16-bit lane vectors.
inline __m128i u16(__m128i bytes) { return _mm_unpacklo_epi8(bytes, _mm_setzero_si128()); }

inline void luma_normal8(Lines& v, int alpha, int beta, __m128i tc0) {
    const __m128i a = _mm_set1_epi16(static_cast<int16_t>(alpha)), b = _mm_set1_epi16(static_cast<int16_t>(beta));
    __m128i m = _mm_and_si128(edge_mask(v, a, b), _mm_cmpgt_epi16(tc0, _mm_set1_epi16(-1)));
    __m128i ap = _mm_and_si128(_mm_cmplt_epi16(absdiff(v.p2, v.p0), b), m);
    __m128i aq = _mm_and_si128(_mm_cmplt_epi16(absdiff(v.q2, v.q0), b), m);
    __m128i tc = _mm_sub_epi16(_mm_sub_epi16(tc0, ap), aq);  // masks are -1
    __m128i d = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(v.q0, v.p0), 2), _mm_sub_epi16(v.p1, v.q1));
    d = _mm_srai_epi16(_mm_add_epi16(d, _mm_set1_epi16(4)), 3);
    d = _mm_and_si128(clip(d, _mm_sub_epi16(_mm_setzero_si128(), tc), tc), m);
    __m128i avg = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(v.p0, v.q0), _mm_set1_epi16(1)), 1);
    __m128i ntc0 = _mm_sub_epi16(_mm_setzero_si128(), tc0);
    __m128i dp = _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(v.p2, avg), _mm_slli_epi16(v.p1, 1)), 1);
    __m128i dq = _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(v.q2, avg), _mm_slli_epi16(v.q1, 1)), 1);
    v.p1 = _mm_add_epi16(v.p1, _mm_and_si128(clip(dp, ntc0, tc0), ap));
    v.q1 = _mm_add_epi16(v.q1, _mm_and_si128(clip(dq, ntc0, tc0), aq));
    // p0 + delta may leave 0..255: the packing clips it, as clip1 does.
    v.p0 = _mm_add_epi16(v.p0, d);
    v.q0 = _mm_sub_epi16(v.q0, d);
}

inline void luma_strong8(Lines& v, int alpha, int beta) {
    const __m128i a = _mm_set1_epi16(static_cast<int16_t>(alpha)), b = _mm_set1_epi16(static_cast<int16_t>(beta));
    const __m128i k2 = _mm_set1_epi16(2), k4 = _mm_set1_epi16(4);
    __m128i m = edge_mask(v, a, b);
    __m128i small = _mm_cmplt_epi16(absdiff(v.p0, v.q0), _mm_set1_epi16(static_cast<int16_t>((alpha >> 2) + 2)));
    __m128i ap = _mm_and_si128(_mm_and_si128(_mm_cmplt_epi16(absdiff(v.p2, v.p0), b), small), m);
    __m128i aq = _mm_and_si128(_mm_and_si128(_mm_cmplt_epi16(absdiff(v.q2, v.q0), b), small), m);
    __m128i pq0 = _mm_add_epi16(v.p0, v.q0);
    // p side
    __m128i s = _mm_add_epi16(_mm_add_epi16(v.p1, pq0), v.p2);          // p2 + p1 + p0 + q0
    __m128i p1s = _mm_srai_epi16(_mm_add_epi16(s, k2), 2);
    __m128i p0s = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(s, s), _mm_sub_epi16(v.q1, v.p2)), k4), 3);
    __m128i p2s = _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(v.p3, 1), _mm_add_epi16(v.p2, v.p2)),
                                _mm_add_epi16(s, k4));                    // 2p3 + 3p2 + p1 + p0 + q0 + 4
    p2s = _mm_srai_epi16(p2s, 3);
    __m128i p0w = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(v.p1, 1), v.p0), _mm_add_epi16(v.q1, k2)), 2);
    // q side
    __m128i t = _mm_add_epi16(_mm_add_epi16(v.q1, pq0), v.q2);          // q2 + q1 + q0 + p0
    __m128i q1s = _mm_srai_epi16(_mm_add_epi16(t, k2), 2);
    __m128i q0s = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(t, t), _mm_sub_epi16(v.p1, v.q2)), k4), 3);
    __m128i q2s = _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(v.q3, 1), _mm_add_epi16(v.q2, v.q2)),
                                _mm_add_epi16(t, k4));
    q2s = _mm_srai_epi16(q2s, 3);
    __m128i q0w = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(v.q1, 1), v.q0), _mm_add_epi16(v.p1, k2)), 2);

    v.p0 = blend(m, blend(ap, p0s, p0w), v.p0);
    v.p1 = blend(ap, p1s, v.p1);
    v.p2 = blend(ap, p2s, v.p2);
    v.q0 = blend(m, blend(aq, q0s, q0w), v.q0);
    v.q1 = blend(aq, q1s, v.q1);
    v.q2 = blend(aq, q2s, v.q2);
}

inline void chroma_normal8(Lines& v, int alpha, int beta, __m128i tc0) {
    const __m128i a = _mm_set1_epi16(static_cast<int16_t>(alpha)), b = _mm_set1_epi16(static_cast<int16_t>(beta));
    __m128i m = _mm_and_si128(edge_mask(v, a, b), _mm_cmpgt_epi16(tc0, _mm_set1_epi16(-1)));
    __m128i tc = _mm_add_epi16(tc0, _mm_set1_epi16(1));
    __m128i d = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(v.q0, v.p0), 2), _mm_sub_epi16(v.p1, v.q1));
    d = _mm_srai_epi16(_mm_add_epi16(d, _mm_set1_epi16(4)), 3);
    d = _mm_and_si128(clip(d, _mm_sub_epi16(_mm_setzero_si128(), tc), tc), m);
    v.p0 = _mm_add_epi16(v.p0, d);
    v.q0 = _mm_sub_epi16(v.q0, d);
}

inline void chroma_strong8(Lines& v, int alpha, int beta) {
    const __m128i a = _mm_set1_epi16(static_cast<int16_t>(alpha)), b = _mm_set1_epi16(static_cast<int16_t>(beta));
    const __m128i k2 = _mm_set1_epi16(2);
    __m128i m = edge_mask(v, a, b);
    __m128i p0s = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(v.p1, 1), v.p0), _mm_add_epi16(v.q1, k2)), 2);
    __m128i q0s = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(v.q1, 1), v.q0), _mm_add_epi16(v.p1, k2)), 2);
    v.p0 = blend(m, p0s, v.p0);
    v.q0 = blend(m, q0s, v.q0);
}

// ---- horizontal edges: lines are columns, samples are rows ---------------------------

struct Rows16 {
    __m128i r[8];  // p3, p2, p1, p0, q0, q1, q2, q3 (16 bytes each)
};

inline void load_rows(Rows16& x, const uint8_t* pix, ptrdiff_t stride, int first, int count) {
    for (int i = first; i < first + count; ++i)
        x.r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pix + (i - 4) * stride));
}
inline void split(const Rows16& x, Lines& lo, Lines& hi) {
    const __m128i z = _mm_setzero_si128();
    __m128i* l = &lo.p3;
    __m128i* h = &hi.p3;
    for (int i = 0; i < 8; ++i) {
        l[i] = _mm_unpacklo_epi8(x.r[i], z);
        h[i] = _mm_unpackhi_epi8(x.r[i], z);
    }
}
inline void store_rows(uint8_t* pix, ptrdiff_t stride, const Lines& lo, const Lines& hi, int first, int count) {
    const __m128i* l = &lo.p3;
    const __m128i* h = &hi.p3;
    for (int i = first; i < first + count; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pix + (i - 4) * stride), _mm_packus_epi16(l[i], h[i]));
}

void luma_h(uint8_t* pix, ptrdiff_t stride, int alpha, int beta, const int8_t* tc0, uint32_t bs) {
    Rows16 x;
    x.r[0] = x.r[7] = _mm_setzero_si128();  // p3 and q3 are not used by this filter
    load_rows(x, pix, stride, 1, 6);
    Lines lo, hi;
    split(x, lo, hi);
    __m128i tlo, thi;
    tc0_luma(tc0, bs, &tlo, &thi);
    luma_normal8(lo, alpha, beta, tlo);
    luma_normal8(hi, alpha, beta, thi);
    store_rows(pix, stride, lo, hi, 2, 4);
}

void luma_intra_h(uint8_t* pix, ptrdiff_t stride, int alpha, int beta) {
    Rows16 x;
    load_rows(x, pix, stride, 0, 8);
    Lines lo, hi;
    split(x, lo, hi);
    luma_strong8(lo, alpha, beta);
    luma_strong8(hi, alpha, beta);
    store_rows(pix, stride, lo, hi, 1, 6);
}

// ---- vertical edges: 16 rows of 8 bytes (pix - 4 .. pix + 3) transposed ----------------

// In: r[0..15] rows (low 8 bytes). Out: c[0..7] columns of 16 bytes (row k in byte k).
inline void transpose_16x8(const __m128i* r, __m128i* c) {
    __m128i a[8], b[8], d[8];
    for (int i = 0; i < 8; ++i) a[i] = _mm_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
    for (int i = 0; i < 4; ++i) {
        b[2 * i] = _mm_unpacklo_epi16(a[2 * i], a[2 * i + 1]);      // rows 4i..4i+3, columns 0..3
        b[2 * i + 1] = _mm_unpackhi_epi16(a[2 * i], a[2 * i + 1]);  // columns 4..7
    }
    // d: rows 0..7 (from b[0], b[2]) and rows 8..15 (b[4], b[6]), two columns each.
    d[0] = _mm_unpacklo_epi32(b[0], b[2]);  // rows 0..7, columns 0, 1
    d[1] = _mm_unpackhi_epi32(b[0], b[2]);  // columns 2, 3
    d[2] = _mm_unpacklo_epi32(b[1], b[3]);  // columns 4, 5
    d[3] = _mm_unpackhi_epi32(b[1], b[3]);  // columns 6, 7
    d[4] = _mm_unpacklo_epi32(b[4], b[6]);
    d[5] = _mm_unpackhi_epi32(b[4], b[6]);
    d[6] = _mm_unpacklo_epi32(b[5], b[7]);
    d[7] = _mm_unpackhi_epi32(b[5], b[7]);
    for (int i = 0; i < 4; ++i) {
        c[2 * i] = _mm_unpacklo_epi64(d[i], d[i + 4]);
        c[2 * i + 1] = _mm_unpackhi_epi64(d[i], d[i + 4]);
    }
}

// In: c[0..7] columns of 16 bytes. Writes 16 rows of 8 bytes at p, stride apart.
inline void store_transposed_8x16(uint8_t* p, ptrdiff_t stride, const __m128i* c) {
    __m128i lo[4], hi[4], e[8];
    for (int i = 0; i < 4; ++i) {
        lo[i] = _mm_unpacklo_epi8(c[2 * i], c[2 * i + 1]);  // rows 0..7: (c2i, c2i+1) pairs
        hi[i] = _mm_unpackhi_epi8(c[2 * i], c[2 * i + 1]);  // rows 8..15
    }
    e[0] = _mm_unpacklo_epi16(lo[0], lo[1]);  // rows 0..3, columns 0..3
    e[1] = _mm_unpackhi_epi16(lo[0], lo[1]);  // rows 4..7
    e[2] = _mm_unpacklo_epi16(lo[2], lo[3]);  // rows 0..3, columns 4..7
    e[3] = _mm_unpackhi_epi16(lo[2], lo[3]);
    e[4] = _mm_unpacklo_epi16(hi[0], hi[1]);
    e[5] = _mm_unpackhi_epi16(hi[0], hi[1]);
    e[6] = _mm_unpacklo_epi16(hi[2], hi[3]);
    e[7] = _mm_unpackhi_epi16(hi[2], hi[3]);
    for (int g = 0; g < 4; ++g) {  // rows 4g .. 4g + 3
        const __m128i left = e[(g & 1) + (g >> 1) * 4], right = e[(g & 1) + 2 + (g >> 1) * 4];
        __m128i r01 = _mm_unpacklo_epi32(left, right), r23 = _mm_unpackhi_epi32(left, right);
        uint8_t* q = p + 4 * g * stride;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(q), r01);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(q + stride), _mm_srli_si128(r01, 8));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(q + 2 * stride), r23);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(q + 3 * stride), _mm_srli_si128(r23, 8));
    }
}

inline void load_columns(const uint8_t* pix, ptrdiff_t stride, Rows16& x) {
    __m128i r[16];
    for (int k = 0; k < 16; ++k) r[k] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pix - 4 + k * stride));
    transpose_16x8(r, x.r);
}
inline void store_columns(uint8_t* pix, ptrdiff_t stride, const Lines& lo, const Lines& hi) {
    __m128i c[8];
    const __m128i* l = &lo.p3;
    const __m128i* h = &hi.p3;
    for (int i = 0; i < 8; ++i) c[i] = _mm_packus_epi16(l[i], h[i]);
    store_transposed_8x16(pix - 4, stride, c);
}

void luma_v(uint8_t* pix, ptrdiff_t stride, int alpha, int beta, const int8_t* tc0, uint32_t bs) {
    Rows16 x;
    load_columns(pix, stride, x);
    Lines lo, hi;
    split(x, lo, hi);
    __m128i tlo, thi;
    tc0_luma(tc0, bs, &tlo, &thi);
    luma_normal8(lo, alpha, beta, tlo);
    luma_normal8(hi, alpha, beta, thi);
    store_columns(pix, stride, lo, hi);
}

void luma_intra_v(uint8_t* pix, ptrdiff_t stride, int alpha, int beta) {
    Rows16 x;
    load_columns(pix, stride, x);
    Lines lo, hi;
    split(x, lo, hi);
    luma_strong8(lo, alpha, beta);
    luma_strong8(hi, alpha, beta);
    store_columns(pix, stride, lo, hi);
}

// ---- chroma: the same edge of Cb and Cr, 8 lines of p1, p0, q0, q1 each -------------------

inline void chroma_load_h(const uint8_t* pix, ptrdiff_t stride, Lines& v) {
    auto row = [&](int i) { return u16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pix + i * stride))); };
    v.p1 = row(-2);
    v.p0 = row(-1);
    v.q0 = row(0);
    v.q1 = row(1);
}
inline void chroma_store_h(uint8_t* pix, ptrdiff_t stride, const Lines& v) {
    __m128i pq = _mm_packus_epi16(v.p0, v.q0);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pix - stride), pq);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pix), _mm_srli_si128(pq, 8));
}

inline __m128i load4(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

// 8 rows of cb[-2..1] and 8 of cr[-2..1] as four columns of 16 bytes (Cb rows in bytes
// 0..7, Cr rows in 8..15), widened: Cb lines in a, Cr lines in b.
inline void chroma_load_v(const uint8_t* cb, const uint8_t* cr, ptrdiff_t stride, Lines& a, Lines& b) {
    __m128i x[8], y[4], z[4];
    for (int i = 0; i < 4; ++i) {
        x[i] = _mm_unpacklo_epi8(load4(cb - 2 + 2 * i * stride), load4(cb - 2 + (2 * i + 1) * stride));
        x[4 + i] = _mm_unpacklo_epi8(load4(cr - 2 + 2 * i * stride), load4(cr - 2 + (2 * i + 1) * stride));
    }
    for (int i = 0; i < 4; ++i) y[i] = _mm_unpacklo_epi16(x[2 * i], x[2 * i + 1]);  // 4 rows: 4 bytes per column
    z[0] = _mm_unpacklo_epi32(y[0], y[1]);  // Cb columns 0, 1 (rows 0..7 each)
    z[1] = _mm_unpackhi_epi32(y[0], y[1]);  // Cb columns 2, 3
    z[2] = _mm_unpacklo_epi32(y[2], y[3]);  // Cr columns 0, 1
    z[3] = _mm_unpackhi_epi32(y[2], y[3]);
    const __m128i p1 = _mm_unpacklo_epi64(z[0], z[2]), p0 = _mm_unpackhi_epi64(z[0], z[2]);
    const __m128i q0 = _mm_unpacklo_epi64(z[1], z[3]), q1 = _mm_unpackhi_epi64(z[1], z[3]);
    const __m128i zero = _mm_setzero_si128();
    a.p1 = _mm_unpacklo_epi8(p1, zero);
    b.p1 = _mm_unpackhi_epi8(p1, zero);
    a.p0 = _mm_unpacklo_epi8(p0, zero);
    b.p0 = _mm_unpackhi_epi8(p0, zero);
    a.q0 = _mm_unpacklo_epi8(q0, zero);
    b.q0 = _mm_unpackhi_epi8(q0, zero);
    a.q1 = _mm_unpacklo_epi8(q1, zero);
    b.q1 = _mm_unpackhi_epi8(q1, zero);
}

// Writes back p0 and q0 only (two bytes per row).
inline void chroma_store_v(uint8_t* cb, uint8_t* cr, ptrdiff_t stride, const Lines& a, const Lines& b) {
    __m128i p0 = _mm_packus_epi16(a.p0, b.p0), q0 = _mm_packus_epi16(a.q0, b.q0);
    store_pairs(cb, stride, _mm_unpacklo_epi8(p0, q0));
    store_pairs(cr, stride, _mm_unpackhi_epi8(p0, q0));
}

void chroma_h(uint8_t* cb, uint8_t* cr, ptrdiff_t stride, int alpha, int beta, const int8_t* tc0, uint32_t bs) {
    const __m128i tc = tc0_chroma(tc0, bs);
    Lines a, b;
    chroma_load_h(cb, stride, a);
    chroma_load_h(cr, stride, b);
    chroma_normal8(a, alpha, beta, tc);
    chroma_normal8(b, alpha, beta, tc);
    chroma_store_h(cb, stride, a);
    chroma_store_h(cr, stride, b);
}
void chroma_v(uint8_t* cb, uint8_t* cr, ptrdiff_t stride, int alpha, int beta, const int8_t* tc0, uint32_t bs) {
    const __m128i tc = tc0_chroma(tc0, bs);
    Lines a, b;
    chroma_load_v(cb, cr, stride, a, b);
    chroma_normal8(a, alpha, beta, tc);
    chroma_normal8(b, alpha, beta, tc);
    chroma_store_v(cb, cr, stride, a, b);
}
void chroma_intra_h(uint8_t* cb, uint8_t* cr, ptrdiff_t stride, int alpha, int beta) {
    Lines a, b;
    chroma_load_h(cb, stride, a);
    chroma_load_h(cr, stride, b);
    chroma_strong8(a, alpha, beta);
    chroma_strong8(b, alpha, beta);
    chroma_store_h(cb, stride, a);
    chroma_store_h(cr, stride, b);
}
void chroma_intra_v(uint8_t* cb, uint8_t* cr, ptrdiff_t stride, int alpha, int beta) {
    Lines a, b;
    chroma_load_v(cb, cr, stride, a, b);
    chroma_strong8(a, alpha, beta);
    chroma_strong8(b, alpha, beta);
    chroma_store_v(cb, cr, stride, a, b);
}

}  // namespace
}  // namespace x86

void init_deblock_sse2(DecoderKernels* k) {
    k->luma_v = x86::luma_v;
    k->luma_h = x86::luma_h;
    k->chroma_v = x86::chroma_v;
    k->chroma_h = x86::chroma_h;
    k->luma_intra_v = x86::luma_intra_v;
    k->luma_intra_h = x86::luma_intra_h;
    k->chroma_intra_v = x86::chroma_intra_v;
    k->chroma_intra_h = x86::chroma_intra_h;
}

}  // namespace h264
