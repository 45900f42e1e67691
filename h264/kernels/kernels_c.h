// Portable kernel set, filled family by family into a DecoderKernels table.
#pragma once

#include "h264/kernels/kernels.h"

namespace h264 {

void init_intra_kernels_c(DecoderKernels* k);
void init_transform_kernels_c(DecoderKernels* k);
void init_mc_kernels_c(DecoderKernels* k);
void init_deblock_kernels_c(DecoderKernels* k);

}  // namespace h264
