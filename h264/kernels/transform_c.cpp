// Portable inverse transforms (H.264 8.5.10 .. 8.5.12) with the flat scaling of a
// stream without scaling matrices.
#include <cstring>

#include "h264/kernels/kernels.h"
#include "h264/kernels/kernels_c.h"

namespace h264 {
namespace {

// Turns coefficients back into residual and adds it to the prediction already in dst, clipping
// each sample to 0..255. The two DC functions undo the second-level transform of the DC values,
// scale them and scatter the results to every 16th entry of coeffs, the c[0] of each
// 16-coefficient block. They therefore have to run before the 4x4 transforms of those blocks. Each
// function zeroes the input it consumed, so the buffers can be refilled sparsely.
inline uint8_t clip255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }
inline int16_t sat16(int64_t v) {
    return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

// Indexed by qp % 6, so qp must not be negative; each further 6 steps of qp double the scale
// through the shift.
constexpr int kDcScale[6] = {10, 11, 13, 14, 16, 18};  // normAdjust4x4(m, 0, 0)

void idct4x4_add(uint8_t* dst, ptrdiff_t stride, int16_t* c) {
    int f[16];
    for (int i = 0; i < 4; ++i) {  // rows first
        int d0 = c[4 * i], d1 = c[4 * i + 1], d2 = c[4 * i + 2], d3 = c[4 * i + 3];
        int e0 = d0 + d2, e1 = d0 - d2, e2 = (d1 >> 1) - d3, e3 = d1 + (d3 >> 1);
        f[4 * i] = e0 + e3;
        f[4 * i + 1] = e1 + e2;
        f[4 * i + 2] = e1 - e2;
        f[4 * i + 3] = e0 - e3;
    }
    for (int j = 0; j < 4; ++j) {
        int f0 = f[j], f1 = f[4 + j], f2 = f[8 + j], f3 = f[12 + j];
        int g0 = f0 + f2, g1 = f0 - f2, g2 = (f1 >> 1) - f3, g3 = f1 + (f3 >> 1);
        int h[4] = {g0 + g3, g1 + g2, g1 - g2, g0 - g3};
        for (int i = 0; i < 4; ++i) {
            uint8_t* p = dst + i * stride + j;
            *p = clip255(*p + ((h[i] + 32) >> 6));
        }
    }
    memset(c, 0, 16 * sizeof(int16_t));
}

// Matches idct4x4_add when c[0] is the sole nonzero coefficient: c[0] = 100 adds (100 + 32) >> 6 =
// 2 to all 16 samples.
void idct4x4_dc_add(uint8_t* dst, ptrdiff_t stride, int16_t* c) {
    int dc = (c[0] + 32) >> 6;
    // The other 15 coefficients are neither read nor cleared, so they must already be zero.
    c[0] = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) dst[i * stride + j] = clip255(dst[i * stride + j] + dc);
}

void luma_dc_dequant(int16_t* coeffs, int16_t* dc, int qp) {
    int f[16];
    for (int i = 0; i < 4; ++i) {  // rows
        int a = dc[4 * i], b = dc[4 * i + 1], cc = dc[4 * i + 2], d = dc[4 * i + 3];
        f[4 * i] = a + b + cc + d;
        f[4 * i + 1] = a + b - cc - d;
        f[4 * i + 2] = a - b - cc + d;
        f[4 * i + 3] = a - b + cc - d;
    }
    int64_t scale = kDcScale[qp % 6];
    int shift = qp / 6;
    for (int j = 0; j < 4; ++j) {
        int a = f[j], b = f[4 + j], cc = f[8 + j], d = f[12 + j];
        int g[4] = {a + b + cc + d, a + b - cc - d, a - b - cc + d, a - b + cc - d};
        // Multiplying by a power of two avoids left-shifting a negative value. With qp = 28, scale
        // 16 and shift 4 turn g = 3 into (768 + 2) >> 2 = 192.
        for (int i = 0; i < 4; ++i)
            coeffs[(4 * i + j) * 16] = sat16((((int64_t)g[i] * scale) * (int64_t(1) << shift) + 2) >> 2);
    }
    memset(dc, 0, 16 * sizeof(int16_t));
}

void chroma_dc_dequant(int16_t* coeffs, int16_t* dc, int qpc) {
    int c0 = dc[0], c1 = dc[1], c2 = dc[2], c3 = dc[3];
    int f[4] = {c0 + c1 + c2 + c3, c0 - c1 + c2 - c3, c0 + c1 - c2 - c3, c0 - c1 - c2 + c3};
    int64_t scale = kDcScale[qpc % 6];
    int shift = qpc / 6;
    // Halves without a rounding term: at qpc = 0, f = 3 gives 30 >> 1 = 15.
    for (int k = 0; k < 4; ++k) coeffs[k * 16] = sat16((((int64_t)f[k] * scale) * (int64_t(1) << shift)) >> 1);
    memset(dc, 0, 4 * sizeof(int16_t));
}

}  // namespace

void init_transform_kernels_c(DecoderKernels* k) {
    k->idct4x4_add = idct4x4_add;
    k->idct4x4_dc_add = idct4x4_dc_add;
    k->luma_dc_dequant = luma_dc_dequant;
    k->chroma_dc_dequant = chroma_dc_dequant;
}

}  // namespace h264
