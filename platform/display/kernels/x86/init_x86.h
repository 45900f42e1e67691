// x86-64 scaler kernel sets, chosen by the shared processor levels (platform/sys/cpu.h)
// and applied in ascending order (SSE2, then AVX2).
#pragma once

#if defined(__x86_64__)

#include "platform/display/kernels/scaler_kernels.h"

namespace scaler {

// Overrides entries of a table already filled with the portable set. Levels below the
// SSE2 level keep the portable kernels.
void init_scaler_kernels_x86(ScalerKernels* k, int cpu_level);

void init_scaler_sse2(ScalerKernels* k);
void init_scaler_avx2(ScalerKernels* k);

}  // namespace scaler

#endif
