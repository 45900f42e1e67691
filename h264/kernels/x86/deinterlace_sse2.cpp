// SSE2 deinterlacing line kernel (the deinterlaced output mode): not yet vectorised.
#include "h264/kernels/x86/sets_x86.h"

namespace h264 {

void init_deinterlace_sse2(DecoderKernels*) {}

}  // namespace h264
