// Intra prediction of the macroblock in the work area from unfiltered neighbour
// samples (H.264 8.3.1.2, 8.3.3, 8.3.4); constrained_intra_pred_flag is applied by the
// neighbour flags ia, ib, ic, id.
#include <cstring>

#include "h264/mb_decoder.h"

namespace h264 {
namespace {

constexpr int kWs = MbDecoder::kWorkStride;
constexpr int kWc = MbDecoder::kWorkCStride;
// Decoding order of the 4x4 luma blocks by [by][bx]; predict_intra4x4_block compares entries to
// tell which blocks come earlier.
constexpr uint8_t kBlkIdx[4][4] = {{0, 1, 4, 5}, {2, 3, 6, 7}, {8, 9, 12, 13}, {10, 11, 14, 15}};

// left: the left neighbour's unfiltered right column, rows d->left_cs apart.
void load_chroma_border(const MbDecoder* d, uint8_t* w, const uint8_t* top_line, const uint8_t* left) {
    uint8_t* p = w + kWc + MbDecoder::kWorkCX;  // sample (0, 0)
    if (d->ib) memcpy(p - kWc, top_line + d->mb_x * 8, 8);
    if (d->id) p[-kWc - 1] = top_line[d->mb_x * 8 - 1];
    if (d->ia) {
        const ptrdiff_t ls = d->left_cs;
        for (int k = 0; k < 8; ++k) p[k * kWc - 1] = left[k * ls];
    }
}

// Only DC has variants for missing neighbours; every other mode passes through unchanged, whatever
// the flags say.
int block_kernel(bool left, bool top, int mode) {
    if (mode != kIbDc) return mode;
    if (left && top) return kIbDc;
    if (left) return kIbDcLeft;
    if (top) return kIbDcTop;
    return kIbDc128;
}

}  // namespace

void load_intra_border(MbDecoder* d) {
    // The line buffers alternate by macroblock row parity: at mb_y 5 this picks row 0, which
    // macroblock row 4 filled.
    int row = (d->mb_y - 1) & 1;
    uint8_t* p = d->py();
    const uint8_t* top = d->top_y[row] + d->mb_x * 16;
    if (d->ib) memcpy(p - kWs, top, 16);
    if (d->ic) memcpy(p - kWs + 16, top + 16, 4);
    else memset(p - kWs + 16, p[-kWs + 15], 4);
    if (d->id) p[-kWs - 1] = top[-1];
    if (d->ia) {
        // The left column has its own stride because predict_still_direct leaves left_y pointing
        // into the reference picture instead of copying the samples.
        const uint8_t* left = d->left_y;
        const ptrdiff_t ls = d->left_ys;
        for (int k = 0; k < 16; ++k) p[k * kWs - 1] = left[k * ls];
    }
    load_chroma_border(d, d->w->u, d->top_u[row], d->left_u);
    load_chroma_border(d, d->w->v, d->top_v[row], d->left_v);
}

// Neighbours are read from the work area itself, so load_intra_border must have run and the
// earlier blocks must already hold their final unfiltered samples.
void predict_intra4x4_block(MbDecoder* d, int bx, int by, int mode) {
    uint8_t* dst = d->py() + by * 4 * kWs + bx * 4;
    bool left = bx > 0 || d->ia, top = by > 0 || d->ib;
    // Inside the macroblock the above-right block counts only if decoded earlier: block 2 at (0,
    // 1) can use block 1, but block 3 at (1, 1) cannot use block 4.
    bool top_right = by == 0 ? (bx < 3 ? d->ib : d->ic) : (bx < 3 && kBlkIdx[by - 1][bx + 1] < kBlkIdx[by][bx]);
    if (mode == kI4Dc) {
        if (!left && !top) mode = kI4Dc128;
        else if (!top) mode = kI4DcLeft;
        else if (!left) mode = kI4DcTop;
    }
    uint8_t tr[4];
    const uint8_t* trp = dst - kWs + 4;
    if (!top_right) {
        // The last sample above is repeated in a local array, leaving the work area untouched.
        memset(tr, dst[-kWs + 3], 4);
        trp = tr;
    }
    d->k->pred4x4[mode](dst, kWs, trp);
}

void predict_intra16x16(MbDecoder* d) {
    // Intra16x16PredMode: 0 vertical, 1 horizontal, 2 DC, 3 plane.
    d->k->pred16x16[block_kernel(d->ia, d->ib, d->mb.i16_mode)](d->py(), kWs);
}

void predict_intra_chroma(MbDecoder* d) {
    // intra_chroma_pred_mode: 0 DC, 1 horizontal, 2 vertical, 3 plane.
    static constexpr int kMap[4] = {kIbDc, kIbHorizontal, kIbVertical, kIbPlane};
    // The syntax numbers the modes differently from the kernels, hence the map; both planes share
    // the result.
    int kernel = block_kernel(d->ia, d->ib, kMap[d->mb.chroma_mode & 3]);
    d->k->pred_chroma[kernel](d->pu(), kWc);
    d->k->pred_chroma[kernel](d->pv(), kWc);
}

}  // namespace h264
