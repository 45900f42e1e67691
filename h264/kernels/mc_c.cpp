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

// Luma sample at fractional position (XF, YF) for integer position p (H.264 Table 8-12
// naming: G integer, b/h half horizontal/vertical, j centre).
template <int XF, int YF>
inline uint8_t luma_sample(const uint8_t* p, ptrdiff_t s) {
    auto G = [&](const uint8_t* q) { return static_cast<int>(*q); };
    auto b = [&](const uint8_t* q) { return static_cast<int>(clip255((tap(q, 1) + 16) >> 5)); };
    auto h = [&](const uint8_t* q) { return static_cast<int>(clip255((tap(q, s) + 16) >> 5)); };
    auto j = [&](const uint8_t* q) {
        int v = tap(q - 2 * s, 1) - 5 * tap(q - s, 1) + 20 * tap(q, 1) + 20 * tap(q + s, 1) -
                5 * tap(q + 2 * s, 1) + tap(q + 3 * s, 1);
        return static_cast<int>(clip255((v + 512) >> 10));
    };
    auto avg = [](int x, int y) { return static_cast<uint8_t>((x + y + 1) >> 1); };
    constexpr int pos = XF + 4 * YF;
    if constexpr (pos == 0) return *p;
    else if constexpr (XF == 1 && YF == 0) return avg(G(p), b(p));        // a
    else if constexpr (XF == 2 && YF == 0) return b(p);                   // b
    else if constexpr (XF == 3 && YF == 0) return avg(b(p), G(p + 1));    // c
    else if constexpr (XF == 0 && YF == 1) return avg(G(p), h(p));        // d
    else if constexpr (XF == 0 && YF == 2) return h(p);                   // h
    else if constexpr (XF == 0 && YF == 3) return avg(h(p), G(p + s));    // n
    else if constexpr (XF == 2 && YF == 2) return j(p);                   // j
    else if constexpr (XF == 2 && YF == 1) return avg(b(p), j(p));        // f
    else if constexpr (XF == 2 && YF == 3) return avg(j(p), b(p + s));    // q
    else if constexpr (XF == 1 && YF == 2) return avg(h(p), j(p));        // i
    else if constexpr (XF == 3 && YF == 2) return avg(j(p), h(p + 1));    // k
    else if constexpr (XF == 1 && YF == 1) return avg(b(p), h(p));        // e
    else if constexpr (XF == 3 && YF == 1) return avg(b(p), h(p + 1));    // g
    else if constexpr (XF == 1 && YF == 3) return avg(h(p), b(p + s));    // p
    else return avg(h(p + 1), b(p + s));                                  // r
}

template <int XF, int YF, int W>
void mc_luma(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int h) {
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = src + y * ss;
        uint8_t* d = dst + y * ds;
        if constexpr (XF == 0 && YF == 0) {
            memcpy(d, row, W);
        } else {
            for (int x = 0; x < W; ++x) d[x] = luma_sample<XF, YF>(row + x, ss);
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

template <int W>
void copy_block(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int h) {
    for (int y = 0; y < h; ++y) memcpy(dst + y * ds, src + y * ss, W);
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
    k->copy[0] = copy_block<16>;
    k->copy[1] = copy_block<8>;
    k->copy[2] = copy_block<4>;
}

}  // namespace h264
