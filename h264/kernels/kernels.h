// The decoder's pixel kernels: one table of function pointers chosen when a decoder is
// created. The portable set (*_c.cpp) is the reference; SIMD sets replace entries and
// must give the same bytes for every input allowed by the contract below.
//
// Common rules for every kernel:
// - Samples are 8-bit. A stride is in bytes, may be negative only where stated (never),
//   and is at least the block width. Field pictures are addressed by the caller (base
//   plus one row, doubled stride); kernels never know about fields.
// - "dst aligned N" means dst and dst + k * stride are N-byte aligned for every row k.
//   Where no alignment is stated, any address is valid.
// - A kernel touches only the samples its contract names; it reads nothing else.
// - Kernels never fail and keep no state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "h264/kernels/deinterlace.h"

namespace h264 {

// Intra 4x4 modes (H.264 8.3.1.2) in the order of Intra4x4PredMode, then the DC
// variants used when a neighbour is unavailable.
enum Intra4x4Kernel : int {
    kI4Vertical = 0, kI4Horizontal, kI4Dc, kI4DiagDownLeft, kI4DiagDownRight,
    kI4VerticalRight, kI4HorizontalDown, kI4VerticalLeft, kI4HorizontalUp,
    kI4DcLeft, kI4DcTop, kI4Dc128, kI4KernelCount
};
// Intra 16x16 (H.264 8.3.3) and chroma (8.3.4) kernels. The chroma modes of the
// bitstream are 0 DC, 1 horizontal, 2 vertical, 3 plane; the control code maps them.
enum IntraBlockKernel : int {
    kIbVertical = 0, kIbHorizontal, kIbDc, kIbPlane, kIbDcLeft, kIbDcTop, kIbDc128,
    kIbKernelCount
};

struct DecoderKernels {
    // ---- intra prediction -----------------------------------------------------------
    // pred4x4: writes the 4x4 block at dst. Reads the neighbours from the picture
    // around dst: top-left dst[-stride - 1], top dst[-stride + 0..3], left
    // dst[k * stride - 1] for k = 0..3, and the four top-right samples from
    // top_right[0..3] (the caller points it at dst - stride + 4 or at a copy of the
    // replicated top[3]). Each mode reads only what H.264 8.3.1.2 uses.
    using Pred4x4Fn = void (*)(uint8_t* dst, ptrdiff_t stride, const uint8_t* top_right);
    Pred4x4Fn pred4x4[kI4KernelCount] = {};

    // pred16x16: writes the 16x16 block at dst; neighbours as for pred4x4 (top-left,
    // top 16, left 16). dst aligned 16.
    using PredBlockFn = void (*)(uint8_t* dst, ptrdiff_t stride);
    PredBlockFn pred16x16[kIbKernelCount] = {};
    // pred_chroma: writes one 8x8 chroma block; neighbours top-left, top 8, left 8.
    // The DC kernels apply H.264 8.3.4.1..3 per 4x4 sub-block: kIbDc with both
    // neighbours, kIbDcLeft with only the left one, kIbDcTop with only the top one.
    // dst aligned 8.
    PredBlockFn pred_chroma[kIbKernelCount] = {};

    // ---- inverse transforms (H.264 8.5) -------------------------------------------
    // idct4x4_add: coeffs are 16 dequantised coefficients in raster order (row-major
    // c[i][j] at coeffs[4 * i + j]), any int16 value; computes the 4x4 inverse
    // transform with the (x + 32) >> 6 rounding, adds it to the 4x4 block at dst with
    // clipping to 0..255, and sets all 16 coefficients to 0. coeffs aligned 16.
    using IdctAddFn = void (*)(uint8_t* dst, ptrdiff_t stride, int16_t* coeffs);
    IdctAddFn idct4x4_add = nullptr;
    // idct4x4_dc_add: as idct4x4_add when only coeffs[0] may be non-zero; adds
    // (coeffs[0] + 32) >> 6 to the 16 samples and sets coeffs[0] to 0.
    IdctAddFn idct4x4_dc_add = nullptr;
    // luma_dc_dequant: Intra16x16 DC (H.264 8.5.10): dc holds the 16 DC levels as the
    // 4x4 matrix c[i][j] at dc[4 * i + j] (i = block row, j = block column), |level| <
    // 2^15. Applies the Hadamard transform and the DC scaling for qp (0..51) and
    // writes the result, saturated to int16, to coeffs[(4 * i + j) * 16] (the DC of
    // the 16 blocks, stored in raster order of blocks, 16 coefficients each). Sets
    // dc[0..15] to 0. Writes no other coefficient.
    using LumaDcFn = void (*)(int16_t* coeffs, int16_t* dc, int qp);
    LumaDcFn luma_dc_dequant = nullptr;
    // chroma_dc_dequant: 2x2 chroma DC (H.264 8.5.11): dc[0..3] = c[0][0], c[0][1],
    // c[1][0], c[1][1]; writes the scaled DC, saturated to int16, to coeffs[k * 16]
    // for k = 0..3 and sets dc[0..3] to 0. qpc 0..51.
    using ChromaDcFn = void (*)(int16_t* coeffs, int16_t* dc, int qpc);
    ChromaDcFn chroma_dc_dequant = nullptr;

    // ---- inter prediction (H.264 8.4.2.2) ------------------------------------------
    // mc_luma[xfrac + 4 * yfrac][w]: w index 0, 1, 2 for block widths 16, 8, 4;
    // height h is 4, 8 or 16. src points at the integer sample of the block's top-left
    // corner; the kernel may read src columns -2..w+2 when xfrac != 0, else only
    // 0..w-1, and rows -2..h+2 when yfrac != 0, else only 0..h-1 (the six-tap window
    // in the directions that filter), and nothing else. Writes w x h samples to dst
    // (aligned to min(w, 16)).
    using McLumaFn = void (*)(uint8_t* dst, ptrdiff_t dst_stride, const uint8_t* src,
                              ptrdiff_t src_stride, int h);
    McLumaFn mc_luma[16][3] = {};
    // mc_chroma[w]: w index 0, 1, 2 for widths 8, 4, 2; h is 2, 4 or 8; mx, my the
    // eighth-sample fraction 0..7. May read src rows 0..h and columns 0..w (the caller
    // provides that bilinear window also when only one of mx, my is 0); with mx = my =
    // 0 it reads only the w x h block. Writes w x h samples to dst:
    // ((8-mx)(8-my) A + mx(8-my) B + (8-mx)my C + mx my D + 32) >> 6.
    using McChromaFn = void (*)(uint8_t* dst, ptrdiff_t dst_stride, const uint8_t* src,
                                ptrdiff_t src_stride, int h, int mx, int my);
    McChromaFn mc_chroma[3] = {};
    // weight[w]: explicit weighted prediction (H.264 8.4.2.3.2) in place on a w x h
    // block (w index 0..3 for widths 16, 8, 4, 2; h 2..16): x = clip(((x * weight +
    // 2^(log2_denom - 1)) >> log2_denom) + offset) for log2_denom >= 1, else
    // clip(x * weight + offset). log2_denom 0..7, weight -128..127, offset -128..127.
    using WeightFn = void (*)(uint8_t* dst, ptrdiff_t stride, int h, int log2_denom,
                              int weight, int offset);
    WeightFn weight[4] = {};

    // ---- deblocking (H.264 8.7.2.3, 8.7.2.4) ---------------------------------------
    // Edge filters. "_v" filters a vertical edge (samples p3..p0 at pix[-4..-1] and
    // q0..q3 at pix[0..3] of each row, rows go down by stride); "_h" a horizontal edge
    // (p at pix[-4 * stride .. -stride], q at pix[0 .. 3 * stride], columns go right).
    // Luma: 16 lines in 4 segments of 4. Chroma: the same edge of both planes at once
    // (cb and cr, one stride, the thresholds of the shared QPc), 8 lines per plane in 4
    // segments of 2. alpha 0..255, beta 0..18.
    // Normal filters (bS < 4): byte s of bs is the bS of segment s (0..3); tc0 is the
    // edge's row of tC0 by bS: tc0[0] = -1, tc0[1..3] 0..25. A segment of bS 0 is left
    // untouched, so bs 0 changes nothing. Strong filters (bS = 4) filter all lines.
    // Luma filters change at most p2..q2, chroma filters only p0 and q0 (they read
    // p1..q1).
    using DeblockFn = void (*)(uint8_t* pix, ptrdiff_t stride, int alpha, int beta,
                               const int8_t* tc0, uint32_t bs);
    using DeblockIntraFn = void (*)(uint8_t* pix, ptrdiff_t stride, int alpha, int beta);
    using DeblockChromaFn = void (*)(uint8_t* cb, uint8_t* cr, ptrdiff_t stride, int alpha,
                                     int beta, const int8_t* tc0, uint32_t bs);
    using DeblockChromaIntraFn = void (*)(uint8_t* cb, uint8_t* cr, ptrdiff_t stride,
                                          int alpha, int beta);
    DeblockFn luma_v = nullptr, luma_h = nullptr;
    DeblockIntraFn luma_intra_v = nullptr, luma_intra_h = nullptr;
    DeblockChromaFn chroma_v = nullptr, chroma_h = nullptr;
    DeblockChromaIntraFn chroma_intra_v = nullptr, chroma_intra_h = nullptr;

    // ---- output --------------------------------------------------------------------
    // The deinterlacing line kernel of the deinterlaced output mode (contract in
    // h264/kernels/deinterlace.h).
    DeinterlaceLineFn deinterlace_line = nullptr;

};

// Processor levels of the decoder's feature query (0 none .. 4 SSE2, 5 SSE3, 6 AVX2).
// Fills every entry; levels without a SIMD set get the portable kernels.
void init_decoder_kernels(DecoderKernels* k, int cpu_level);
// The portable reference set alone.
void init_decoder_kernels_c(DecoderKernels* k);

}  // namespace h264
