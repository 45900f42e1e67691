// The decoder's one allocator: 16-byte aligned, zero-filled blocks. It over-allocates by
// 16 bytes and keeps the distance to the real start in the byte before the block.
//
// Blocks of kMapBytes and more are fresh zero pages, which cost no memory until written:
// calloc clears recycled heap memory by writing every page, and once a large block has
// been freed (the previous recording's frame stores) malloc serves that size from the heap.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "h264/decoder_internal.h"
#include "platform/sys/sys.h"

namespace h264 {
namespace {
constexpr size_t kMapBytes = size_t(1) << 20;
}  // namespace

void* aligned_zalloc(size_t size) {
    if (size > SIZE_MAX - 16) return nullptr;
    if (size >= kMapBytes) {
        // A mapped block: its length in the first 8 bytes of the mapping, and 0 in the
        // byte before the block (calloc's blocks keep 1..16 there).
        auto* raw = static_cast<uint8_t*>(sys::alloc_zero_pages(size + 16));
        if (!raw) return nullptr;
        std::memcpy(raw, &size, sizeof size);
        uint8_t* p = raw + 16;
        p[-1] = 0;
        return p;
    }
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
    if (q[-1] == 0) {
        size_t size;
        std::memcpy(&size, q - 16, sizeof size);
        sys::free_zero_pages(q - 16, size + 16);
        return;
    }
    std::free(q - q[-1]);
}

}  // namespace h264
