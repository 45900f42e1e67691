// Inter prediction of one partition into the work area (H.264 8.4.2): the reference
// block is read in place when the samples its kernel reads lie inside the picture,
// otherwise from a small copy with the edge samples repeated outward (8.4.2.2
// clamping). The window a kernel reads depends on the fraction: the six-tap margins
// only in a direction with a fractional luma position, the extra bilinear row and
// column only for a fractional chroma vector, so a full-sample vector at the picture
// edge (the usual still background) is read in place.
#include <cstring>

#include "h264/mb_decoder.h"

namespace h264 {
namespace {

constexpr int kWs = MbDecoder::kWorkStride;
constexpr int kWc = MbDecoder::kWorkCStride;
constexpr int kEs = MbDecoder::kEdgeStride;

inline int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// n (0..32) bytes with two fixed-size copies that may overlap.
inline void copy_upto32(uint8_t* dst, const uint8_t* src, int n) {
    if (n >= 16) {
        memcpy(dst, src, 16);
        memcpy(dst + n - 16, src + n - 16, 16);
    } else if (n >= 8) {
        memcpy(dst, src, 8);
        memcpy(dst + n - 8, src + n - 8, 8);
    } else if (n >= 4) {
        memcpy(dst, src, 4);
        memcpy(dst + n - 4, src + n - 4, 4);
    } else {
        for (int i = 0; i < n; ++i) dst[i] = src[i];
    }
}

// 32 bytes of value v at dst.
inline void fill32(uint8_t* dst, uint8_t v) {
    uint64_t w = 0x0101010101010101ull * v;
    for (int i = 0; i < 4; ++i) memcpy(dst + 8 * i, &w, 8);
}

// Copies the (w x h) window at (x, y) of a width x height plane into the edge buffer
// with clamped coordinates (w <= 21, h <= 21). Rows are built once per source row: the
// left run, the inside part and the right run, each with a few wide stores (the buffer
// has room for the overshoot: rows of 32 bytes, 3 spare rows).
__attribute__((noinline)) const uint8_t* fetch_edge(uint8_t* buf, const uint8_t* plane, ptrdiff_t stride,
                                                    int width, int height, int x, int y, int w, int h) {
    int nl = clampi(-x, 0, w), nr = clampi(x + w - width, 0, w), mid = w - nl - nr;
    const uint8_t* prev = nullptr;
    int prev_sy = -1;
    for (int r = 0; r < h; ++r) {
        uint8_t* out = buf + r * kEs;
        int sy = clampi(y + r, 0, height - 1);
        if (sy == prev_sy) {
            memcpy(out, prev, kEs);
            continue;
        }
        const uint8_t* row = plane + sy * stride;
        if (nl) fill32(out, row[0]);
        if (mid) copy_upto32(out + nl, row + x + nl, mid);
        if (nr) fill32(out + nl + mid, row[width - 1]);
        prev = out;
        prev_sy = sy;
    }
    return buf;
}

// The block whose top-left sample is (x, y) with the window [x - l, x + w + r) x
// [y - t, y + h + b) around it: in place when inside, else through the edge buffer.
inline const uint8_t* fetch(uint8_t* buf, const uint8_t* plane, ptrdiff_t stride, int width, int height, int x,
                            int y, int w, int h, int l, int r, int t, int b, ptrdiff_t* src_stride) {
    if (x - l >= 0 && y - t >= 0 && x + w + r <= width && y + h + b <= height) {
        *src_stride = stride;
        return plane + y * stride + x;
    }
    *src_stride = kEs;
    return fetch_edge(buf, plane, stride, width, height, x - l, y - t, w + l + r, h + t + b) + t * kEs + l;
}

// Explicit weighted prediction (H.264 8.4.2.3.2) in place on the predicted BW x BH block
// in the work area.
template <int BW, int BH>
inline void apply_weights(const MbDecoder* d, int ref, uint8_t* dy, uint8_t* du, uint8_t* dv) {
    constexpr int kCh = BH / 2;
    constexpr int kWi = BW == 16 ? 0 : (BW == 8 ? 1 : 2);
    const SliceParams& sp = *d->sp;
    if (ref < 0 || ref >= 32) return;
    const PredWeight& w = sp.weights[ref];
    const DecoderKernels* k = d->k;
    if (w.luma_flag)
        k->weight[kWi](dy, kWs, BH, clampi(sp.luma_log2_weight_denom, 0, 7), w.luma_weight, w.luma_offset);
    if (w.chroma_flag) {
        const int denom = clampi(sp.chroma_log2_weight_denom, 0, 7);
        k->weight[kWi + 1](du, kWc, kCh, denom, w.chroma_weight[0], w.chroma_offset[0]);
        k->weight[kWi + 1](dv, kWc, kCh, denom, w.chroma_weight[1], w.chroma_offset[1]);
    }
}

template <int BW, int BH>
inline void predict_partition(MbDecoder* d, int bx, int by) {
    constexpr int kCw = BW / 2, kCh = BH / 2;
    constexpr int kWi = BW == 16 ? 0 : (BW == 8 ? 1 : 2);  // luma width index; chroma 8, 4, 2 too
    const SliceParams& sp = *d->sp;
    const MbInfo* cur = d->cur;
    int ref = cur->ref[(by >> 1) * 2 + (bx >> 1)];
    const RefPic& r = sp.ref_list[ref < 0 ? 0 : ref];
    uint8_t* dy = d->py() + by * 4 * kWs + bx * 4;
    uint8_t* du = d->pu() + by * 2 * kWc + bx * 2;
    uint8_t* dv = d->pv() + by * 2 * kWc + bx * 2;
    if (__builtin_expect(!r.y || !r.u || !r.v, 0)) {
        // No reference picture behind the index: predict grey rather than read nothing.
        for (int k = 0; k < BH; ++k) memset(dy + k * kWs, 128, BW);
        for (int k = 0; k < kCh; ++k) {
            memset(du + k * kWc, 128, kCw);
            memset(dv + k * kWc, 128, kCw);
        }
        return;
    }
    const int mvx = cur->mv[by * 4 + bx][0], mvy = cur->mv[by * 4 + bx][1];
    const DecoderKernels* k = d->k;

    // Luma: the six-tap window is 2 samples before and 3 after the block.
    const int xf = mvx & 3, yf = mvy & 3;
    int x = d->mb_x * 16 + bx * 4 + (mvx >> 2), y = d->mb_y * 16 + by * 4 + (mvy >> 2);
    int mh = xf ? 2 : 0, mv = yf ? 2 : 0;
    ptrdiff_t ss;
    const uint8_t* src = fetch(d->edge_buf, r.y, r.luma_stride, d->width, d->height, x, y, BW, BH, mh, mh + (xf ? 1 : 0),
                               mv, mv + (yf ? 1 : 0), &ss);
    k->mc_luma[xf + 4 * yf][kWi](dy, kWs, src, ss, BH);

    // Chroma: eighth-sample vectors; a field predicted from the opposite parity moves
    // by a quarter chroma row (H.264 8.4.1.4).
    int cmvy = mvy;
    if (sp.structure == kBottomField && !r.bottom_field) cmvy += 2;
    else if (sp.structure == kTopField && r.bottom_field) cmvy -= 2;
    const int cxf = mvx & 7, cyf = cmvy & 7;
    const int extra = (cxf | cyf) ? 1 : 0;  // the bilinear row and column below / right
    int cx = d->mb_x * 8 + bx * 2 + (mvx >> 3), cy = d->mb_y * 8 + by * 2 + (cmvy >> 3);
    const int cwidth = d->width >> 1, cheight = d->height >> 1;
    const uint8_t* cs = fetch(d->edge_buf, r.u, r.chroma_stride, cwidth, cheight, cx, cy, kCw, kCh, 0, extra, 0, extra, &ss);
    k->mc_chroma[kWi](du, kWc, cs, ss, kCh, cxf, cyf);
    cs = fetch(d->edge_buf, r.v, r.chroma_stride, cwidth, cheight, cx, cy, kCw, kCh, 0, extra, 0, extra, &ss);
    k->mc_chroma[kWi](dv, kWc, cs, ss, kCh, cxf, cyf);

    if (sp.weighted_pred) apply_weights<BW, BH>(d, ref, dy, du, dv);
}

// The reference rows macroblocks further right will read if the motion stays alike: a
// quarter of the rows 64 samples ahead, so four macroblocks cover them all. Reference
// pictures are far larger than the cache and the block reads go down columns, which the
// hardware prefetcher does not follow in time. Inlined by force: as a function of its
// own it has no effect the compiler must keep, and the call is dropped.
inline __attribute__((always_inline)) void prefetch_ahead(const MbDecoder* d) {
    const MbInfo* cur = d->cur;
    const int ref = cur->ref[0];
    const RefPic& r = d->sp->ref_list[ref < 0 ? 0 : ref];
    const int mvx = cur->mv[0][0], mvy = cur->mv[0][1], q = d->mb_x & 3;
    // Addresses as integers: rows past the picture edges are never read, and a prefetch
    // of any address is harmless.
    const intptr_t ys = r.luma_stride, cs = r.chroma_stride;
    uintptr_t p = uintptr_t(r.y) + intptr_t(d->mb_y * 16 + (mvy >> 2) + q * 4) * ys + (d->mb_x * 16 + (mvx >> 2) + 64);
    for (int i = 0; i < 4; ++i, p += ys) __builtin_prefetch(reinterpret_cast<const void*>(p));
    const intptr_t c = intptr_t(d->mb_y * 8 + (mvy >> 3) + q * 2) * cs + (d->mb_x * 8 + (mvx >> 3) + 32);
    const uintptr_t u = uintptr_t(r.u) + c, v = uintptr_t(r.v) + c;
    __builtin_prefetch(reinterpret_cast<const void*>(u));
    __builtin_prefetch(reinterpret_cast<const void*>(u + cs));
    __builtin_prefetch(reinterpret_cast<const void*>(v));
    __builtin_prefetch(reinterpret_cast<const void*>(v + cs));
}

// The still background: a 16x16 frame block whose vector is a full-sample one for luma
// and for chroma (a multiple of 8 quarter samples), inside the reference, is three plain
// copies (then weighted like any block). Returns false for every other block.
inline bool predict_still_16x16(MbDecoder* d) {
    const SliceParams& sp = *d->sp;
    const MbInfo* cur = d->cur;
    const int mvx = cur->mv[0][0], mvy = cur->mv[0][1];
    if (((mvx | mvy) & 7) != 0 || sp.structure != kFrame) return false;
    const int ref = cur->ref[0];
    const RefPic& r = sp.ref_list[ref < 0 ? 0 : ref];
    if (!r.y || !r.u || !r.v) return false;
    const int x = d->mb_x * 16 + (mvx >> 2), y = d->mb_y * 16 + (mvy >> 2);
    if (x < 0 || y < 0 || x + 16 > d->width || y + 16 > d->height) return false;
    // x and y are even: the chroma block is at (x / 2, y / 2).
    const ptrdiff_t cs = r.chroma_stride, coff = (y >> 1) * cs + (x >> 1);
    uint8_t* dy = d->py();
    uint8_t* du = d->pu();
    uint8_t* dv = d->pv();
    copy_rows<16, 16>(dy, kWs, r.y + (ptrdiff_t)y * r.luma_stride + x, r.luma_stride);
    copy_rows<8, 8>(du, kWc, r.u + coff, cs);
    copy_rows<8, 8>(dv, kWc, r.v + coff, cs);
    if (sp.weighted_pred) apply_weights<16, 16>(d, ref, dy, du, dv);
    return true;
}

}  // namespace

bool predict_still_direct(MbDecoder* d) {
    const SliceParams& sp = *d->sp;
    const MbInfo* cur = d->cur;
    const int mvx = cur->mv[0][0], mvy = cur->mv[0][1];
    const int ref = cur->ref[0];
    if (((mvx | mvy) & 7) != 0 || ref < 0 || !((d->direct_refs >> ref) & 1)) return false;
    const RefPic& r = sp.ref_list[ref];
    const int x = d->mb_x * 16 + (mvx >> 2), y = d->mb_y * 16 + (mvy >> 2);
    if (x < 0 || y < 0 || x + 16 > d->width || y + 16 > d->height) return false;
    prefetch_ahead(d);
    const ptrdiff_t ys = r.luma_stride, cs = r.chroma_stride;
    const ptrdiff_t fys = sp.luma_stride, fcs = sp.chroma_stride;
    // x and y are even: the chroma block is at (x / 2, y / 2).
    const uint8_t* sy = r.y + (ptrdiff_t)y * ys + x;
    const uint8_t* su = r.u + (y >> 1) * cs + (x >> 1);
    const uint8_t* sv = r.v + (y >> 1) * cs + (x >> 1);
    const ptrdiff_t fo = (ptrdiff_t)d->mb_y * 8 * fcs + d->mb_x * 8;
    copy_rows<16, 16>(sp.y + (ptrdiff_t)d->mb_y * 16 * fys + d->mb_x * 16, fys, sy, ys);
    copy_rows<8, 8>(sp.u + fo, fcs, su, cs);
    copy_rows<8, 8>(sp.v + fo, fcs, sv, cs);
    const int row = d->mb_y & 1;
    memcpy(d->top_y[row] + d->mb_x * 16, sy + 15 * ys, 16);
    memcpy(d->top_u[row] + d->mb_x * 8, su + 7 * cs, 8);
    memcpy(d->top_v[row] + d->mb_x * 8, sv + 7 * cs, 8);
    d->left_y = sy + 15;
    d->left_u = su + 7;
    d->left_v = sv + 7;
    d->left_ys = ys;
    d->left_cs = cs;
    d->direct = true;
    return true;
}

void predict_inter_partition(MbDecoder* d, int bx, int by, int bw, int bh) {
    if ((bx | by) == 0) {
        prefetch_ahead(d);
        if (bw == 16 && bh == 16 && predict_still_16x16(d)) return;
    }
    switch (bw * 32 + bh) {
    case 16 * 32 + 16: predict_partition<16, 16>(d, bx, by); break;
    case 16 * 32 + 8: predict_partition<16, 8>(d, bx, by); break;
    case 8 * 32 + 16: predict_partition<8, 16>(d, bx, by); break;
    case 8 * 32 + 8: predict_partition<8, 8>(d, bx, by); break;
    case 8 * 32 + 4: predict_partition<8, 4>(d, bx, by); break;
    case 4 * 32 + 8: predict_partition<4, 8>(d, bx, by); break;
    default: predict_partition<4, 4>(d, bx, by); break;
    }
}

}  // namespace h264
