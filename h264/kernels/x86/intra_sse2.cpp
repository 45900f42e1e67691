// SSE2 intra prediction: 4x4 directional modes (H.264 8.3.1.2), 16x16 luma (8.3.3) and
// 8x8 chroma blocks (8.3.4). The 4x4 vertical, horizontal and DC modes stay portable.
#include <emmintrin.h>

#include <cstring>

#include "h264/kernels/x86/sets_x86.h"

namespace h264 {
namespace {

// Writes one N-sample row. The 16-wide form is an aligned store and faults unless the address is a
// multiple of 16, so both dst and the stride must keep that alignment; the 8-wide form writes just
// the low 8 bytes and needs no alignment.
template <int N>
inline void store_row(uint8_t* p, __m128i v) {
    if constexpr (N == 16) _mm_store_si128(reinterpret_cast<__m128i*>(p), v);  // dst aligned 16
    else _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}
// The row above gets an unaligned load even at width 16. The 8-wide form reads exactly 8 bytes and
// zeroes the upper half, which sum_top relies on.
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
    // The SAD against zero leaves one sum per 8-byte half, so the halves are added; at N = 8 the
    // upper one is 0.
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
// Reads no neighbours, so it works for a block that has none available.
template <int N>
void dc128(uint8_t* dst, ptrdiff_t stride) { fill<N>(dst, stride, 128); }

// Rounded mean of 32 neighbours; the one-sided variants below average 16 and never touch the
// missing side.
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
        // At k = half - 1 the second index is -1, which is the top-left corner for both the row
        // and the column, so that sample must be available too.
        hs += (k + 1) * (top[half + k] - top[half - 2 - k]);
        vs += (k + 1) * (left(half + k) - left(half - 2 - k));
    }
    const int a = 16 * (left(N - 1) + top[N - 1]);
    // Slope per column in 1/32 sample units. If the top row, corner included, rises by 1 per
    // sample, hs is 408 at N = 16 and 60 at N = 8; both give 2072 >> 6 = 32, one full sample after
    // the final shift by 5.
    const int b = N == 16 ? (5 * hs + 32) >> 6 : (34 * hs + 32) >> 6;
    const int c = N == 16 ? (5 * vs + 32) >> 6 : (34 * vs + 32) >> 6;
    const __m128i ramp = _mm_set_epi16(7, 6, 5, 4, 3, 2, 1, 0);
    // The rounding term 16 is folded in here once, so each row needs just a shift. With all
    // neighbours at 100, both slopes are 0, a is 3200, and 3216 >> 5 gives 100 back.
    const __m128i vb = _mm_set1_epi16(static_cast<int16_t>(b));
    // Row 0 at columns 0..7 and 8..15.
    const int base = a - (half - 1) * b - (half - 1) * c + 16;
    __m128i lo = _mm_add_epi16(_mm_set1_epi16(static_cast<int16_t>(base)), _mm_mullo_epi16(ramp, vb));
    __m128i hi = _mm_add_epi16(lo, _mm_slli_epi16(vb, 3));
    const __m128i vc = _mm_set1_epi16(static_cast<int16_t>(c));
    for (int y = 0; y < N; ++y) {
        // The shift must be arithmetic because the plane can go negative; the unsigned pack then
        // clips to 0..255. lo and hi themselves stay unshifted, so no rounding error builds up
        // from row to row.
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
// v0 and v1 fill the upper left and right 4x4 blocks, v2 and v3 the lower ones. The unpack puts
// four bytes of each value side by side in the 8 bytes stored.
inline void fill_halves(uint8_t* dst, ptrdiff_t stride, int v0, int v1, int v2, int v3) {
    const __m128i top = _mm_unpacklo_epi32(splat(v0), splat(v1));
    const __m128i bot = _mm_unpacklo_epi32(splat(v2), splat(v3));
    for (int y = 0; y < 4; ++y) store_row<8>(dst + y * stride, top);
    for (int y = 4; y < 8; ++y) store_row<8>(dst + y * stride, bot);
}
// The two diagonal blocks average top and left together (8 samples). The upper right block uses
// its top samples alone and the lower left block its left samples alone, hence the smaller
// rounding and shift.
void c_dc(uint8_t* dst, ptrdiff_t stride) {
    int t0 = sum4_top(dst, stride, 0), t1 = sum4_top(dst, stride, 1);
    int l0 = sum4_left(dst, stride, 0), l1 = sum4_left(dst, stride, 1);
    fill_halves(dst, stride, (t0 + l0 + 4) >> 3, (t1 + 2) >> 2, (l1 + 2) >> 2, (t1 + l1 + 4) >> 3);
}
// With no top row, each left average serves both blocks of its half; c_dc_top does the same by
// columns.
void c_dc_left(uint8_t* dst, ptrdiff_t stride) {
    int l0 = (sum4_left(dst, stride, 0) + 2) >> 2, l1 = (sum4_left(dst, stride, 1) + 2) >> 2;
    fill_halves(dst, stride, l0, l0, l1, l1);
}
void c_dc_top(uint8_t* dst, ptrdiff_t stride) {
    int t0 = (sum4_top(dst, stride, 0) + 2) >> 2, t1 = (sum4_top(dst, stride, 1) + 2) >> 2;
    fill_halves(dst, stride, t0, t1, t0, t1);
}

// ---- 4x4 directional modes (H.264 8.3.1.2.4 .. 8.3.1.2.9) ------------------------------
// Each mode gathers only the neighbours it uses into a byte vector e, filters all
// positions at once -- f3[i] = (e[i] + 2 e[i+1] + e[i+2] + 2) >> 2 (exactly, as
// avg(e[i+1], ((e[i] + e[i+2]) >> 1))) and f2[i] = (e[i] + e[i+1] + 1) >> 1 -- and copies
// rows out of the results.

inline uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void wr32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The results go to memory so that a predicted row can be taken as four bytes from any offset.
struct Taps {
    alignas(16) uint8_t f3[16];
    alignas(16) uint8_t f2[16];
    alignas(16) uint8_t mix[16];  // f2[0], f3[0], f2[1], f3[1], ...
};
inline void taps(__m128i e, Taps* t) {
    // The shifts bring in zeros at the top, so f3[i] is valid only while e[i + 2] was filled, and
    // f2[i] while e[i + 1] was.
    __m128i e1 = _mm_srli_si128(e, 1), e2 = _mm_srli_si128(e, 2);
    // The byte average rounds up, so the low bit of the xor is taken off to round down. For e = 1,
    // 3, 2 the outer pair gives 2 - 1 = 1 and f3 = avg(3, 1) = 2, as the formula does; without the
    // correction it would be 3.
    __m128i outer = _mm_sub_epi8(_mm_avg_epu8(e, e2), _mm_and_si128(_mm_xor_si128(e, e2), _mm_set1_epi8(1)));
    __m128i f3 = _mm_avg_epu8(e1, outer), f2 = _mm_avg_epu8(e, e1);
    _mm_store_si128(reinterpret_cast<__m128i*>(t->f3), f3);
    _mm_store_si128(reinterpret_cast<__m128i*>(t->f2), f2);
    _mm_store_si128(reinterpret_cast<__m128i*>(t->mix), _mm_unpacklo_epi8(f2, f3));
}

// e = T0..T7, T7 (the top and top-right samples).
inline __m128i top_edge(const uint8_t* dst, ptrdiff_t stride, const uint8_t* tr) {
    uint64_t t = rd32(dst - stride) | (uint64_t(rd32(tr)) << 32);
    // The second T7 at index 8 makes f3[6] equal (T6 + 3 T7 + 2) >> 2, the bottom right sample of
    // the down-left mode.
    return _mm_set_epi64x(tr[3], static_cast<long long>(t));
}
// e = L3, L2, L1, L0, TL, T0..T3 (left bottom-up, top-left, top).
inline __m128i left_top_edge(const uint8_t* dst, ptrdiff_t stride) {
    uint64_t v = uint64_t(dst[3 * stride - 1]) | uint64_t(dst[2 * stride - 1]) << 8 | uint64_t(dst[stride - 1]) << 16 |
                 uint64_t(dst[-1]) << 24 | uint64_t(rd32(dst - stride - 1)) << 32;  // TL, T0, T1, T2
    // T3 lands at index 8, so L0 is at 3, the corner at 4 and T0 at 5; the offsets in the modes
    // below count from this layout.
    return _mm_set_epi64x(dst[-stride + 3], static_cast<long long>(v));
}

void i4_diag_down_left(uint8_t* dst, ptrdiff_t stride, const uint8_t* tr) {
    Taps t;
    taps(top_edge(dst, stride, tr), &t);
    // Each row starts one filter position later; row 3 uses f3[3..6].
    for (int y = 0; y < 4; ++y) wr32(dst + y * stride, rd32(t.f3 + y));
}
void i4_vertical_left(uint8_t* dst, ptrdiff_t stride, const uint8_t* tr) {
    Taps t;
    taps(top_edge(dst, stride, tr), &t);
    wr32(dst, rd32(t.f2));
    wr32(dst + stride, rd32(t.f3));
    wr32(dst + 2 * stride, rd32(t.f2 + 1));
    wr32(dst + 3 * stride, rd32(t.f3 + 1));
}
void i4_diag_down_right(uint8_t* dst, ptrdiff_t stride, const uint8_t*) {
    Taps t;
    taps(left_top_edge(dst, stride), &t);
    // Each row starts one position nearer L3: row 0 at f3[3], centred on the corner, row 3 at
    // f3[0].
    for (int y = 0; y < 4; ++y) wr32(dst + y * stride, rd32(t.f3 + 3 - y));
}
void i4_vertical_right(uint8_t* dst, ptrdiff_t stride, const uint8_t*) {
    Taps t;
    taps(left_top_edge(dst, stride), &t);
    wr32(dst, rd32(t.f2 + 4));
    wr32(dst + stride, rd32(t.f3 + 3));
    // Rows 2 and 3 are rows 0 and 1 moved right by one sample, with a value filtered from the left
    // column entering at the front. That value is not adjacent in f2 or f3, so the rows are
    // assembled by hand.
    const uint8_t r2[4] = {t.f3[2], t.f2[4], t.f2[5], t.f2[6]};
    const uint8_t r3[4] = {t.f3[1], t.f3[3], t.f3[4], t.f3[5]};
    wr32(dst + 2 * stride, rd32(r2));
    wr32(dst + 3 * stride, rd32(r3));
}
void i4_horizontal_down(uint8_t* dst, ptrdiff_t stride, const uint8_t*) {
    Taps t;
    taps(left_top_edge(dst, stride), &t);
    // Row 0 leaves the interleaved pattern after two samples and continues along the top edge with
    // f3 alone. The other rows are windows of mix, each starting one f2/f3 pair earlier than the
    // row above it.
    const uint8_t r0[4] = {t.f2[3], t.f3[3], t.f3[4], t.f3[5]};
    wr32(dst, rd32(r0));
    wr32(dst + stride, rd32(t.mix + 4));
    wr32(dst + 2 * stride, rd32(t.mix + 2));
    wr32(dst + 3 * stride, rd32(t.mix));
}
// e = L0, L1, L2, L3, L3, L3 ...: the replicated L3 gives the rows' constant tail.
void i4_horizontal_up(uint8_t* dst, ptrdiff_t stride, const uint8_t*) {
    const int l3 = dst[3 * stride - 1];
    __m128i e = _mm_set1_epi8(static_cast<char>(l3));
    e = _mm_insert_epi16(e, dst[-1] | (dst[stride - 1] << 8), 0);
    e = _mm_insert_epi16(e, dst[2 * stride - 1] | (l3 << 8), 1);
    Taps t;
    taps(e, &t);
    // Each row moves on by one f2/f3 pair. Row 2 is f2[2], f3[2], then L3 twice, and row 3 is L3
    // throughout.
    for (int y = 0; y < 4; ++y) wr32(dst + y * stride, rd32(t.mix + 2 * y));
}

}  // namespace

// The 4x4 entries not assigned here keep what the table already held, so it must be filled before
// this call.
void init_intra_sse2(DecoderKernels* k) {
    k->pred4x4[kI4DiagDownLeft] = i4_diag_down_left;
    k->pred4x4[kI4DiagDownRight] = i4_diag_down_right;
    k->pred4x4[kI4VerticalRight] = i4_vertical_right;
    k->pred4x4[kI4HorizontalDown] = i4_horizontal_down;
    k->pred4x4[kI4VerticalLeft] = i4_vertical_left;
    k->pred4x4[kI4HorizontalUp] = i4_horizontal_up;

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
