// The decoder's one allocator: zero-filled blocks aligned to 64 bytes (16 would do for the
// kernels; 64 puts each group of four macroblocks of a frame-store row in whole cache
// lines, which the prefetches rely on). It over-allocates by 64 bytes and keeps the
// distance to the real start in the byte before the block.
#include <cstdint>
#include <cstdlib>

#include "h264/decoder_internal.h"

namespace h264 {

void* aligned_zalloc(size_t size) {
    if (size > SIZE_MAX - 64) return nullptr;
    auto* raw = static_cast<uint8_t*>(std::calloc(1, size + 64));
    if (!raw) return nullptr;
    size_t offset = 64 - (reinterpret_cast<uintptr_t>(raw) & 63);  // 1..64
    uint8_t* p = raw + offset;
    p[-1] = static_cast<uint8_t>(offset);
    return p;
}

void aligned_free(void* p) {
    if (!p) return;
    auto* q = static_cast<uint8_t*>(p);
    std::free(q - q[-1]);
}

}  // namespace h264
