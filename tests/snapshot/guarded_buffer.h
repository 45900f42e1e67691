// Test buffers that end at an inaccessible page, shared by the snapshot tests.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace snaptest {

// n bytes that end right at an inaccessible page: reading one byte past them faults,
// also inside libjpeg, which the sanitizers do not see into.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t n) : n_(n) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        map_bytes_ = (n + page - 1) / page * page + page;
        map_ = static_cast<uint8_t*>(mmap(nullptr, map_bytes_, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (map_ == MAP_FAILED) { map_ = nullptr; return; }
        mprotect(map_ + map_bytes_ - page, page, PROT_NONE);
        data_ = map_ + map_bytes_ - page - n;
    }
    ~GuardedBuffer() { if (map_) munmap(map_, map_bytes_); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;
    uint8_t* data() const { return data_; }
    size_t size() const { return n_; }
private:
    size_t n_, map_bytes_ = 0;
    uint8_t* map_ = nullptr;
    uint8_t* data_ = nullptr;
};

}  // namespace snaptest
