// Overrides the portable kernels with the x86 sets the given level allows, lowest first.
#include "h264/kernels/x86/init_x86.h"
#include "h264/kernels/x86/sets_x86.h"

namespace h264 {

void init_decoder_kernels_x86(DecoderKernels* k, int cpu_level) {
    if (cpu_level < kCpuLevelSse2) return;
    init_mc_sse2(k);
    init_weight_sse2(k);
    init_idct_sse2(k);
    init_intra_sse2(k);
    init_deblock_sse2(k);
    init_deinterlace_sse2(k);
    if (cpu_level < kCpuLevelAvx2) return;
    init_mc_avx2(k);
    init_deblock_avx2(k);
}

}  // namespace h264
