// Deblocking of one macroblock right after its reconstruction (H.264 8.7): boundary
// strengths, thresholds, then the edge filters, in place in the frame store. The left
// and top macroblock edges reach into neighbours written earlier, which gives the
// standard's macroblock-ordered result.
//
// Strengths are computed a whole edge at a time from bit masks: bit r of MbInfo::nz is
// set when luma block r (raster order) has coefficients, so "either side has
// coefficients" for all internal edges is two shifts and an OR. Most macroblocks of a
// still scene end up with every strength 0 and return before any filter is looked at.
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
constexpr uint32_t kAll2 = 0x02020202u, kAll3 = 0x03030303u, kAll4 = 0x04040404u;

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

// Column c of a block mask as four bits, row r at bit r: the multiply gathers bits 0, 4,
// 8, 12 into bits 12..15 without carries.
inline unsigned mask_column(unsigned nz, int c) { return (((nz >> c) & 0x1111u) * 0x1248u >> 12) & 15u; }

inline int quadrant(int blk) { return (blk >> 3) * 2 + ((blk & 3) >> 1); }

// bS 1 test of H.264 8.7.2.1 for two inter blocks: other reference picture, or a vector
// component apart by 4 quarter samples (vertically by mvlimit). Without branches: the
// outcome follows the picture content, so a branch on it would be guessed wrong often.
inline bool motion_differs(const MbInfo* p, int pb, const MbInfo* q, int qb, int mvlimit) {
    const int dx = p->mv[pb][0] - q->mv[qb][0], dy = p->mv[pb][1] - q->mv[qb][1];
    return (p->ref_pic[quadrant(pb)] != q->ref_pic[quadrant(qb)]) | (unsigned(dx + 3) > 6u) |
           (unsigned(dy + mvlimit - 1) > unsigned(2 * mvlimit - 2));
}

// One reference and one vector for all 16 blocks.
inline bool one_motion(const MbInfo* m) { return m->kind == kMbPSkip || m->kind == kMbP16x16; }

// Segments of a macroblock edge whose two sides' motion differs. pb0 / qb0 are the
// blocks of segment 0, step the block distance between segments.
inline unsigned edge_motion(const MbInfo* p, int pb0, const MbInfo* q, int qb0, int step, int mvlimit) {
    if (one_motion(p) && one_motion(q)) return motion_differs(p, pb0, q, qb0, mvlimit) ? 15u : 0u;
    unsigned m = 0;
    for (int s = 0; s < 4; ++s) m |= unsigned(motion_differs(p, pb0 + s * step, q, qb0 + s * step, mvlimit)) << s;
    return m;
}

// The left or top macroblock edge of an inter macroblock q; coef has the segments
// where either side has coefficients.
inline uint32_t mb_edge_bs(const MbInfo* p, int pb0, const MbInfo* q, int step, unsigned coef, int mvlimit,
                           uint32_t intra_bs) {
    if (mb_is_intra(p->kind)) return intra_bs;
    if (coef == 15) return kAll2;
    return bs_word(coef, edge_motion(p, pb0, q, 0, step, mvlimit));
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

// bS bytes of a macroblock's edges: v[e] the vertical edge at luma column 4 * e, h[e]
// the horizontal one at row 4 * e, one byte per segment (segment s in byte s).
struct Strengths {
    uint32_t v[4], h[4];
};

// Strengths of an inter macroblock q; mvlimit 4 for frames, 2 for fields.
inline void inter_strengths(const MbInfo* q, const MbInfo* left, const MbInfo* top, int mvlimit,
                            uint32_t top_intra_bs, Strengths* s) {
    const unsigned m = q->nz;
    s->v[0] = left ? mb_edge_bs(left, 3, q, 4, mask_column(left->nz, 3) | mask_column(m, 0), mvlimit, kAll4) : 0;
    s->h[0] = top ? mb_edge_bs(top, 12, q, 1, (top->nz >> 12) | (m & 15), mvlimit, top_intra_bs) : 0;
    if (one_motion(q) && m == 0) {
        s->v[1] = s->v[2] = s->v[3] = s->h[1] = s->h[2] = s->h[3] = 0;
        return;
    }
    // Internal edges: bS 2 where a side has coefficients, else 1 where the motion differs.
    const unsigned mt = transpose4x4(m);
    const unsigned v2 = (mt | mt >> 4) & 0x0fff, h2 = (m | m >> 4) & 0x0fff;
    unsigned v1 = 0, h1 = 0;
    if (!one_motion(q)) internal_motion(q, mvlimit, &v1, &h1);
    for (int e = 1; e < 4; ++e) {
        s->v[e] = bs_word(v2 >> (4 * (e - 1)), v1 >> (4 * (e - 1)));
        s->h[e] = bs_word(h2 >> (4 * (e - 1)), h1 >> (4 * (e - 1)));
    }
}

// Thresholds of one qPav.
struct Thresholds {
    int alpha, beta;
    const int8_t* tc0;  // by bS 0..3
    // alpha' or beta' 0 (low qPav) leaves the edge as it is.
    bool on() const { return alpha != 0 && beta != 0; }
};
inline Thresholds thresholds(const DeblockTables& t, int qav) { return {t.alpha[qav], t.beta[qav], t.tc0[qav]}; }
inline int qp_avg(int a, int b) { return (a + b + 1) >> 1; }

// A macroblock edge, luma or both chroma planes (they share QPc, so the thresholds too),
// with the segment strengths in the bytes of bs; bS 4 covers the whole edge. Internal
// edges have bS 3 at most and call the normal kernels directly.
template <bool kVertical>
inline void luma_mb_edge(const DecoderKernels* k, uint8_t* pix, ptrdiff_t stride, uint32_t bs, const Thresholds& th) {
    if ((bs & 0xff) == 4) (kVertical ? k->luma_intra_v : k->luma_intra_h)(pix, stride, th.alpha, th.beta);
    else (kVertical ? k->luma_v : k->luma_h)(pix, stride, th.alpha, th.beta, th.tc0, bs);
}
template <bool kVertical>
inline void chroma_mb_edge(const DecoderKernels* k, uint8_t* cb, uint8_t* cr, ptrdiff_t stride, uint32_t bs,
                           const Thresholds& th) {
    if ((bs & 0xff) == 4) (kVertical ? k->chroma_intra_v : k->chroma_intra_h)(cb, cr, stride, th.alpha, th.beta);
    else (kVertical ? k->chroma_v : k->chroma_h)(cb, cr, stride, th.alpha, th.beta, th.tc0, bs);
}

// The filters of one macroblock in the order of H.264 8.7: luma vertical edges left to
// right, then horizontal top to bottom, then chroma the same way. The thresholds of an
// edge are looked up right before it, which keeps fewer values alive across the calls.
[[gnu::always_inline]] inline void filter_macroblock(MbDecoder* d, const Strengths& s) {
    const MbInfo* q = d->cur;
    const SliceParams& sp = *d->sp;
    const DecoderKernels* k = d->k;
    const DeblockTables& t = d->db;
    const ptrdiff_t ls = sp.luma_stride;
    uint8_t* fy = sp.y + (ptrdiff_t)d->mb_y * 16 * ls + d->mb_x * 16;

    if (s.v[0]) {
        const Thresholds th = thresholds(t, qp_avg(d->dl->qp, q->qp));
        if (th.on()) luma_mb_edge<true>(k, fy, ls, s.v[0], th);
    }
    const Thresholds in = thresholds(t, q->qp);
    if (in.on()) {
        if (s.v[1]) k->luma_v(fy + 4, ls, in.alpha, in.beta, in.tc0, s.v[1]);
        if (s.v[2]) k->luma_v(fy + 8, ls, in.alpha, in.beta, in.tc0, s.v[2]);
        if (s.v[3]) k->luma_v(fy + 12, ls, in.alpha, in.beta, in.tc0, s.v[3]);
    }
    if (s.h[0]) {
        const Thresholds th = thresholds(t, qp_avg(d->dt->qp, q->qp));
        if (th.on()) luma_mb_edge<false>(k, fy, ls, s.h[0], th);
    }
    if (in.on()) {
        if (s.h[1]) k->luma_h(fy + 4 * ls, ls, in.alpha, in.beta, in.tc0, s.h[1]);
        if (s.h[2]) k->luma_h(fy + 8 * ls, ls, in.alpha, in.beta, in.tc0, s.h[2]);
        if (s.h[3]) k->luma_h(fy + 12 * ls, ls, in.alpha, in.beta, in.tc0, s.h[3]);
    }

    const ptrdiff_t cs = sp.chroma_stride;
    const ptrdiff_t co = (ptrdiff_t)d->mb_y * 8 * cs + d->mb_x * 8;
    uint8_t* fu = sp.u + co;
    uint8_t* fv = sp.v + co;
    if (s.v[0]) {
        const Thresholds th = thresholds(t, qp_avg(d->dl->qpc, q->qpc));
        if (th.on()) chroma_mb_edge<true>(k, fu, fv, cs, s.v[0], th);
    }
    const Thresholds inc = thresholds(t, q->qpc);
    if (inc.on() && s.v[2]) k->chroma_v(fu + 4, fv + 4, cs, inc.alpha, inc.beta, inc.tc0, s.v[2]);
    if (s.h[0]) {
        const Thresholds th = thresholds(t, qp_avg(d->dt->qpc, q->qpc));
        if (th.on()) chroma_mb_edge<false>(k, fu, fv, cs, s.h[0], th);
    }
    if (inc.on() && s.h[2]) k->chroma_h(fu + 4 * cs, fv + 4 * cs, cs, inc.alpha, inc.beta, inc.tc0, s.h[2]);
}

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

namespace {

// Strengths of every edge, then the filters (the macroblocks that are not still).
[[gnu::noinline]] void deblock_strengths_and_filter(MbDecoder* d) {
    const MbInfo* q = d->cur;
    const MbInfo* left = d->dl;
    const MbInfo* top = d->dt;
    const bool field = d->field;
    const uint32_t top_intra_bs = field ? kAll3 : kAll4;
    Strengths s;

    if (mb_is_intra(q->kind)) {
        s.v[0] = left ? kAll4 : 0;
        s.h[0] = top ? top_intra_bs : 0;
        s.v[1] = s.v[2] = s.v[3] = s.h[1] = s.h[2] = s.h[3] = kAll3;
    } else {
        inter_strengths(q, left, top, field ? 2 : 4, top_intra_bs, &s);
        if ((s.v[0] | s.v[1] | s.v[2] | s.v[3] | s.h[0] | s.h[1] | s.h[2] | s.h[3]) == 0) return;
    }
    filter_macroblock(d, s);
}

// A macroblock edge with bS 0 next to a one-motion macroblock q without coefficients:
// no neighbour, or a one-motion neighbour without coefficients along the edge (mask)
// and with the same motion.
// Most still neighbours have exactly q's vector and reference, which one compare of the
// vector pair settles before the range test.
inline bool still_edge(const MbInfo* p, unsigned mask, const MbInfo* q, int mvlimit) {
    if (!p) return true;
    if (!one_motion(p) || (p->nz & mask)) return false;
    uint32_t pv, qv;
    std::memcpy(&pv, p->mv[0], 4);
    std::memcpy(&qv, q->mv[0], 4);
    if (pv == qv && p->ref_pic[0] == q->ref_pic[0]) return true;
    return !motion_differs(p, 0, q, 0, mvlimit);
}

}  // namespace

void deblock_macroblock(MbDecoder* d) {
    // The still-background case first, as a leaf: a one-motion macroblock without
    // coefficients has no internal edge to filter, and often no macroblock edge either.
    const MbInfo* q = d->cur;
    if (one_motion(q) && q->nz == 0) {
        const int mvlimit = d->field ? 2 : 4;
        if (still_edge(d->dl, 0x8888, q, mvlimit) && still_edge(d->dt, 0xf000, q, mvlimit)) return;
    }
    deblock_strengths_and_filter(d);
}

}  // namespace h264
