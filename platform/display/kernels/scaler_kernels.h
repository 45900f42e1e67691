// The picture scaler's kernels: one table chosen when a scaler is configured. The portable
// set (scaler_c.cpp) is the reference; the SIMD sets replace entries and must give the same
// bytes for every input the contracts below allow.
//
// The scaler works one output row at a time, in two steps:
// 1. vertical: two source rows (8-bit) blend into one row of 16-bit intermediates that
//    keep 6 fractional bits (sample * 64), for luma and for each chroma plane;
// 2. horizontal and colour: for each output pixel, two neighbouring intermediates of each
//    plane blend at that pixel's own position, and Y, U, V turn into one 32-bit pixel.
//
// Fixed point: blend weights are Q14 (0 .. 16384, the two weights of a pair sum to 16384),
// colour coefficients Q13. The rounding of every step is part of the contract.
#pragma once

#include <cstdint>

namespace scaler {

constexpr int kWeightBits = 14;
constexpr int kWeightOne = 1 << kWeightBits;
constexpr int kFracBits = 6;     // fractional bits of the intermediates
constexpr int kCoeffBits = 13;   // colour coefficients

// The conversion of one pixel from intermediates (sample * 64) to three channels:
//   c = (ky * (Y - y_offset) + ku[c] * (U - 8192) + kv[c] * (V - 8192) + 2^18) >> 19,
// clamped to 0 .. 255; the word is c[2] << 16 | c[1] << 8 | c[0], top byte 0. The channel
// order in the word (red or blue high) is in the coefficients, not in the kernel.
// |ky|, |ku|, |kv| < 2^15; y_offset is 16 * 64 or 0.
struct ColourCoeffs {
    int16_t ky = 0;
    int16_t y_offset = 0;
    int16_t ku[3] = {};
    int16_t kv[3] = {};
};

struct ScalerKernels {
    // vertical: dst[i] = (a[i] * (16384 - f) + b[i] * f + 128) >> 8 for 0 <= i < n.
    // Reads exactly a[0 .. n-1] and b[0 .. n-1] (a may equal b); writes dst[0 .. n-1]. f in
    // 0 .. 16384, n >= 1. Any alignment.
    using VerticalFn = void (*)(int16_t* dst, const uint8_t* a, const uint8_t* b, int f, int n);
    VerticalFn vertical = nullptr;

    // row: writes n >= 1 pixels to dst (any 4-byte-aligned address). Pixel x blends
    //   Y = (y[lx[x]] * lw0 + y[lx[x] + 1] * lw1 + 8192) >> 14
    // where lw0 = lw[x] & 0xffff and lw1 = lw[x] >> 16 (weights in 0 .. 16384, summing to
    // 16384), and U and V the same way from u and v with cx and cw; then converts with c.
    // Intermediates are 0 .. 255 * 64. Reads y[0 .. max(lx) + 1], u and v [0 .. max(cx) + 1]
    // as 32-bit words at y + lx[x] (any 2-byte-aligned address), nothing else.
    using RowFn = void (*)(uint32_t* dst, int n, const int16_t* y, const int32_t* lx, const uint32_t* lw,
                           const int16_t* u, const int16_t* v, const int32_t* cx, const uint32_t* cw,
                           const ColourCoeffs& c);
    RowFn row = nullptr;
};

// The portable set.
void init_scaler_kernels_c(ScalerKernels* k);
// The portable set, then the overrides of the x86 sets that cpu_level allows (the
// shared processor levels, platform/sys/cpu.h), lowest first.
void init_scaler_kernels(ScalerKernels* k, int cpu_level);

// Portable kernels, named so that SIMD kernels can finish a row's tail with them.
void vertical_c(int16_t* dst, const uint8_t* a, const uint8_t* b, int f, int n);
void row_c(uint32_t* dst, int n, const int16_t* y, const int32_t* lx, const uint32_t* lw, const int16_t* u,
           const int16_t* v, const int32_t* cx, const uint32_t* cw, const ColourCoeffs& c);

}  // namespace scaler
