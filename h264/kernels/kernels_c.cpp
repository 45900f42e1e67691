// Fills the kernel table: the portable set first, then the sets of higher levels.
#include "h264/kernels/kernels.h"
#include "h264/kernels/kernels_c.h"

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
    (void)cpu_level;  // no SIMD set yet: every level uses the portable kernels
}

}  // namespace h264
