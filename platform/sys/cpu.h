// The processor's feature level, shared by every set of SIMD kernels (the decoder's and the
// scaler's), so that one query and one cap decide what runs.
#pragma once

namespace sys {

// x86 levels: 0 without CPUID, 1 MMX, 2 MMX and CMOV, 3 FXSR and SSE with the XMM registers
// saved by the operating system, 4 SSE2, 5 SSE3, 6 AVX2 and FMA with the YMM state saved.
// Other processors are at level 0.
constexpr int kCpuLevelPortable = 0;
constexpr int kCpuLevelSse2 = 4;
constexpr int kCpuLevelSse3 = 5;
constexpr int kCpuLevelAvx2 = 6;

// The machine's level, read once and cached; capped by the environment variable
// PELMAR_CPU_LEVEL when it holds a number (0 forces the portable kernels). Thread-safe.
int detect_cpu_level();
// The machine's level without the environment cap.
int machine_cpu_level();

}  // namespace sys
