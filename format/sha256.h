// SHA-256 (FIPS 180-4) of files and byte streams: the fingerprint of a recording and of an
// export, computed in one streaming pass with a fixed buffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace av {

// The compression function over `blocks` 64-byte blocks (FIPS 180-4 6.2.2), state in
// and out as H0..H7.
// The 64 round constants (FIPS 180-4 4.2.2), shared by every compression; 16-byte aligned.
extern const uint32_t kSha256Round[64];

using Sha256BlocksFn = void (*)(uint32_t state[8], const uint8_t* data, size_t blocks);
void sha256_blocks_portable(uint32_t state[8], const uint8_t* data, size_t blocks);
// The one built on the processor's SHA extensions; null where it lacks them.
Sha256BlocksFn sha256_blocks_sha_extensions();
// What Sha256 uses: the SHA extensions where present, unless PELMAR_CPU_LEVEL=0 asks for
// the portable code (as it does for the decoder's kernels).
Sha256BlocksFn sha256_blocks();

class Sha256 {
public:
    Sha256() : blocks_(sha256_blocks()) { reset(); }
    void reset();
    void update(const void* data, size_t size);
    // The digest of everything given since the last reset; the state is reset after it.
    void finish(uint8_t digest[32]);
    // finish() as 64 lower-case hex digits.
    std::string finish_hex();

private:
    Sha256BlocksFn blocks_;
    uint32_t h_[8];
    uint8_t buf_[64];
    size_t used_ = 0;
    uint64_t total_ = 0;
};

enum class HashResult { kDone, kCancelled, kCannotOpen, kReadError };

// Hashes the file at path (opened read-only, a regular file only). progress (may be empty)
// gets the bytes hashed so far and the file's size about every 4 MiB; cancel (may be null) is
// checked as often and stops the pass. hex receives the digest when kDone.
HashResult sha256_file(const std::string& path, std::string* hex,
                       const std::function<void(uint64_t done, uint64_t size)>& progress = {},
                       const std::atomic<bool>* cancel = nullptr);

}  // namespace av
