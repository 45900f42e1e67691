// Portable scaler kernels: the reference for the SIMD sets.
#include "platform/display/kernels/scaler_kernels.h"

#if defined(__x86_64__)
#include "platform/display/kernels/x86/init_x86.h"
#endif

namespace scaler {

// The sum keeps 14 weight bits, and shifting by 8 leaves the 6 fractional bits. For a = 100, b =
// 200 and f = 4096 it is 2048000, which gives 8000, or 125 * 64.
void vertical_c(int16_t* dst, const uint8_t* a, const uint8_t* b, int f, int n) {
    const int f0 = kWeightOne - f;
    for (int i = 0; i < n; i++) dst[i] = int16_t((a[i] * f0 + b[i] * f + 128) >> 8);
}

namespace {

// p[i + 1] is read even when its weight is 0, so the row needs one element past its last column.
inline int blend(const int16_t* p, int32_t i, uint32_t w) {
    return (p[i] * int(w & 0xffff) + p[i + 1] * int(w >> 16) + (1 << (kWeightBits - 1))) >> kWeightBits;
}

// Clamping must come before the cast and the packing, or a negative value would spill into the
// neighbouring channels.
inline uint32_t channel(int32_t v) {
    v = (v + (1 << (kFracBits + kCoeffBits - 1))) >> (kFracBits + kCoeffBits);
    return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

}  // namespace

void row_c(uint32_t* dst, int n, const int16_t* y, const int32_t* lx, const uint32_t* lw, const int16_t* u,
           const int16_t* v, const int32_t* cx, const uint32_t* cw, const ColourCoeffs& c) {
    for (int x = 0; x < n; x++) {
        const int32_t yy = c.ky * (blend(y, lx[x], lw[x]) - c.y_offset);
        const int32_t uu = blend(u, cx[x], cw[x]) - (128 << kFracBits);
        const int32_t vv = blend(v, cx[x], cw[x]) - (128 << kFracBits);
        dst[x] = channel(yy + c.ku[2] * uu + c.kv[2] * vv) << 16 | channel(yy + c.ku[1] * uu + c.kv[1] * vv) << 8 |
                 channel(yy + c.ku[0] * uu + c.kv[0] * vv);
    }
}

void init_scaler_kernels_c(ScalerKernels* k) {
    k->vertical = vertical_c;
    k->row = row_c;
}

void init_scaler_kernels(ScalerKernels* k, int cpu_level) {
    // Filling the whole table first leaves no entry null when the x86 step returns early or is not
    // compiled in.
    init_scaler_kernels_c(k);
#if defined(__x86_64__)
    init_scaler_kernels_x86(k, cpu_level);
#else
    (void)cpu_level;
#endif
}

}  // namespace scaler
