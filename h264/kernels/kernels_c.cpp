// Fills the kernel table: the portable set first, then the sets of higher levels.
#include "h264/kernels/kernels.h"
#include "h264/kernels/kernels_c.h"
#if defined(__x86_64__)
#include "h264/kernels/x86/init_x86.h"
#endif

namespace h264 {

void init_decoder_kernels_c(DecoderKernels* k) {
    *k = DecoderKernels{};
    init_intra_kernels_c(k);
    init_transform_kernels_c(k);
    init_mc_kernels_c(k);
    init_deblock_kernels_c(k);
    k->deinterlace_line = deinterlace_line_c;
}

void init_decoder_kernels(DecoderKernels* k, int cpu_level) {
    init_decoder_kernels_c(k);
#if defined(__x86_64__)
    if (cpu_level >= 4) init_decoder_kernels_x86(k, cpu_level);
#else
    (void)cpu_level;  // portable kernels on every level
#endif
}

}  // namespace h264
