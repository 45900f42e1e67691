// Motion vector prediction for P macroblocks (H.264 8.4.1.1, 8.4.1.3).
#include <cstring>

#include "h264/mb_decoder.h"

namespace h264 {
namespace {

// luma4x4BlkIdx by block row and column: the decoding order inside a macroblock.
constexpr uint8_t kBlkIdx[4][4] = {{0, 1, 4, 5}, {2, 3, 6, 7}, {8, 9, 12, 13}, {10, 11, 14, 15}};

struct Neighbour {
    bool avail;
    int ref;  // -1 for intra or unavailable
    int mv[2];
};

// The block at (x, y) in 4x4 units relative to the current macroblock, x -1..4,
// y -1..3. Blocks inside the current macroblock must already be decoded.
Neighbour block_at(const MbDecoder* d, int x, int y) {
    const MbInfo* m;
    int bx = x, by = y;
    if (y < 0) {
        by = 3;
        if (x < 0) { m = d->nd; bx = 3; }
        else if (x < 4) m = d->nb;
        else { m = d->nc; bx = 0; }
    } else if (x < 0) {
        m = d->na;
        bx = 3;
    } else if (x >= 4) {
        m = nullptr;
    } else {
        m = d->cur;
    }
    if (!m) return {false, -1, {0, 0}};
    int ref = m->ref[(by >> 1) * 2 + (bx >> 1)];
    if (ref < 0) return {true, -1, {0, 0}};
    return {true, ref, {m->mv[by * 4 + bx][0], m->mv[by * 4 + bx][1]}};
}

inline int median3(int a, int b, int c) {
    int mn = a < b ? a : b, mx = a < b ? b : a;
    return c < mn ? mn : (c > mx ? mx : c);
}

}  // namespace

void predict_mv(const MbDecoder* d, int bx, int by, int bw, int bh, int ref, int shape, int16_t* out) {
    (void)bh;
    Neighbour a = block_at(d, bx - 1, by);
    Neighbour b = block_at(d, bx, by - 1);
    int cx = bx + bw, cy = by - 1;
    Neighbour c;
    if (cy >= 0 && cx < 4) {
        c = kBlkIdx[cy][cx] < kBlkIdx[by][bx] ? block_at(d, cx, cy) : Neighbour{false, -1, {0, 0}};
    } else if (cy >= 0) {
        c = {false, -1, {0, 0}};
    } else {
        c = block_at(d, cx, cy);
    }
    if (!c.avail) c = block_at(d, bx - 1, by - 1);

    const Neighbour* pick = nullptr;
    if (shape == k16x8Top && b.ref == ref) pick = &b;
    else if (shape == k16x8Bottom && a.ref == ref) pick = &a;
    else if (shape == k8x16Left && a.ref == ref) pick = &a;
    else if (shape == k8x16Right && c.ref == ref) pick = &c;
    if (pick) {
        out[0] = static_cast<int16_t>(pick->mv[0]);
        out[1] = static_cast<int16_t>(pick->mv[1]);
        return;
    }
    if (!b.avail && !c.avail && a.avail) b = c = a;
    int matches = (a.ref == ref) + (b.ref == ref) + (c.ref == ref);
    if (matches == 1) {
        const Neighbour& m = a.ref == ref ? a : (b.ref == ref ? b : c);
        out[0] = static_cast<int16_t>(m.mv[0]);
        out[1] = static_cast<int16_t>(m.mv[1]);
        return;
    }
    out[0] = static_cast<int16_t>(median3(a.mv[0], b.mv[0], c.mv[0]));
    out[1] = static_cast<int16_t>(median3(a.mv[1], b.mv[1], c.mv[1]));
}

namespace {

inline uint32_t mv_word(const int16_t* mv) {
    uint32_t w;
    memcpy(&w, mv, 4);
    return w;
}

}  // namespace

// The 16x16 case of predict_mv with the neighbour blocks addressed directly: A is block
// 3 of the left macroblock, B block 12 of the top one, C block 12 of the top-right one
// or, when that is unavailable, D block 15 of the top-left one.
void predict_mv16x16(const MbDecoder* d, int ref, int16_t* out) {
    const MbInfo* a = d->na;
    const MbInfo* b = d->nb;
    const MbInfo* c = d->nc;
    int cq = 2, cb = 12;
    if (!c) {
        c = d->nd;
        cq = 3;
        cb = 15;
    }
    if (!b && !c) {
        // Only A (or nothing): its vector, which is 0 when it is intra or absent.
        if (a) memcpy(out, a->mv[3], 4);
        else out[0] = out[1] = 0;
        return;
    }
    int ra = a ? a->ref[1] : -1, rb = b ? b->ref[2] : -1, rc = c ? c->ref[cq] : -1;
    static const int16_t kZero[2] = {0, 0};
    const int16_t* ma = a ? a->mv[3] : kZero;
    const int16_t* mb = b ? b->mv[12] : kZero;
    const int16_t* mc = c ? c->mv[cb] : kZero;
    int matches = (ra == ref) + (rb == ref) + (rc == ref);
    if (matches == 1) {
        memcpy(out, ra == ref ? ma : (rb == ref ? mb : mc), 4);
        return;
    }
    out[0] = static_cast<int16_t>(median3(ma[0], mb[0], mc[0]));
    out[1] = static_cast<int16_t>(median3(ma[1], mb[1], mc[1]));
}

void predict_skip_mv(const MbDecoder* d, int16_t* out) {
    out[0] = out[1] = 0;
    const MbInfo* a = d->na;
    const MbInfo* b = d->nb;
    if (!a || !b) return;
    if (a->ref[1] == 0 && mv_word(a->mv[3]) == 0) return;
    if (b->ref[2] == 0 && mv_word(b->mv[12]) == 0) return;
    predict_mv16x16(d, 0, out);
}

}  // namespace h264
