// x86-64 kernel sets: the table initialisation that overrides the portable kernels in
// ascending instruction-set order (SSE2, then AVX2).
#pragma once

#if defined(__x86_64__)

#include "h264/kernels/kernels.h"
#include "platform/sys/cpu.h"

namespace h264 {

// The processor levels and the PELMAR_CPU_LEVEL cap come from the shared query, so that the
// decoder's kernels and the scaler's follow one level.
using sys::detect_cpu_level;
using sys::kCpuLevelAvx2;
using sys::kCpuLevelPortable;
using sys::kCpuLevelSse2;
using sys::kCpuLevelSse3;
using sys::machine_cpu_level;

// Overrides entries of a table already filled with the portable set. Levels below 4 keep
// the portable kernels.
void init_decoder_kernels_x86(DecoderKernels* k, int cpu_level);

}  // namespace h264

#endif
