// AVX2 deblocking edge filters (H.264 8.7.2.3 bS < 4, 8.7.2.4 bS = 4): all 16 lines of a
// luma edge, or the 8 + 8 lines of the same Cb and Cr edge, in one register of 16-bit
// lanes. Vertical edges are transposed with 128-bit byte shuffles and widened.
#include <immintrin.h>

#include <cstring>

#include "h264/kernels/x86/deblock_store_x86.h"
#include "h264/kernels/x86/sets_x86.h"

namespace h264 {
namespace {

using V = __m256i;

struct Lines {
    V p3, p2, p1, p0, q0, q1, q2, q3;
};

inline V absdiff(V a, V b) { return _mm256_abs_epi16(_mm256_sub_epi16(a, b)); }
inline V blend(V m, V a, V b) { return _mm256_blendv_epi8(b, a, m); }
inline V lt(V a, V b) { return _mm256_cmpgt_epi16(b, a); }
inline V splat(int v) { return _mm256_set1_epi16(static_cast<int16_t>(v)); }

inline V edge_mask(const Lines& v, V alpha, V beta) {
    V m = lt(absdiff(v.p0, v.q0), alpha);
    m = _mm256_and_si256(m, lt(absdiff(v.p1, v.p0), beta));
    return _mm256_and_si256(m, lt(absdiff(v.q1, v.q0), beta));
}

// The tC0 of the four segments, looked up by their bS bytes with a byte shuffle;
// spread says which segment each byte belongs to.
inline V tc0_lanes(const int8_t* tc0, uint32_t bs, __m128i spread) {
    int32_t row;
    std::memcpy(&row, tc0, 4);
    const __m128i idx = _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(bs)), spread);
    return _mm256_cvtepi8_epi16(_mm_shuffle_epi8(_mm_cvtsi32_si128(row), idx));
}
// Luma: segment s in lanes 4s .. 4s + 3.
inline V tc0_luma(const int8_t* tc0, uint32_t bs) {
    return tc0_lanes(tc0, bs, _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3));
}
// Chroma: segment s in lanes 2s, 2s + 1 of either plane (Cb lanes 0..7, Cr 8..15).
inline V tc0_chroma(const int8_t* tc0, uint32_t bs) {
    return tc0_lanes(tc0, bs, _mm_setr_epi8(0, 0, 1, 1, 2, 2, 3, 3, 0, 0, 1, 1, 2, 2, 3, 3));
}

inline void normal(Lines& v, int alpha, int beta, const int8_t* t, uint32_t bs) {
    const V a = splat(alpha), b = splat(beta), zero = _mm256_setzero_si256();
    const V tc0 = tc0_luma(t, bs);
    V m = _mm256_and_si256(edge_mask(v, a, b), _mm256_cmpgt_epi16(tc0, splat(-1)));
    V ap = _mm256_and_si256(lt(absdiff(v.p2, v.p0), b), m);
    V aq = _mm256_and_si256(lt(absdiff(v.q2, v.q0), b), m);
    V tc = _mm256_sub_epi16(_mm256_sub_epi16(tc0, ap), aq);  // masks are -1
    V d = _mm256_add_epi16(_mm256_slli_epi16(_mm256_sub_epi16(v.q0, v.p0), 2), _mm256_sub_epi16(v.p1, v.q1));
    d = _mm256_srai_epi16(_mm256_add_epi16(d, splat(4)), 3);
    d = _mm256_and_si256(_mm256_min_epi16(_mm256_max_epi16(d, _mm256_sub_epi16(zero, tc)), tc), m);
    V avg = _mm256_avg_epu16(v.p0, v.q0);  // (p0 + q0 + 1) >> 1
    V ntc0 = _mm256_sub_epi16(zero, tc0);
    V dp = _mm256_srai_epi16(_mm256_sub_epi16(_mm256_add_epi16(v.p2, avg), _mm256_slli_epi16(v.p1, 1)), 1);
    V dq = _mm256_srai_epi16(_mm256_sub_epi16(_mm256_add_epi16(v.q2, avg), _mm256_slli_epi16(v.q1, 1)), 1);
    v.p1 = _mm256_add_epi16(v.p1, _mm256_and_si256(_mm256_min_epi16(_mm256_max_epi16(dp, ntc0), tc0), ap));
    v.q1 = _mm256_add_epi16(v.q1, _mm256_and_si256(_mm256_min_epi16(_mm256_max_epi16(dq, ntc0), tc0), aq));
    v.p0 = _mm256_add_epi16(v.p0, d);  // the packing clips, as clip1 does
    v.q0 = _mm256_sub_epi16(v.q0, d);
}

inline void strong(Lines& v, int alpha, int beta) {
    const V a = splat(alpha), b = splat(beta), k2 = splat(2), k4 = splat(4);
    V m = edge_mask(v, a, b);
    V small = lt(absdiff(v.p0, v.q0), splat((alpha >> 2) + 2));
    V ap = _mm256_and_si256(_mm256_and_si256(lt(absdiff(v.p2, v.p0), b), small), m);
    V aq = _mm256_and_si256(_mm256_and_si256(lt(absdiff(v.q2, v.q0), b), small), m);
    V pq0 = _mm256_add_epi16(v.p0, v.q0);
    V s = _mm256_add_epi16(_mm256_add_epi16(v.p1, pq0), v.p2);  // p2 + p1 + p0 + q0
    V p1s = _mm256_srai_epi16(_mm256_add_epi16(s, k2), 2);
    V p0s = _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(s, s), _mm256_sub_epi16(v.q1, v.p2)), k4), 3);
    V p2s = _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(v.p3, 1), _mm256_add_epi16(v.p2, v.p2)),
                                               _mm256_add_epi16(s, k4)), 3);
    V p0w = _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(v.p1, 1), v.p0), _mm256_add_epi16(v.q1, k2)), 2);
    V t = _mm256_add_epi16(_mm256_add_epi16(v.q1, pq0), v.q2);  // q2 + q1 + q0 + p0
    V q1s = _mm256_srai_epi16(_mm256_add_epi16(t, k2), 2);
    V q0s = _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(t, t), _mm256_sub_epi16(v.p1, v.q2)), k4), 3);
    V q2s = _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(v.q3, 1), _mm256_add_epi16(v.q2, v.q2)),
                                               _mm256_add_epi16(t, k4)), 3);
    V q0w = _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(v.q1, 1), v.q0), _mm256_add_epi16(v.p1, k2)), 2);
    v.p0 = blend(m, blend(ap, p0s, p0w), v.p0);
    v.p1 = blend(ap, p1s, v.p1);
    v.p2 = blend(ap, p2s, v.p2);
    v.q0 = blend(m, blend(aq, q0s, q0w), v.q0);
    v.q1 = blend(aq, q1s, v.q1);
    v.q2 = blend(aq, q2s, v.q2);
}

inline V widen(__m128i bytes) { return _mm256_cvtepu8_epi16(bytes); }
inline __m128i narrow(V v) { return _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)); }

// ---- horizontal edges: sample rows of 16 bytes --------------------------------------

inline void load_rows(Lines& v, const uint8_t* pix, ptrdiff_t stride, int first, int count) {
    V* l = &v.p3;
    for (int i = first; i < first + count; ++i)
        l[i] = widen(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pix + (i - 4) * stride)));
}
inline void store_rows(uint8_t* pix, ptrdiff_t stride, const Lines& v, int first, int count) {
    const V* l = &v.p3;
    for (int i = first; i < first + count; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pix + (i - 4) * stride), narrow(l[i]));
}

void luma_h(uint8_t* pix, ptrdiff_t stride, int alpha, int beta, const int8_t* tc0, uint32_t bs) {
    Lines v;
    v.p3 = v.q3 = _mm256_setzero_si256();  // not used by this filter
    load_rows(v, pix, stride, 1, 6);
    normal(v, alpha, beta, tc0, bs);
    store_rows(pix, stride, v, 2, 4);
}
void luma_intra_h(uint8_t* pix, ptrdiff_t stride, int alpha, int beta) {
    Lines v;
    load_rows(v, pix, stride, 0, 8);
    strong(v, alpha, beta);
    store_rows(pix, stride, v, 1, 6);
}

// ---- vertical edges: 16 rows of pix[-4..3] transposed to 8 columns --------------------
// Row k and row k + 8 share a register (low and high lane), so each 256-bit unpack
// transposes both 8x8 halves at once, and the last step widens straight into 16 lanes
// of rows 0..15.

inline __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

inline void transpose_in(const uint8_t* pix, ptrdiff_t stride, Lines& v) {
    const uint8_t* p = pix - 4;
    V y[8], a[4], b[4];
    for (int k = 0; k < 8; ++k)
        y[k] = _mm256_inserti128_si256(_mm256_castsi128_si256(load8(p + k * stride)), load8(p + (k + 8) * stride), 1);
    for (int i = 0; i < 4; ++i) a[i] = _mm256_unpacklo_epi8(y[2 * i], y[2 * i + 1]);  // rows 2i, 2i + 1 interleaved
    b[0] = _mm256_unpacklo_epi16(a[0], a[1]);  // rows 0..3: columns 0..3, 4 bytes each
    b[1] = _mm256_unpackhi_epi16(a[0], a[1]);  // rows 0..3: columns 4..7
    b[2] = _mm256_unpacklo_epi16(a[2], a[3]);  // rows 4..7: columns 0..3
    b[3] = _mm256_unpackhi_epi16(a[2], a[3]);
    const V zero = _mm256_setzero_si256();
    V* l = &v.p3;
    for (int j = 0; j < 2; ++j) {
        const V c_lo = _mm256_unpacklo_epi32(b[j], b[j + 2]);  // columns 4j, 4j + 1: 8 rows each
        const V c_hi = _mm256_unpackhi_epi32(b[j], b[j + 2]);  // columns 4j + 2, 4j + 3
        l[4 * j] = _mm256_unpacklo_epi8(c_lo, zero);
        l[4 * j + 1] = _mm256_unpackhi_epi8(c_lo, zero);
        l[4 * j + 2] = _mm256_unpacklo_epi8(c_hi, zero);
        l[4 * j + 3] = _mm256_unpackhi_epi8(c_hi, zero);
    }
}
inline void store_two_rows(uint8_t* p, ptrdiff_t stride, __m128i rows) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), rows);
    _mm_storeh_pi(reinterpret_cast<__m64*>(p + stride), _mm_castsi128_ps(rows));
}
inline void transpose_out(uint8_t* pix, ptrdiff_t stride, const Lines& v) {
    // Per lane: c[j] holds columns 2j and 2j + 1, 8 rows each.
    const V c0 = _mm256_packus_epi16(v.p3, v.p2), c1 = _mm256_packus_epi16(v.p1, v.p0);
    const V c2 = _mm256_packus_epi16(v.q0, v.q1), c3 = _mm256_packus_epi16(v.q2, v.q3);
    const V e0 = _mm256_unpacklo_epi8(c0, c1);  // per row: columns 0, 2
    const V e1 = _mm256_unpackhi_epi8(c0, c1);  // columns 1, 3
    const V e2 = _mm256_unpacklo_epi8(c2, c3);  // columns 4, 6
    const V e3 = _mm256_unpackhi_epi8(c2, c3);  // columns 5, 7
    const V f0 = _mm256_unpacklo_epi8(e0, e1);  // rows 0..3: columns 0..3
    const V f1 = _mm256_unpackhi_epi8(e0, e1);  // rows 4..7: columns 0..3
    const V f2 = _mm256_unpacklo_epi8(e2, e3);  // rows 0..3: columns 4..7
    const V f3 = _mm256_unpackhi_epi8(e2, e3);  // rows 4..7: columns 4..7
    const V g[4] = {_mm256_unpacklo_epi32(f0, f2), _mm256_unpackhi_epi32(f0, f2), _mm256_unpacklo_epi32(f1, f3),
                    _mm256_unpackhi_epi32(f1, f3)};  // g[i]: rows 2i, 2i + 1 (and + 8 in the high lane)
    uint8_t* p = pix - 4;
    for (int i = 0; i < 4; ++i) {
        store_two_rows(p + 2 * i * stride, stride, _mm256_castsi256_si128(g[i]));
        store_two_rows(p + (2 * i + 8) * stride, stride, _mm256_extracti128_si256(g[i], 1));
    }
}

void luma_v(uint8_t* pix, ptrdiff_t stride, int alpha, int beta, const int8_t* tc0, uint32_t bs) {
    Lines v;
    transpose_in(pix, stride, v);
    normal(v, alpha, beta, tc0, bs);
    transpose_out(pix, stride, v);
}
void luma_intra_v(uint8_t* pix, ptrdiff_t stride, int alpha, int beta) {
    Lines v;
    transpose_in(pix, stride, v);
    strong(v, alpha, beta);
    transpose_out(pix, stride, v);
}

// ---- chroma: Cb lines in lanes 0..7, Cr lines in 8..15; p1, p0, q0, q1 only ---------------

inline void chroma_normal(Lines& v, int alpha, int beta, const int8_t* t, uint32_t bs) {
    const V tc0 = tc0_chroma(t, bs);
    V m = _mm256_and_si256(edge_mask(v, splat(alpha), splat(beta)), _mm256_cmpgt_epi16(tc0, splat(-1)));
    V tc = _mm256_add_epi16(tc0, splat(1));
    V d = _mm256_add_epi16(_mm256_slli_epi16(_mm256_sub_epi16(v.q0, v.p0), 2), _mm256_sub_epi16(v.p1, v.q1));
    d = _mm256_srai_epi16(_mm256_add_epi16(d, splat(4)), 3);
    d = _mm256_and_si256(_mm256_min_epi16(_mm256_max_epi16(d, _mm256_sub_epi16(_mm256_setzero_si256(), tc)), tc), m);
    v.p0 = _mm256_add_epi16(v.p0, d);  // the packing clips, as clip1 does
    v.q0 = _mm256_sub_epi16(v.q0, d);
}
inline void chroma_strong(Lines& v, int alpha, int beta) {
    const V k2 = splat(2);
    V m = edge_mask(v, splat(alpha), splat(beta));
    V p0s = _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(v.p1, 1), v.p0), _mm256_add_epi16(v.q1, k2)), 2);
    V q0s = _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(v.q1, 1), v.q0), _mm256_add_epi16(v.p1, k2)), 2);
    v.p0 = blend(m, p0s, v.p0);
    v.q0 = blend(m, q0s, v.q0);
}

// Horizontal edges: row i of both planes, Cb in the low 8 bytes.
inline V chroma_row(const uint8_t* cb, const uint8_t* cr, ptrdiff_t offset) {
    return widen(_mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + offset)),
                                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + offset))));
}
inline void chroma_load_h(const uint8_t* cb, const uint8_t* cr, ptrdiff_t stride, Lines& v) {
    v.p1 = chroma_row(cb, cr, -2 * stride);
    v.p0 = chroma_row(cb, cr, -stride);
    v.q0 = chroma_row(cb, cr, 0);
    v.q1 = chroma_row(cb, cr, stride);
}
inline void chroma_store_h(uint8_t* cb, uint8_t* cr, ptrdiff_t stride, const Lines& v) {
    const __m128i p0 = narrow(v.p0), q0 = narrow(v.q0);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cb - stride), p0);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cr - stride), _mm_unpackhi_epi64(p0, p0));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cb), q0);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cr), _mm_unpackhi_epi64(q0, q0));
}

inline __m128i load4(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}
// Vertical edges: 8 rows of cb[-2..1] and 8 of cr[-2..1] as four columns of 16 bytes.
inline void chroma_load_v(const uint8_t* cb, const uint8_t* cr, ptrdiff_t stride, Lines& v) {
    __m128i x[8], y[4], z[4];
    for (int i = 0; i < 4; ++i) {
        x[i] = _mm_unpacklo_epi8(load4(cb - 2 + 2 * i * stride), load4(cb - 2 + (2 * i + 1) * stride));
        x[4 + i] = _mm_unpacklo_epi8(load4(cr - 2 + 2 * i * stride), load4(cr - 2 + (2 * i + 1) * stride));
    }
    for (int i = 0; i < 4; ++i) y[i] = _mm_unpacklo_epi16(x[2 * i], x[2 * i + 1]);  // 4 rows: 4 bytes per column
    z[0] = _mm_unpacklo_epi32(y[0], y[1]);  // Cb columns 0, 1
    z[1] = _mm_unpackhi_epi32(y[0], y[1]);  // Cb columns 2, 3
    z[2] = _mm_unpacklo_epi32(y[2], y[3]);  // Cr columns 0, 1
    z[3] = _mm_unpackhi_epi32(y[2], y[3]);
    v.p1 = widen(_mm_unpacklo_epi64(z[0], z[2]));
    v.p0 = widen(_mm_unpackhi_epi64(z[0], z[2]));
    v.q0 = widen(_mm_unpacklo_epi64(z[1], z[3]));
    v.q1 = widen(_mm_unpackhi_epi64(z[1], z[3]));
}
// Writes back p0 and q0 only (two bytes per row).
inline void chroma_store_v(uint8_t* cb, uint8_t* cr, ptrdiff_t stride, const Lines& v) {
    const __m128i p0 = narrow(v.p0), q0 = narrow(v.q0);
    store_pairs(cb, stride, _mm_unpacklo_epi8(p0, q0));
    store_pairs(cr, stride, _mm_unpackhi_epi8(p0, q0));
}

void chroma_h(uint8_t* cb, uint8_t* cr, ptrdiff_t stride, int alpha, int beta, const int8_t* tc0, uint32_t bs) {
    Lines v;
    chroma_load_h(cb, cr, stride, v);
    chroma_normal(v, alpha, beta, tc0, bs);
    chroma_store_h(cb, cr, stride, v);
}
void chroma_v(uint8_t* cb, uint8_t* cr, ptrdiff_t stride, int alpha, int beta, const int8_t* tc0, uint32_t bs) {
    Lines v;
    chroma_load_v(cb, cr, stride, v);
    chroma_normal(v, alpha, beta, tc0, bs);
    chroma_store_v(cb, cr, stride, v);
}
void chroma_intra_h(uint8_t* cb, uint8_t* cr, ptrdiff_t stride, int alpha, int beta) {
    Lines v;
    chroma_load_h(cb, cr, stride, v);
    chroma_strong(v, alpha, beta);
    chroma_store_h(cb, cr, stride, v);
}
void chroma_intra_v(uint8_t* cb, uint8_t* cr, ptrdiff_t stride, int alpha, int beta) {
    Lines v;
    chroma_load_v(cb, cr, stride, v);
    chroma_strong(v, alpha, beta);
    chroma_store_v(cb, cr, stride, v);
}

}  // namespace

void init_deblock_avx2(DecoderKernels* k) {
    k->luma_v = luma_v;
    k->luma_h = luma_h;
    k->luma_intra_v = luma_intra_v;
    k->luma_intra_h = luma_intra_h;
    k->chroma_v = chroma_v;
    k->chroma_h = chroma_h;
    k->chroma_intra_v = chroma_intra_v;
    k->chroma_intra_h = chroma_intra_h;
}

}  // namespace h264
