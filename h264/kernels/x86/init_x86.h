// x86-64 kernel sets: the processor query and the table initialisation that overrides the
// portable kernels in ascending instruction-set order (SSE2, then AVX2).
#pragma once

#if defined(__x86_64__)

#include "h264/kernels/kernels.h"

namespace h264 {

// Processor levels of the decoder's feature query, plus the AVX2 level of this set.
constexpr int kCpuLevelPortable = 0;
constexpr int kCpuLevelSse2 = 4;
constexpr int kCpuLevelSse3 = 5;
constexpr int kCpuLevelAvx2 = 6;  // AVX2 with YMM state saved by the operating system

// The machine's level (0 .. 6, at least 4 on any x86-64 whose OS saves the XMM registers),
// read once and cached; capped by the environment variable PELMAR_CPU_LEVEL when it holds a
// number (0 forces the portable kernels). Thread-safe.
int detect_cpu_level();
// The machine's level without the environment cap.
int machine_cpu_level();

// Overrides entries of a table already filled with the portable set. Levels below 4 keep
// the portable kernels.
void init_decoder_kernels_x86(DecoderKernels* k, int cpu_level);

}  // namespace h264

#endif
