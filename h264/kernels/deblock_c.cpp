// Portable deblocking edge filters (H.264 8.7.2.3 bS < 4, 8.7.2.4 bS = 4).
#include <cstdlib>
#include <initializer_list>

#include "h264/kernels/kernels.h"
#include "h264/kernels/kernels_c.h"

namespace h264 {
namespace {

inline uint8_t clip255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }
// Needs lo <= hi. The callers pass -t and t with t >= 0, since segments with a negative tC0 never
// reach a line filter.
inline int clip3(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }

// One line across an edge: p_i at pix[-(i + 1) * step], q_i at pix[i * step].
inline void luma_normal_line(uint8_t* pix, ptrdiff_t step, int alpha, int beta, int tc0) {
    // The samples are copied before the first store, so the p1 and q1 updates below still use the
    // unfiltered p0 and q0.
    int p0 = pix[-step], p1 = pix[-2 * step], p2 = pix[-3 * step];
    int q0 = pix[0], q1 = pix[step], q2 = pix[2 * step];
    // A large step is taken for picture content and left alone. The comparisons are strict, so
    // alpha 0 or beta 0 switches the filter off.
    if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) return;
    int ap = std::abs(p2 - p0), aq = std::abs(q2 - q0);
    // Each side that is smooth as far as its third sample widens the limit by one: tc0 1 with both
    // sides smooth gives tc 3.
    int tc = tc0 + (ap < beta) + (aq < beta);
    // With p1 = p0 = 60, q0 = q1 = 70 and tc 3, (40 - 10 + 4) >> 3 is 4, clipped to 3, so p0
    // becomes 63 and q0 67.
    int delta = clip3(-tc, tc, (((q0 - p0) * 4) + (p1 - q1) + 4) >> 3);
    pix[-step] = clip255(p0 + delta);
    pix[0] = clip255(q0 - delta);
    // No clip to 0..255 is needed: the full correction takes p1 to the mean of p2 and the p0/q0
    // average, and the tc0 limit only stops it earlier.
    if (ap < beta) pix[-2 * step] = static_cast<uint8_t>(p1 + clip3(-tc0, tc0, (p2 + ((p0 + q0 + 1) >> 1) - (p1 << 1)) >> 1));
    if (aq < beta) pix[step] = static_cast<uint8_t>(q1 + clip3(-tc0, tc0, (q2 + ((p0 + q0 + 1) >> 1) - (q1 << 1)) >> 1));
}

inline void luma_strong_line(uint8_t* pix, ptrdiff_t step, int alpha, int beta) {
    int p0 = pix[-step], p1 = pix[-2 * step], p2 = pix[-3 * step], p3 = pix[-4 * step];
    int q0 = pix[0], q1 = pix[step], q2 = pix[2 * step], q3 = pix[3 * step];
    if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) return;
    int ap = std::abs(p2 - p0), aq = std::abs(q2 - q0);
    // For alpha 40 the limit is 12: a step of 11 may take the long filters, while 12 to 39 gets
    // the three-tap filter on p0 and q0 alone.
    bool small_gap = std::abs(p0 - q0) < ((alpha >> 2) + 2);
    if (ap < beta && small_gap) {
        // The weights add up to the divisor in this and the other strong formulas, so the results
        // stay within 0..255 without a clip.
        pix[-step] = static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
        pix[-2 * step] = static_cast<uint8_t>((p2 + p1 + p0 + q0 + 2) >> 2);
        pix[-3 * step] = static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
    } else {
        pix[-step] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
    }
    if (aq < beta && small_gap) {
        pix[0] = static_cast<uint8_t>((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
        pix[step] = static_cast<uint8_t>((p0 + q0 + q1 + q2 + 2) >> 2);
        pix[2 * step] = static_cast<uint8_t>((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
    } else {
        pix[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
    }
}

inline void chroma_normal_line(uint8_t* pix, ptrdiff_t step, int alpha, int beta, int tc0) {
    int p0 = pix[-step], p1 = pix[-2 * step], q0 = pix[0], q1 = pix[step];
    if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) return;
    // p2 and q2 are not examined for chroma, so the limit is tc0 + 1 on every line and even tc0 0
    // lets p0 and q0 move by one.
    int tc = tc0 + 1;
    int delta = clip3(-tc, tc, (((q0 - p0) * 4) + (p1 - q1) + 4) >> 3);
    pix[-step] = clip255(p0 + delta);
    pix[0] = clip255(q0 - delta);
}

inline void chroma_strong_line(uint8_t* pix, ptrdiff_t step, int alpha, int beta) {
    int p0 = pix[-step], p1 = pix[-2 * step], q0 = pix[0], q1 = pix[step];
    if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) return;
    pix[-step] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
    pix[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
}

// line: distance between lines along the edge; step: across the edge.
// tC0 of segment s, -1 for bS 0.
inline int segment_tc0(const int8_t* tc0, uint32_t bs, int s) { return tc0[(bs >> (8 * s)) & 0xff]; }

template <bool kVertical>
void luma_normal(uint8_t* pix, ptrdiff_t stride, int alpha, int beta, const int8_t* tc0, uint32_t bs) {
    // Along a vertical edge the lines follow each other down the rows and the filter steps
    // sideways; for a horizontal edge the roles swap.
    ptrdiff_t line = kVertical ? stride : 1, step = kVertical ? 1 : stride;
    for (int s = 0; s < 4; ++s) {
        // With bs 0x00030201, segment 0 takes tc0[1], segment 2 takes tc0[3], and segment 3 takes
        // tc0[0], whose -1 skips it.
        const int t = segment_tc0(tc0, bs, s);
        if (t < 0) continue;
        for (int k = 0; k < 4; ++k) luma_normal_line(pix + (4 * s + k) * line, step, alpha, beta, t);
    }
}
template <bool kVertical>
void luma_strong(uint8_t* pix, ptrdiff_t stride, int alpha, int beta) {
    ptrdiff_t line = kVertical ? stride : 1, step = kVertical ? 1 : stride;
    for (int k = 0; k < 16; ++k) luma_strong_line(pix + k * line, step, alpha, beta);
}
template <bool kVertical>
void chroma_normal(uint8_t* cb, uint8_t* cr, ptrdiff_t stride, int alpha, int beta, const int8_t* tc0,
                   uint32_t bs) {
    ptrdiff_t line = kVertical ? stride : 1, step = kVertical ? 1 : stride;
    for (uint8_t* pix : {cb, cr})
        for (int s = 0; s < 4; ++s) {
            const int t = segment_tc0(tc0, bs, s);
            if (t < 0) continue;
            for (int k = 0; k < 2; ++k) chroma_normal_line(pix + (2 * s + k) * line, step, alpha, beta, t);
        }
}
template <bool kVertical>
void chroma_strong(uint8_t* cb, uint8_t* cr, ptrdiff_t stride, int alpha, int beta) {
    ptrdiff_t line = kVertical ? stride : 1, step = kVertical ? 1 : stride;
    for (uint8_t* pix : {cb, cr})
        for (int k = 0; k < 8; ++k) chroma_strong_line(pix + k * line, step, alpha, beta);
}

}  // namespace

void init_deblock_kernels_c(DecoderKernels* k) {
    // The template flag gives the direction of the edge, not of the filtering: true filters across
    // columns.
    k->luma_v = luma_normal<true>;
    k->luma_h = luma_normal<false>;
    k->chroma_v = chroma_normal<true>;
    k->chroma_h = chroma_normal<false>;
    k->luma_intra_v = luma_strong<true>;
    k->luma_intra_h = luma_strong<false>;
    k->chroma_intra_v = chroma_strong<true>;
    k->chroma_intra_h = chroma_strong<false>;
}

}  // namespace h264
