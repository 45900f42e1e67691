// The families of the x86 kernel sets, each filled from its own file.
#pragma once

#include "h264/kernels/kernels.h"

namespace h264 {

void init_mc_sse2(DecoderKernels* k);
void init_weight_sse2(DecoderKernels* k);
void init_idct_sse2(DecoderKernels* k);
void init_intra_sse2(DecoderKernels* k);
void init_deblock_sse2(DecoderKernels* k);
void init_deinterlace_sse2(DecoderKernels* k);

void init_mc_avx2(DecoderKernels* k);
void init_deblock_avx2(DecoderKernels* k);

}  // namespace h264
