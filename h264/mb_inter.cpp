// Inter prediction of one partition into the work area (H.264 8.4.2): the reference
// block is read in place when its filter window lies inside the picture, otherwise
// from a small copy with the edge samples repeated outward (8.4.2.2 clamping).
#include <cstring>

#include "h264/mb_decoder.h"

namespace h264 {
namespace {

constexpr int kWs = MbDecoder::kWorkStride;
constexpr int kWc = MbDecoder::kWorkCStride;

inline int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Points *src at a (w x h) window whose top-left sample is (x, y) of a plane of
// width x height samples; copies it with clamped coordinates when it crosses a border.
const uint8_t* fetch(MbDecoder* d, const uint8_t* plane, ptrdiff_t stride, int width, int height,
                     int x, int y, int w, int h, ptrdiff_t* src_stride) {
    if (x >= 0 && y >= 0 && x + w <= width && y + h <= height) {
        *src_stride = stride;
        return plane + y * stride + x;
    }
    uint8_t* buf = d->edge_buf;
    for (int r = 0; r < h; ++r) {
        const uint8_t* row = plane + clampi(y + r, 0, height - 1) * stride;
        uint8_t* out = buf + r * MbDecoder::kEdgeStride;
        if (x >= 0 && x + w <= width) {
            memcpy(out, row + x, w);
        } else {
            for (int c = 0; c < w; ++c) out[c] = row[clampi(x + c, 0, width - 1)];
        }
    }
    *src_stride = MbDecoder::kEdgeStride;
    return buf;
}

inline int width_index(int w) { return w == 16 ? 0 : (w == 8 ? 1 : 2); }

}  // namespace

void predict_inter_partition(MbDecoder* d, int bx, int by, int bw, int bh) {
    const SliceParams& sp = *d->sp;
    const MbInfo* cur = d->cur;
    int ref = cur->ref[(by >> 1) * 2 + (bx >> 1)];
    const RefPic& r = sp.ref_list[ref < 0 ? 0 : ref];
    uint8_t* dy = d->py() + by * 4 * kWs + bx * 4;
    uint8_t* du = d->pu() + by * 2 * kWc + bx * 2;
    uint8_t* dv = d->pv() + by * 2 * kWc + bx * 2;
    int cw = bw / 2, ch = bh / 2;
    if (!r.y || !r.u || !r.v) {
        // No reference picture behind the index: predict grey rather than read nothing.
        for (int k = 0; k < bh; ++k) memset(dy + k * kWs, 128, bw);
        for (int k = 0; k < ch; ++k) {
            memset(du + k * kWc, 128, cw);
            memset(dv + k * kWc, 128, cw);
        }
        return;
    }
    int mvx = cur->mv[by * 4 + bx][0], mvy = cur->mv[by * 4 + bx][1];
    const DecoderKernels* k = d->k;

    // Luma: the six-tap window is 2 samples before and 3 after the block.
    int x = d->mb_x * 16 + bx * 4 + (mvx >> 2), y = d->mb_y * 16 + by * 4 + (mvy >> 2);
    ptrdiff_t ss;
    const uint8_t* src = fetch(d, r.y, r.luma_stride, d->width, d->height, x - 2, y - 2, bw + 5, bh + 5, &ss);
    src += 2 * ss + 2;
    int wi = width_index(bw);
    k->mc_luma[(mvx & 3) + 4 * (mvy & 3)][wi](dy, kWs, src, ss, bh);

    // Chroma: eighth-sample vectors; a field predicted from the opposite parity moves
    // by a quarter chroma row (H.264 8.4.1.4).
    int cmvy = mvy;
    if (sp.structure == kBottomField && !r.bottom_field) cmvy += 2;
    else if (sp.structure == kTopField && r.bottom_field) cmvy -= 2;
    int cx = d->mb_x * 8 + bx * 2 + (mvx >> 3), cy = d->mb_y * 8 + by * 2 + (cmvy >> 3);
    int cwi = width_index(cw * 2);  // 8 -> 0, 4 -> 1, 2 -> 2
    for (int p = 0; p < 2; ++p) {
        const uint8_t* plane = p ? r.v : r.u;
        const uint8_t* cs = fetch(d, plane, r.chroma_stride, d->width / 2, d->height / 2, cx, cy, cw + 1, ch + 1, &ss);
        k->mc_chroma[cwi](p ? dv : du, kWc, cs, ss, ch, mvx & 7, cmvy & 7);
    }

    if (sp.weighted_pred && ref >= 0 && ref < 32) {
        const PredWeight& w = sp.weights[ref];
        if (w.luma_flag)
            k->weight[wi](dy, kWs, bh, clampi(sp.luma_log2_weight_denom, 0, 7), w.luma_weight, w.luma_offset);
        if (w.chroma_flag) {
            int denom = clampi(sp.chroma_log2_weight_denom, 0, 7);
            k->weight[cwi + 1](du, kWc, ch, denom, w.chroma_weight[0], w.chroma_offset[0]);
            k->weight[cwi + 1](dv, kWc, ch, denom, w.chroma_weight[1], w.chroma_offset[1]);
        }
    }
}

}  // namespace h264

