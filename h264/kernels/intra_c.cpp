// Portable intra prediction kernels (H.264 8.3.1.2, 8.3.3, 8.3.4).
#include <cstring>

#include "h264/kernels/kernels.h"
#include "h264/kernels/kernels_c.h"

namespace h264 {
namespace {

inline uint8_t clip255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Edge of a 4x4 block: e[0..3] = left rows 3..0, e[4] = top-left, e[5..12] = top 0..7.
struct Edge4 {
    // One continuous run from the bottom of the left column, through the corner, to the end of the
    // top-right samples, so a filter can cross the corner by plain index steps.
    int e[13];
    Edge4(const uint8_t* dst, ptrdiff_t stride, const uint8_t* tr) {
        for (int k = 0; k < 4; ++k) e[3 - k] = dst[k * stride - 1];
        e[4] = dst[-stride - 1];
        for (int k = 0; k < 4; ++k) e[5 + k] = dst[-stride + k];
        for (int k = 0; k < 4; ++k) e[9 + k] = tr[k];
    }
    // T(-1) and L(-1) are both e[4], the corner sample, so formulas may run one step past either
    // edge.
    int T(int x) const { return e[5 + x]; }   // x = -1 .. 7
    int L(int y) const { return e[3 - y]; }   // y = -1 .. 3
};

void fill4(uint8_t* dst, ptrdiff_t stride, int v) {
    for (int y = 0; y < 4; ++y) memset(dst + y * stride, v, 4);
}

void i4_vertical(uint8_t* dst, ptrdiff_t stride, const uint8_t*) {
    // The source row lies above the block, so no copy overwrites it.
    for (int y = 0; y < 4; ++y) memcpy(dst + y * stride, dst - stride, 4);
}
void i4_horizontal(uint8_t* dst, ptrdiff_t stride, const uint8_t*) {
    for (int y = 0; y < 4; ++y) memset(dst + y * stride, dst[y * stride - 1], 4);
}
void i4_dc(uint8_t* dst, ptrdiff_t stride, const uint8_t*) {
    // Starts at half the divisor so that the shift rounds to nearest: eight samples here, hence 4
    // and >> 3. The one-sided versions sum four samples and use 2 and >> 2.
    int s = 4;
    for (int k = 0; k < 4; ++k) s += dst[-stride + k] + dst[k * stride - 1];
    fill4(dst, stride, s >> 3);
}
void i4_dc_left(uint8_t* dst, ptrdiff_t stride, const uint8_t*) {
    int s = 2;
    for (int k = 0; k < 4; ++k) s += dst[k * stride - 1];
    fill4(dst, stride, s >> 2);
}
void i4_dc_top(uint8_t* dst, ptrdiff_t stride, const uint8_t*) {
    int s = 2;
    for (int k = 0; k < 4; ++k) s += dst[-stride + k];
    fill4(dst, stride, s >> 2);
}
void i4_dc128(uint8_t* dst, ptrdiff_t stride, const uint8_t*) { fill4(dst, stride, 128); }

void i4_diag_down_left(uint8_t* dst, ptrdiff_t stride, const uint8_t* tr) {
    Edge4 p(dst, stride, tr);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            // The last sample would need T(8), which lies past the edge, so T(7) stands in for it:
            // T(6) + 2 * T(7) + T(7) gives the factor 3.
            int v = (x == 3 && y == 3) ? (p.T(6) + 3 * p.T(7) + 2) >> 2
                                       : (p.T(x + y) + 2 * p.T(x + y + 1) + p.T(x + y + 2) + 2) >> 2;
            dst[y * stride + x] = static_cast<uint8_t>(v);
        }
}
void i4_diag_down_right(uint8_t* dst, ptrdiff_t stride, const uint8_t* tr) {
    Edge4 p(dst, stride, tr);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            // The index is constant along each down-right diagonal. It runs from 1 at x = 0, y = 3
            // to 7 at x = 3, y = 0, so the three taps stay within e[0..8].
            int c = 4 + x - y;
            dst[y * stride + x] = static_cast<uint8_t>((p.e[c - 1] + 2 * p.e[c] + p.e[c + 1] + 2) >> 2);
        }
}
void i4_vertical_right(uint8_t* dst, ptrdiff_t stride, const uint8_t* tr) {
    Edge4 p(dst, stride, tr);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            // z tells where the sample's direction meets the edge. Even values from 0 fall between
            // two top samples and take two taps, odd ones take three, -1 is centred on the corner,
            // and lower values use the left column. For example, x = 1, y = 2 gives z = 0 and t =
            // 0, the same value as x = 0, y = 0.
            int z = 2 * x - y, v;
            int t = x - (y >> 1);
            if (z >= 0 && (z & 1) == 0) v = (p.T(t - 1) + p.T(t) + 1) >> 1;
            else if (z >= 0) v = (p.T(t - 2) + 2 * p.T(t - 1) + p.T(t) + 2) >> 2;
            else if (z == -1) v = (p.L(0) + 2 * p.L(-1) + p.T(0) + 2) >> 2;
            else v = (p.L(y - 1) + 2 * p.L(y - 2) + p.L(y - 3) + 2) >> 2;
            dst[y * stride + x] = static_cast<uint8_t>(v);
        }
}
void i4_horizontal_down(uint8_t* dst, ptrdiff_t stride, const uint8_t* tr) {
    Edge4 p(dst, stride, tr);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            // The vertical-right scheme with x and y, and T and L, exchanged. Values below -1
            // occur only in row 0 at x = 2 and 3, which filter along the top edge.
            int z = 2 * y - x, v;
            int l = y - (x >> 1);
            if (z >= 0 && (z & 1) == 0) v = (p.L(l - 1) + p.L(l) + 1) >> 1;
            else if (z >= 0) v = (p.L(l - 2) + 2 * p.L(l - 1) + p.L(l) + 2) >> 2;
            else if (z == -1) v = (p.L(0) + 2 * p.L(-1) + p.T(0) + 2) >> 2;
            else v = (p.T(x - 1) + 2 * p.T(x - 2) + p.T(x - 3) + 2) >> 2;
            dst[y * stride + x] = static_cast<uint8_t>(v);
        }
}
void i4_vertical_left(uint8_t* dst, ptrdiff_t stride, const uint8_t* tr) {
    Edge4 p(dst, stride, tr);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            // Even rows take two-tap averages and odd rows three-tap ones, moving one sample right
            // every two rows. The furthest read is T(6), at x = 3, y = 3.
            int t = x + (y >> 1), v;
            if ((y & 1) == 0) v = (p.T(t) + p.T(t + 1) + 1) >> 1;
            else v = (p.T(t) + 2 * p.T(t + 1) + p.T(t + 2) + 2) >> 2;
            dst[y * stride + x] = static_cast<uint8_t>(v);
        }
}
void i4_horizontal_up(uint8_t* dst, ptrdiff_t stride, const uint8_t* tr) {
    Edge4 p(dst, stride, tr);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            // z counts half-sample steps down the left column. From 6 on the direction is past the
            // last left sample, so L(3) is repeated; at 5 only the third tap is past it, which
            // gives 3 * L(3). Smaller z keep l + 2, or l + 1 for even z, at 3 or below.
            int z = x + 2 * y, v;
            int l = y + (x >> 1);
            if (z > 5) v = p.L(3);
            else if (z == 5) v = (p.L(2) + 3 * p.L(3) + 2) >> 2;
            else if ((z & 1) == 0) v = (p.L(l) + p.L(l + 1) + 1) >> 1;
            else v = (p.L(l) + 2 * p.L(l + 1) + p.L(l + 2) + 2) >> 2;
            dst[y * stride + x] = static_cast<uint8_t>(v);
        }
}

// ---- blocks of n x n (16 luma, 8 chroma) ------------------------------------------

template <int N>
void fill_block(uint8_t* dst, ptrdiff_t stride, int v) {
    for (int y = 0; y < N; ++y) memset(dst + y * stride, v, N);
}
template <int N>
void blk_vertical(uint8_t* dst, ptrdiff_t stride) {
    for (int y = 0; y < N; ++y) memcpy(dst + y * stride, dst - stride, N);
}
template <int N>
void blk_horizontal(uint8_t* dst, ptrdiff_t stride) {
    for (int y = 0; y < N; ++y) memset(dst + y * stride, dst[y * stride - 1], N);
}
template <int N>
void blk_dc128(uint8_t* dst, ptrdiff_t stride) { fill_block<N>(dst, stride, 128); }

void i16_dc(uint8_t* dst, ptrdiff_t stride) {
    // 32 samples are summed, so the rounding term is 16 and the shift 5; the one-sided versions
    // below halve both the count and the term.
    int s = 16;
    for (int k = 0; k < 16; ++k) s += dst[-stride + k] + dst[k * stride - 1];
    fill_block<16>(dst, stride, s >> 5);
}
void i16_dc_left(uint8_t* dst, ptrdiff_t stride) {
    int s = 8;
    for (int k = 0; k < 16; ++k) s += dst[k * stride - 1];
    fill_block<16>(dst, stride, s >> 4);
}
void i16_dc_top(uint8_t* dst, ptrdiff_t stride) {
    int s = 8;
    for (int k = 0; k < 16; ++k) s += dst[-stride + k];
    fill_block<16>(dst, stride, s >> 4);
}

// Plane prediction; p(x, -1) for x = -1 is the top-left sample, likewise p(-1, y).
template <int N>
void blk_plane(uint8_t* dst, ptrdiff_t stride) {
    const uint8_t* top = dst - stride;
    auto left = [&](int y) { return static_cast<int>(dst[y * stride - 1]); };
    constexpr int half = N / 2;
    int hs = 0, vs = 0;
    // Differences are taken symmetrically around column and row half - 1 and weighted by distance.
    // In the last round half - 2 - k is -1, so both sums use the top-left sample.
    for (int k = 0; k < half; ++k) {
        hs += (k + 1) * (top[half + k] - top[half - 2 - k]);
        vs += (k + 1) * (left(half + k) - left(half - 2 - k));
    }
    // 32 times the mean of the two far corner samples, the plane's value at x = y = half - 1
    // before the final >> 5.
    int a = 16 * (left(N - 1) + top[N - 1]);
    // The factors bring both sizes to slopes in 1/32 units. For a top row rising by 1 per sample,
    // hs is 408 for N = 16 and 60 for N = 8; both products are 2040, and b is 32, one full step
    // per column.
    int b = N == 16 ? (5 * hs + 32) >> 6 : (34 * hs + 32) >> 6;
    int c = N == 16 ? (5 * vs + 32) >> 6 : (34 * vs + 32) >> 6;
    // The plane extrapolates beyond the neighbours' values, so unlike the averaging modes it needs
    // the clip.
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x)
            dst[y * stride + x] = clip255((a + b * (x - (half - 1)) + c * (y - (half - 1)) + 16) >> 5);
}

// Chroma DC per 4x4 sub-block (H.264 8.3.4.1..3). has_left / has_top as available.
void chroma_dc(uint8_t* dst, ptrdiff_t stride, bool has_left, bool has_top) {
    for (int by = 0; by < 2; ++by)
        for (int bx = 0; bx < 2; ++bx) {
            uint8_t* b = dst + by * 4 * stride + bx * 4;
            int st = 0, sl = 0;
            // The sums use the neighbours of the whole 8x8 block, not of the sub-block: the lower
            // sub-blocks still take the row above dst, never samples predicted here.
            for (int k = 0; k < 4; ++k) {
                st += dst[-stride + bx * 4 + k];
                sl += dst[(by * 4 + k) * stride - 1];
            }
            int v = 128;
            // The off-diagonal sub-blocks use the one edge they touch and fall back to the other.
            // With top samples of 200 and left samples of 100, the top-right becomes 200, the
            // bottom-left 100, and the two on the diagonal (800 + 400 + 4) >> 3 = 150.
            bool prefer_top = bx == 1 && by == 0, prefer_left = bx == 0 && by == 1;
            if (prefer_top) {
                if (has_top) v = (st + 2) >> 2;
                else if (has_left) v = (sl + 2) >> 2;
            } else if (prefer_left) {
                if (has_left) v = (sl + 2) >> 2;
                else if (has_top) v = (st + 2) >> 2;
            } else {
                if (has_left && has_top) v = (st + sl + 4) >> 3;
                else if (has_left) v = (sl + 2) >> 2;
                else if (has_top) v = (st + 2) >> 2;
            }
            for (int y = 0; y < 4; ++y) memset(b + y * stride, v, 4);
        }
}
void c_dc(uint8_t* dst, ptrdiff_t stride) { chroma_dc(dst, stride, true, true); }
void c_dc_left(uint8_t* dst, ptrdiff_t stride) { chroma_dc(dst, stride, true, false); }
void c_dc_top(uint8_t* dst, ptrdiff_t stride) { chroma_dc(dst, stride, false, true); }

}  // namespace

// Sets each entry of the three prediction tables. A mode added to either enum keeps the null
// pointer from DecoderKernels until it is registered here.
void init_intra_kernels_c(DecoderKernels* k) {
    k->pred4x4[kI4Vertical] = i4_vertical;
    k->pred4x4[kI4Horizontal] = i4_horizontal;
    k->pred4x4[kI4Dc] = i4_dc;
    k->pred4x4[kI4DiagDownLeft] = i4_diag_down_left;
    k->pred4x4[kI4DiagDownRight] = i4_diag_down_right;
    k->pred4x4[kI4VerticalRight] = i4_vertical_right;
    k->pred4x4[kI4HorizontalDown] = i4_horizontal_down;
    k->pred4x4[kI4VerticalLeft] = i4_vertical_left;
    k->pred4x4[kI4HorizontalUp] = i4_horizontal_up;
    k->pred4x4[kI4DcLeft] = i4_dc_left;
    k->pred4x4[kI4DcTop] = i4_dc_top;
    k->pred4x4[kI4Dc128] = i4_dc128;

    k->pred16x16[kIbVertical] = blk_vertical<16>;
    k->pred16x16[kIbHorizontal] = blk_horizontal<16>;
    k->pred16x16[kIbDc] = i16_dc;
    k->pred16x16[kIbPlane] = blk_plane<16>;
    k->pred16x16[kIbDcLeft] = i16_dc_left;
    k->pred16x16[kIbDcTop] = i16_dc_top;
    k->pred16x16[kIbDc128] = blk_dc128<16>;

    k->pred_chroma[kIbVertical] = blk_vertical<8>;
    k->pred_chroma[kIbHorizontal] = blk_horizontal<8>;
    // Chroma shares the block templates with 16x16 luma but needs its own DC functions, since its
    // DC is formed per 4x4 sub-block; only the constant 128 case is uniform.
    k->pred_chroma[kIbDc] = c_dc;
    k->pred_chroma[kIbPlane] = blk_plane<8>;
    k->pred_chroma[kIbDcLeft] = c_dc_left;
    k->pred_chroma[kIbDcTop] = c_dc_top;
    k->pred_chroma[kIbDc128] = blk_dc128<8>;
}

}  // namespace h264
