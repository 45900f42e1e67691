// Overrides the portable scaler kernels with the x86 sets the given level allows, lowest first.
#include "platform/display/kernels/x86/init_x86.h"

#include "platform/sys/cpu.h"

namespace scaler {

void init_scaler_kernels_x86(ScalerKernels* k, int cpu_level) {
    if (cpu_level < sys::kCpuLevelSse2) return;
    init_scaler_sse2(k);
    if (cpu_level < sys::kCpuLevelAvx2) return;
    init_scaler_avx2(k);
}

}  // namespace scaler
