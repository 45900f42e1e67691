// Deblocking of one macroblock right after its reconstruction (H.264 8.7): boundary
// strengths, thresholds, then the edge filters, in place in the frame store. The left
// and top macroblock edges reach into neighbours written earlier, which gives the
// standard's macroblock-ordered result.
//
// Strengths are computed a whole edge at a time from bit masks: bit r of MbInfo::nz is
// set when luma block r (raster order) has coefficients, so "either side has
// coefficients" for all internal edges is two shifts and an OR. Most macroblocks of a
// still scene end up with every strength 0 and return before any filter is looked at.
#include <cstdlib>
#include <cstring>

#include "h264/mb_decoder.h"

namespace h264 {
namespace {

// Table 8-16: alpha' and beta' by indexA / indexB.
constexpr uint8_t kAlpha[52] = {0,  0,  0,  0,  0,  0,  0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   4,   4,
                                5,  6,  7,  8,  9,  10, 12,  13,  15,  17,  20,  22,  25,  28,  32,  36,  40,  45,
                                50, 56, 63, 71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255};
constexpr uint8_t kBeta[52] = {0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  0,  2,  2,
                               2, 3, 3, 3, 3, 4, 4, 4, 6,  6,  7,  7,  8,  8,  9,  9,  10, 10,
                               11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};
// Table 8-17: tC0' by indexA for bS 1, 2, 3.
constexpr int8_t kTc0[52][3] = {
    {0, 0, 0},   {0, 0, 0},   {0, 0, 0},   {0, 0, 0},    {0, 0, 0},    {0, 0, 0},    {0, 0, 0},
    {0, 0, 0},   {0, 0, 0},   {0, 0, 0},   {0, 0, 0},    {0, 0, 0},    {0, 0, 0},    {0, 0, 0},
    {0, 0, 0},   {0, 0, 0},   {0, 0, 0},   {0, 0, 1},    {0, 0, 1},    {0, 0, 1},    {0, 0, 1},
    {0, 1, 1},   {0, 1, 1},   {1, 1, 1},   {1, 1, 1},    {1, 1, 1},    {1, 1, 1},    {1, 1, 2},
    {1, 1, 2},   {1, 1, 2},   {1, 1, 2},   {1, 2, 3},    {1, 2, 3},    {2, 2, 3},    {2, 2, 4},
    {2, 3, 4},   {2, 3, 4},   {3, 3, 5},   {3, 4, 6},    {3, 4, 6},    {4, 5, 7},    {4, 5, 8},
    {4, 6, 9},   {5, 7, 10},  {6, 8, 11},  {6, 8, 13},   {7, 10, 14},  {8, 11, 16},  {9, 12, 18},
    {10, 13, 20}, {11, 15, 23}, {13, 17, 25}};

inline int clip51(int v) { return v < 0 ? 0 : (v > 51 ? 51 : v); }

// Four segment bits -> one byte (0 or 1) per segment, segment s in byte s.
constexpr uint32_t spread_bits(unsigned b) {
    return (b & 1) | ((b >> 1) & 1) << 8 | ((b >> 2) & 1) << 16 | ((b >> 3) & 1) << 24;
}
constexpr uint32_t kSpread[16] = {spread_bits(0),  spread_bits(1),  spread_bits(2),  spread_bits(3),
                                  spread_bits(4),  spread_bits(5),  spread_bits(6),  spread_bits(7),
                                  spread_bits(8),  spread_bits(9),  spread_bits(10), spread_bits(11),
                                  spread_bits(12), spread_bits(13), spread_bits(14), spread_bits(15)};
constexpr uint32_t kAll3 = 0x03030303u, kAll4 = 0x04040404u;

// bS bytes from the segments with coefficients (bS 2) and with a motion difference (1).
inline uint32_t bs_word(unsigned coef, unsigned motion) { return kSpread[coef & 15] + kSpread[(coef | motion) & 15]; }

// Transposes a 4x4 bit matrix held as bit 4 * row + column.
inline unsigned transpose4x4(unsigned x) {
    unsigned t = (x ^ (x >> 6)) & 0x00cc;
    x ^= t ^ (t << 6);
    t = (x ^ (x >> 3)) & 0x0a0a;
    x ^= t ^ (t << 3);
    return x;
}

inline int quadrant(int blk) { return (blk >> 3) * 2 + ((blk & 3) >> 1); }

// bS 1 test of H.264 8.7.2.1 for two inter blocks: other reference picture, or a vector
// component apart by 4 quarter samples (vertically by mvlimit).
inline bool motion_differs(const MbInfo* p, int pb, const MbInfo* q, int qb, int mvlimit) {
    if (p->ref_pic[quadrant(pb)] != q->ref_pic[quadrant(qb)]) return true;
    return std::abs(p->mv[pb][0] - q->mv[qb][0]) >= 4 || std::abs(p->mv[pb][1] - q->mv[qb][1]) >= mvlimit;
}

inline bool one_motion(const MbInfo* m) { return m->kind == kMbPSkip || m->kind == kMbP16x16; }

// Segments of a macroblock edge whose two sides' motion differs. pb0 / qb0 are the
// blocks of segment 0, step the block distance between segments.
inline unsigned edge_motion(const MbInfo* p, int pb0, const MbInfo* q, int qb0, int step, int mvlimit) {
    if (one_motion(p) && one_motion(q)) return motion_differs(p, pb0, q, qb0, mvlimit) ? 15u : 0u;
    unsigned m = 0;
    for (int s = 0; s < 4; ++s) m |= unsigned(motion_differs(p, pb0 + s * step, q, qb0 + s * step, mvlimit)) << s;
    return m;
}

// Segments of the internal edges whose sides' motion differs, as the coefficient masks:
// vertical edge e segment s at bit 4 * (e - 1) + s (like the transposed mask),
// horizontal edge e segment s at bit 4 * (e - 1) + s.
void internal_motion(const MbInfo* q, int mvlimit, unsigned* v, unsigned* h) {
    *v = *h = 0;
    switch (q->kind) {
    case kMbP16x8:
        if (motion_differs(q, 0, q, 8, mvlimit)) *h = 0xf0;
        return;
    case kMbP8x16:
        if (motion_differs(q, 0, q, 2, mvlimit)) *v = 0xf0;
        return;
    case kMbP8x8:
    case kMbP8x8Ref0:
        for (int e = 1; e < 4; ++e)
            for (int s = 0; s < 4; ++s) {
                *v |= unsigned(motion_differs(q, s * 4 + e - 1, q, s * 4 + e, mvlimit)) << (4 * (e - 1) + s);
                *h |= unsigned(motion_differs(q, (e - 1) * 4 + s, q, e * 4 + s, mvlimit)) << (4 * (e - 1) + s);
            }
        return;
    default: return;
    }
}

// Filters one edge with the segment strengths in the bytes of bs (bS 4 covers the
// whole macroblock edge).
template <bool kChroma, bool kVertical>
inline void filter_edge(const DecoderKernels* k, uint8_t* pix, ptrdiff_t stride, uint32_t bs,
                        const DeblockTables& t, int qav) {
    int alpha = t.alpha[qav], beta = t.beta[qav];
    if (alpha == 0 || beta == 0) return;
    if ((bs & 0xff) == 4) {
        if (kChroma) (kVertical ? k->chroma_intra_v : k->chroma_intra_h)(pix, stride, alpha, beta);
        else (kVertical ? k->luma_intra_v : k->luma_intra_h)(pix, stride, alpha, beta);
        return;
    }
    const int8_t* tc = t.tc0[qav];
    int8_t tc0[4] = {tc[bs & 0xff], tc[(bs >> 8) & 0xff], tc[(bs >> 16) & 0xff], tc[bs >> 24]};
    if (kChroma) (kVertical ? k->chroma_v : k->chroma_h)(pix, stride, alpha, beta, tc0);
    else (kVertical ? k->luma_v : k->luma_h)(pix, stride, alpha, beta, tc0);
}

inline int qp_avg(int a, int b) { return (a + b + 1) >> 1; }

}  // namespace

void build_deblock_tables(DeblockTables* t, int offset_a, int offset_b) {
    if (t->ready && t->offset_a == offset_a && t->offset_b == offset_b) return;
    for (int q = 0; q < 52; ++q) {
        int ia = clip51(q + offset_a), ib = clip51(q + offset_b);
        t->alpha[q] = kAlpha[ia];
        t->beta[q] = kBeta[ib];
        t->tc0[q][0] = -1;
        for (int b = 1; b < 4; ++b) t->tc0[q][b] = kTc0[ia][b - 1];
    }
    t->offset_a = offset_a;
    t->offset_b = offset_b;
    t->ready = true;
}

void deblock_macroblock(MbDecoder* d) {
    const MbInfo* q = d->cur;
    const MbInfo* left = d->dl;
    const MbInfo* top = d->dt;
    const bool field = d->field;

    uint32_t bv[4], bh[4];  // [edge], one bS byte per segment
    if (mb_is_intra(q->kind)) {
        bv[0] = left ? kAll4 : 0;
        bh[0] = top ? (field ? kAll3 : kAll4) : 0;
        bv[1] = bv[2] = bv[3] = bh[1] = bh[2] = bh[3] = kAll3;
    } else {
        const int mvlimit = field ? 2 : 4;
        const unsigned m = q->nz, mt = transpose4x4(m);
        if (one_motion(q)) {
            // Internal edges: bS 2 where a side has coefficients, else 0.
            if (m == 0) {
                bv[1] = bv[2] = bv[3] = bh[1] = bh[2] = bh[3] = 0;
            } else {
                const unsigned v2 = mt | mt >> 4, h2 = m | m >> 4;
                for (int e = 1; e < 4; ++e) {
                    bv[e] = 2 * kSpread[(v2 >> (4 * (e - 1))) & 15];
                    bh[e] = 2 * kSpread[(h2 >> (4 * (e - 1))) & 15];
                }
            }
        } else {
            unsigned v1, h1;
            internal_motion(q, mvlimit, &v1, &h1);
            const unsigned v2 = (mt | mt >> 4) & 0x0fff, h2 = (m | m >> 4) & 0x0fff;
            for (int e = 1; e < 4; ++e) {
                bv[e] = bs_word(v2 >> (4 * (e - 1)), v1 >> (4 * (e - 1)));
                bh[e] = bs_word(h2 >> (4 * (e - 1)), h1 >> (4 * (e - 1)));
            }
        }
        bv[0] = bh[0] = 0;
        if (left) {
            if (mb_is_intra(left->kind)) bv[0] = kAll4;
            else
                bv[0] = bs_word((transpose4x4(left->nz) >> 12) | mt, edge_motion(left, 3, q, 0, 4, mvlimit));
        }
        if (top) {
            if (mb_is_intra(top->kind)) bh[0] = field ? kAll3 : kAll4;
            else bh[0] = bs_word((top->nz >> 12) | m, edge_motion(top, 12, q, 0, 1, mvlimit));
        }
        if ((bv[0] | bv[1] | bv[2] | bv[3] | bh[0] | bh[1] | bh[2] | bh[3]) == 0) return;
    }

    const SliceParams& sp = *d->sp;
    const DecoderKernels* k = d->k;
    const DeblockTables& t = d->db;
    ptrdiff_t ls = sp.luma_stride, cs = sp.chroma_stride;
    uint8_t* fy = sp.y + (ptrdiff_t)d->mb_y * 16 * ls + d->mb_x * 16;
    uint8_t* fu = sp.u + (ptrdiff_t)d->mb_y * 8 * cs + d->mb_x * 8;
    uint8_t* fv = sp.v + (ptrdiff_t)d->mb_y * 8 * cs + d->mb_x * 8;

    const int qp = q->qp, qpc = q->qpc;
    if (bv[0]) filter_edge<false, true>(k, fy, ls, bv[0], t, qp_avg(left->qp, qp));
    for (int e = 1; e < 4; ++e)
        if (bv[e]) filter_edge<false, true>(k, fy + 4 * e, ls, bv[e], t, qp);
    if (bh[0]) filter_edge<false, false>(k, fy, ls, bh[0], t, qp_avg(top->qp, qp));
    for (int e = 1; e < 4; ++e)
        if (bh[e]) filter_edge<false, false>(k, fy + 4 * e * ls, ls, bh[e], t, qp);
    if (bv[0]) {
        int qa = qp_avg(left->qpc, qpc);
        filter_edge<true, true>(k, fu, cs, bv[0], t, qa);
        filter_edge<true, true>(k, fv, cs, bv[0], t, qa);
    }
    if (bv[2]) {
        filter_edge<true, true>(k, fu + 4, cs, bv[2], t, qpc);
        filter_edge<true, true>(k, fv + 4, cs, bv[2], t, qpc);
    }
    if (bh[0]) {
        int qa = qp_avg(top->qpc, qpc);
        filter_edge<true, false>(k, fu, cs, bh[0], t, qa);
        filter_edge<true, false>(k, fv, cs, bh[0], t, qa);
    }
    if (bh[2]) {
        filter_edge<true, false>(k, fu + 4 * cs, cs, bh[2], t, qpc);
        filter_edge<true, false>(k, fv + 4 * cs, cs, bh[2], t, qpc);
    }
}

}  // namespace h264
