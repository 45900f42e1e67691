// Processor and operating-system query (CPUID, XGETBV, FXSAVE).
#include "platform/sys/cpu.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace sys {
namespace {

#if defined(__x86_64__)

uint64_t read_xcr0() {
    uint32_t lo = 0, hi = 0;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t(hi) << 32) | lo;
}

// Writes an XMM value with FXRSTOR and reads it back with FXSAVE: an operating system
// that does not save the XMM registers loses it.
bool fxsave_keeps_xmm() {
    alignas(16) uint8_t saved[512];
    alignas(16) uint8_t probe[512];
    alignas(16) uint8_t back[512];
    asm volatile("fxsave %0" : "=m"(saved));
    for (int i = 0; i < 512; i++) probe[i] = saved[i];
    // Bytes 160 to 175 of the FXSAVE image hold XMM0. The rest stays a copy of the live state,
    // because FXRSTOR faults on reserved MXCSR bits.
    for (int i = 160; i < 176; i++) probe[i] = static_cast<uint8_t>(0x5a ^ i);
    // One asm block, so no compiled code runs while the registers hold the probe; the last FXRSTOR
    // puts the saved state back.
    asm volatile("fxrstor %1\n\tfxsave %0\n\tfxrstor %2"
                 : "=m"(back)
                 : "m"(probe), "m"(saved)
                 : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
                   "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
    for (int i = 160; i < 176; i++)
        if (back[i] != probe[i]) return false;
    return true;
}

int query_level() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    if (!(d & bit_MMX)) return 0;
    if (!(d & bit_CMOV)) return 1;
    if (!(d & bit_FXSAVE) || !(d & bit_SSE)) return 2;
    const bool osxsave = (c & bit_OSXSAVE) != 0;
    // XGETBV faults unless OSXSAVE is set; without it the FXSAVE round trip decides in place of
    // XCR0 bit 1, the XMM state.
    const uint64_t xcr0 = osxsave ? read_xcr0() : 0;
    if (osxsave ? !(xcr0 & 2) : !fxsave_keeps_xmm()) return 2;
    if (!(d & bit_SSE2)) return 3;
    int level = (c & bit_SSE3) ? kCpuLevelSse3 : kCpuLevelSse2;
    // Mask 6 covers the XMM and YMM state bits, and both must be set: an xcr0 of 3 gives 3 & 6 =
    // 2, so the level stays at SSE3.
    if (level < kCpuLevelSse3 || !osxsave || !(c & bit_AVX) || (xcr0 & 6) != 6) return level;
    unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
    if (__get_cpuid_count(7, 0, &a7, &b7, &c7, &d7) && (b7 & bit_AVX2) && (c & bit_FMA))
        level = kCpuLevelAvx2;
    return level;
}
#else
int query_level() { return kCpuLevelPortable; }
#endif

std::atomic<int> g_machine_level{-1};

}  // namespace

int machine_cpu_level() {
    // Relaxed order is enough: threads racing on the first call at worst repeat the query, and no
    // other data is published through this value.
    int level = g_machine_level.load(std::memory_order_relaxed);
    if (level < 0) {
        level = query_level();
        g_machine_level.store(level, std::memory_order_relaxed);
    }
    return level;
}

int detect_cpu_level() {
    int level = machine_cpu_level();
    if (const char* cap = std::getenv("PELMAR_CPU_LEVEL")) {
        char* end = nullptr;
        long v = std::strtol(cap, &end, 10);
        // The cap can only lower the level: at level 5, "4" gives 4, while "6" and "4x" leave 5.
        if (end != cap && *end == '\0' && v >= 0 && v < level) level = static_cast<int>(v);
    }
    return level;
}

}  // namespace sys
