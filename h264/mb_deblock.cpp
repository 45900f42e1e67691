// Deblocking of one macroblock right after its reconstruction (H.264 8.7): boundary
// strengths, thresholds, then the edge filters, in place in the frame store. The left
// and top macroblock edges reach into neighbours written earlier, which gives the
// standard's macroblock-ordered result.
#include <cstdlib>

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

const MbInfo* existing(const MbDecoder* d, int x, int y) {
    if (x < 0 || y < 0) return nullptr;
    const MbInfo* e = &d->lines[y & 1][x];
    if (e->pic_id != d->pic_id || e->addr != y * d->sp->pic_width_in_mbs + x) return nullptr;
    if (d->sp->disable_deblocking_filter_idc == 2 && e->slice_id != d->slice_id) return nullptr;
    return e;
}

// bS of the edge between block pb of p and block qb of q (raster 4x4 indices).
inline int strength(const MbInfo* p, int pb, const MbInfo* q, int qb, bool mb_edge, bool horizontal, bool field) {
    if (mb_is_intra(p->kind) || mb_is_intra(q->kind)) return mb_edge ? ((field && horizontal) ? 3 : 4) : 3;
    if (p->nnz[pb] || q->nnz[qb]) return 2;
    int pq = (pb >> 3) * 2 + ((pb & 3) >> 1), qq = (qb >> 3) * 2 + ((qb & 3) >> 1);
    if (p->ref_pic[pq] != q->ref_pic[qq]) return 1;
    int mvlimit = field ? 2 : 4;
    if (std::abs(p->mv[pb][0] - q->mv[qb][0]) >= 4 || std::abs(p->mv[pb][1] - q->mv[qb][1]) >= mvlimit) return 1;
    return 0;
}

struct EdgeParams {
    int alpha, beta, index_a;
};

EdgeParams params(int qp_p, int qp_q, const SliceParams& sp) {
    int qav = (qp_p + qp_q + 1) >> 1;
    int ia = clip51(qav + sp.filter_offset_a), ib = clip51(qav + sp.filter_offset_b);
    return {kAlpha[ia], kBeta[ib], ia};
}

// Filters one luma or chroma edge with the four segment strengths bs[0..3].
void filter_edge(const DecoderKernels* k, uint8_t* pix, ptrdiff_t stride, const uint8_t* bs, EdgeParams e,
                 bool vertical, bool chroma) {
    if (e.alpha == 0 || e.beta == 0) return;
    if (bs[0] == 4) {  // bS 4 covers the whole macroblock edge
        if (chroma) (vertical ? k->chroma_intra_v : k->chroma_intra_h)(pix, stride, e.alpha, e.beta);
        else (vertical ? k->luma_intra_v : k->luma_intra_h)(pix, stride, e.alpha, e.beta);
        return;
    }
    int8_t tc0[4];
    bool any = false;
    for (int s = 0; s < 4; ++s) {
        tc0[s] = bs[s] ? kTc0[e.index_a][bs[s] - 1] : -1;
        any |= bs[s] != 0;
    }
    if (!any) return;
    if (chroma) (vertical ? k->chroma_v : k->chroma_h)(pix, stride, e.alpha, e.beta, tc0);
    else (vertical ? k->luma_v : k->luma_h)(pix, stride, e.alpha, e.beta, tc0);
}

}  // namespace

void deblock_macroblock(MbDecoder* d) {
    const SliceParams& sp = *d->sp;
    const DecoderKernels* k = d->k;
    const MbInfo* q = d->cur;
    const MbInfo* left = existing(d, d->mb_x - 1, d->mb_y);
    const MbInfo* top = existing(d, d->mb_x, d->mb_y - 1);
    bool field = d->field;

    uint8_t bsv[4][4], bsh[4][4];  // [edge][segment]
    bool intra = mb_is_intra(q->kind);
    // One reference and one vector for the whole macroblock (P_Skip, P_L0_16x16): an
    // internal edge has bS 2 where a side has coefficients, else 0.
    bool one_motion = q->kind == kMbPSkip || q->kind == kMbP16x16;
    for (int e = 0; e < 4; ++e)
        for (int s = 0; s < 4; ++s) {
            if (intra) {
                bsv[e][s] = e == 0 ? 4 : 3;
                bsh[e][s] = e == 0 ? (field ? 3 : 4) : 3;
                continue;
            }
            if (e == 0) {
                bsv[0][s] = left ? strength(left, s * 4 + 3, q, s * 4, true, false, field) : 0;
                bsh[0][s] = top ? strength(top, 12 + s, q, s, true, true, field) : 0;
            } else if (one_motion) {
                bsv[e][s] = (q->nnz[s * 4 + e - 1] | q->nnz[s * 4 + e]) ? 2 : 0;
                bsh[e][s] = (q->nnz[(e - 1) * 4 + s] | q->nnz[e * 4 + s]) ? 2 : 0;
            } else {
                bsv[e][s] = strength(q, s * 4 + e - 1, q, s * 4 + e, false, false, field);
                bsh[e][s] = strength(q, (e - 1) * 4 + s, q, e * 4 + s, false, true, field);
            }
        }

    ptrdiff_t ls = sp.luma_stride, cs = sp.chroma_stride;
    uint8_t* fy = sp.y + (ptrdiff_t)d->mb_y * 16 * ls + d->mb_x * 16;
    uint8_t* fu = sp.u + (ptrdiff_t)d->mb_y * 8 * cs + d->mb_x * 8;
    uint8_t* fv = sp.v + (ptrdiff_t)d->mb_y * 8 * cs + d->mb_x * 8;

    EdgeParams inner = params(q->qp, q->qp, sp), inner_c = params(q->qpc, q->qpc, sp);
    EdgeParams el = left ? params(left->qp, q->qp, sp) : inner;
    EdgeParams elc = left ? params(left->qpc, q->qpc, sp) : inner_c;
    EdgeParams et = top ? params(top->qp, q->qp, sp) : inner;
    EdgeParams etc = top ? params(top->qpc, q->qpc, sp) : inner_c;

    for (int e = 0; e < 4; ++e) {
        if (e == 0 && !left) continue;
        filter_edge(k, fy + 4 * e, ls, bsv[e], e ? inner : el, true, false);
    }
    for (int e = 0; e < 4; ++e) {
        if (e == 0 && !top) continue;
        filter_edge(k, fy + 4 * e * ls, ls, bsh[e], e ? inner : et, false, false);
    }
    for (int e = 0; e < 4; e += 2) {
        if (e == 0 && !left) continue;
        filter_edge(k, fu + 2 * e, cs, bsv[e], e ? inner_c : elc, true, true);
        filter_edge(k, fv + 2 * e, cs, bsv[e], e ? inner_c : elc, true, true);
    }
    for (int e = 0; e < 4; e += 2) {
        if (e == 0 && !top) continue;
        filter_edge(k, fu + 2 * e * cs, cs, bsh[e], e ? inner_c : etc, false, true);
        filter_edge(k, fv + 2 * e * cs, cs, bsh[e], e ? inner_c : etc, false, true);
    }
}

}  // namespace h264
