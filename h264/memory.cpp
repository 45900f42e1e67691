// The decoder's one allocator: 16-byte aligned, zero-filled blocks. It over-allocates by
// 16 bytes and keeps the distance to the real start in the byte before the block.
#include <cstdint>
#include <cstdlib>

#include "h264/decoder_internal.h"

namespace h264 {

void* aligned_zalloc(size_t size) {
    if (size > SIZE_MAX - 16) return nullptr;
    auto* raw = static_cast<uint8_t*>(std::calloc(1, size + 16));
    if (!raw) return nullptr;
    size_t offset = 16 - (reinterpret_cast<uintptr_t>(raw) & 15);  // 1..16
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
