#include "h264/kernels/x86/sets_x86.h"

namespace h264 {

void init_mc_avx2(DecoderKernels*) {}

}  // namespace h264
