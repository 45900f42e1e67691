// Region locks over a looping buffer, shared by the SDL2 and the fake buffer.
//
// A lock hands out spans of a private copy of the buffer (the writers' copy), held
// under a writers' mutex until the matching unlock; the unlock publishes the spans to
// wherever the implementation plays from. The player's device thread therefore never
// sees a half-locked region and never takes the writers' mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "platform/sound/sound_device.h"

namespace sound::detail {

// True when moving the cursor len bytes forward from start reaches offset, that is when
// offset lies in (start, start + len] on the ring (a full turn reaches every offset).
inline bool reaches(uint32_t offset, uint32_t start, uint32_t len, uint32_t size) {
    uint32_t d = (offset + size - start % size) % size;
    if (d == 0) d = size;
    return d <= len;
}

class LockableRing {
public:
    // False when the memory cannot be had.
    bool init(uint32_t size) {
        copy_.reset(new (std::nothrow) uint8_t[size]());
        size_ = copy_ ? size : 0;
        return copy_ != nullptr;
    }
    uint32_t size() const { return size_; }

    Result lock(uint32_t offset, uint32_t bytes, void** p1, uint32_t* n1, void** p2,
                uint32_t* n2, uint32_t flags) {
        if (!p1 || !n1) return Result::invalid_param;
        *p1 = nullptr;
        *n1 = 0;
        if (p2) *p2 = nullptr;
        if (n2) *n2 = 0;
        if (flags & kLockEntireBuffer) {
            offset = 0;
            bytes = size_;
        } else if (offset >= size_ || bytes == 0 || bytes > size_) {
            return Result::invalid_param;
        }
        uint32_t first = bytes < size_ - offset ? bytes : size_ - offset;
        uint32_t second = bytes - first;
        if (second && (!p2 || !n2)) return Result::invalid_param;
        writers_.lock();
        locked_.store(true, std::memory_order_relaxed);
        *p1 = copy_.get() + offset;
        *n1 = first;
        if (second) {
            *p2 = copy_.get();
            *n2 = second;
        }
        return Result::ok;
    }

    // publish(offset, bytes, n) for each span given back, while the writers' mutex is
    // still held. Spans outside the buffer are refused (and the lock is still given back).
    template <class Publish>
    Result unlock(void* p1, uint32_t n1, void* p2, uint32_t n2, Publish publish) {
        if (!locked_.load(std::memory_order_relaxed)) return Result::invalid_call;
        Result r = Result::ok;
        if (!inside(p1, n1) || !inside(p2, n2)) {
            r = Result::invalid_param;
        } else {
            if (p1 && n1) publish(offset_of(p1), copy_.get() + offset_of(p1), n1);
            if (p2 && n2) publish(offset_of(p2), copy_.get() + offset_of(p2), n2);
        }
        locked_.store(false, std::memory_order_relaxed);
        writers_.unlock();
        return r;
    }

private:
    uint32_t offset_of(void* p) const {
        return static_cast<uint32_t>(static_cast<uint8_t*>(p) - copy_.get());
    }
    bool inside(void* p, uint32_t n) const {
        if (!p) return n == 0;
        auto* b = static_cast<uint8_t*>(p);
        return b >= copy_.get() && b <= copy_.get() + size_ &&
               n <= static_cast<uint32_t>(copy_.get() + size_ - b);
    }

    std::unique_ptr<uint8_t[]> copy_;
    uint32_t size_ = 0;
    std::mutex writers_;               // held from lock to unlock by one writer
    std::atomic<bool> locked_{false};
};

}  // namespace sound::detail
