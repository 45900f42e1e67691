// Portable inter prediction kernels: quarter-sample luma (H.264 8.4.2.2.1), eighth-
// sample chroma (8.4.2.2.2), explicit weighting (8.4.2.3.2) and block copies.
#include <cstring>

#include "h264/kernels/kernels.h"
#include "h264/kernels/kernels_c.h"

namespace h264 {
namespace {

inline uint8_t clip255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

inline int tap(const uint8_t* p, ptrdiff_t s) {
    return p[-2 * s] - 5 * p[-s] + 20 * p[0] + 20 * p[s] - 5 * p[2 * s] + p[3 * s];
}

// Luma prediction at quarter position (XF, YF) (H.264 8.4.2.2.1, Table 8-12 naming:
// G integer samples, b / h the half samples right of / below G, j the centre). The
// needed half-sample planes are computed once per block, then averaged per position.
template <int XF, int YF, int W>
void mc_luma(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int h) {
    if constexpr (XF == 0 && YF == 0) {
        for (int y = 0; y < h; ++y) memcpy(dst + y * ds, src + y * ss, W);
        return;
    } else {
        constexpr bool kUseB = XF != 0 && YF != 2;
        constexpr bool kUseH = YF != 0 && XF != 2;
        constexpr bool kUseJ = (XF == 2 && YF != 0) || (YF == 2 && XF != 0);
        // b for rows 0..h (row h: positions that average with b below), h for columns
        // 0..W (column W: positions that average with h on the right), j for the block.
        uint8_t bp[17][16], hp[16][17], jp[16][16];
        if constexpr (kUseB) {
            int rows = YF == 3 ? h + 1 : h;
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < W; ++x) bp[y][x] = clip255((tap(src + y * ss + x, 1) + 16) >> 5);
        }
        if constexpr (kUseH) {
            int cols = XF == 3 ? W + 1 : W;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < cols; ++x) hp[y][x] = clip255((tap(src + y * ss + x, ss) + 16) >> 5);
        }
        if constexpr (kUseJ) {
            int16_t t[21][16];  // unclipped horizontal taps of rows -2 .. h + 2
            for (int y = 0; y < h + 5; ++y)
                for (int x = 0; x < W; ++x) t[y][x] = static_cast<int16_t>(tap(src + (y - 2) * ss + x, 1));
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < W; ++x) {
                    int v = t[y][x] - 5 * t[y + 1][x] + 20 * t[y + 2][x] + 20 * t[y + 3][x] - 5 * t[y + 4][x] +
                            t[y + 5][x];
                    jp[y][x] = clip255((v + 512) >> 10);
                }
        }
        for (int y = 0; y < h; ++y) {
            uint8_t* d = dst + y * ds;
            const uint8_t* g = src + y * ss;
            for (int x = 0; x < W; ++x) {
                int v;
                if constexpr (XF == 1 && YF == 0) v = (g[x] + bp[y][x] + 1) >> 1;                 // a
                else if constexpr (XF == 2 && YF == 0) v = bp[y][x];                             // b
                else if constexpr (XF == 3 && YF == 0) v = (bp[y][x] + g[x + 1] + 1) >> 1;       // c
                else if constexpr (XF == 0 && YF == 1) v = (g[x] + hp[y][x] + 1) >> 1;           // d
                else if constexpr (XF == 0 && YF == 2) v = hp[y][x];                             // h
                else if constexpr (XF == 0 && YF == 3) v = (hp[y][x] + g[x + ss] + 1) >> 1;      // n
                else if constexpr (XF == 2 && YF == 2) v = jp[y][x];                             // j
                else if constexpr (XF == 2 && YF == 1) v = (bp[y][x] + jp[y][x] + 1) >> 1;       // f
                else if constexpr (XF == 2 && YF == 3) v = (jp[y][x] + bp[y + 1][x] + 1) >> 1;   // q
                else if constexpr (XF == 1 && YF == 2) v = (hp[y][x] + jp[y][x] + 1) >> 1;       // i
                else if constexpr (XF == 3 && YF == 2) v = (jp[y][x] + hp[y][x + 1] + 1) >> 1;   // k
                else if constexpr (XF == 1 && YF == 1) v = (bp[y][x] + hp[y][x] + 1) >> 1;       // e
                else if constexpr (XF == 3 && YF == 1) v = (bp[y][x] + hp[y][x + 1] + 1) >> 1;   // g
                else if constexpr (XF == 1 && YF == 3) v = (hp[y][x] + bp[y + 1][x] + 1) >> 1;   // p
                else v = (hp[y][x + 1] + bp[y + 1][x] + 1) >> 1;                                // r
                d[x] = static_cast<uint8_t>(v);
            }
        }
    }
}

template <int W>
void mc_chroma(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int h, int mx, int my) {
    // Whole or one-dimensional positions give the same values with fewer taps.
    if (mx == 0 && my == 0) {
        for (int y = 0; y < h; ++y) memcpy(dst + y * ds, src + y * ss, W);
        return;
    }
    if (mx == 0 || my == 0) {
        ptrdiff_t step = mx ? 1 : ss;
        int f = mx ? mx : my;
        for (int y = 0; y < h; ++y) {
            const uint8_t* r = src + y * ss;
            for (int x = 0; x < W; ++x)
                dst[y * ds + x] = static_cast<uint8_t>(((8 - f) * r[x] + f * r[x + step] + 4) >> 3);
        }
        return;
    }
    int a = (8 - mx) * (8 - my), b = mx * (8 - my), c = (8 - mx) * my, d = mx * my;
    for (int y = 0; y < h; ++y) {
        const uint8_t* r0 = src + y * ss;
        const uint8_t* r1 = r0 + ss;
        for (int x = 0; x < W; ++x)
            dst[y * ds + x] = static_cast<uint8_t>((a * r0[x] + b * r0[x + 1] + c * r1[x] + d * r1[x + 1] + 32) >> 6);
    }
}

template <int W>
void weight(uint8_t* dst, ptrdiff_t stride, int h, int log2_denom, int w, int o) {
    for (int y = 0; y < h; ++y) {
        uint8_t* p = dst + y * stride;
        if (log2_denom >= 1) {
            int round = 1 << (log2_denom - 1);
            for (int x = 0; x < W; ++x) p[x] = clip255(((p[x] * w + round) >> log2_denom) + o);
        } else {
            for (int x = 0; x < W; ++x) p[x] = clip255(p[x] * w + o);
        }
    }
}

template <int XF, int YF>
void set_luma(DecoderKernels* k) {
    k->mc_luma[XF + 4 * YF][0] = mc_luma<XF, YF, 16>;
    k->mc_luma[XF + 4 * YF][1] = mc_luma<XF, YF, 8>;
    k->mc_luma[XF + 4 * YF][2] = mc_luma<XF, YF, 4>;
}

}  // namespace

void init_mc_kernels_c(DecoderKernels* k) {
    set_luma<0, 0>(k); set_luma<1, 0>(k); set_luma<2, 0>(k); set_luma<3, 0>(k);
    set_luma<0, 1>(k); set_luma<1, 1>(k); set_luma<2, 1>(k); set_luma<3, 1>(k);
    set_luma<0, 2>(k); set_luma<1, 2>(k); set_luma<2, 2>(k); set_luma<3, 2>(k);
    set_luma<0, 3>(k); set_luma<1, 3>(k); set_luma<2, 3>(k); set_luma<3, 3>(k);
    k->mc_chroma[0] = mc_chroma<8>;
    k->mc_chroma[1] = mc_chroma<4>;
    k->mc_chroma[2] = mc_chroma<2>;
    k->weight[0] = weight<16>;
    k->weight[1] = weight<8>;
    k->weight[2] = weight<4>;
    k->weight[3] = weight<2>;
}

}  // namespace h264
