/*
 * Computes SHA-256 over bytes that arrive in pieces of any size. update first completes a partly
 * filled block in buf_, then hands whole blocks straight from the caller's memory to the
 * compression function, and keeps the remainder for the next call. finish sends its padding
 * through the same update, writes out h_ and resets the object for another message. sha256_file
 * runs a whole file through this with one 1 MiB buffer.
 */
#include "format/sha256.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/sys/sys.h"

namespace av {

alignas(16) const uint32_t kSha256Round[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

namespace {


// n must stay within 1..31, since a shift by 32 is undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

constexpr size_t kFileBufBytes = 1 << 20;
constexpr uint64_t kProgressBytes = 4 << 20;

}  // namespace

void Sha256::reset() {
    static constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(h_, kInit, sizeof h_);
    used_ = 0;
    total_ = 0;
}

Sha256BlocksFn sha256_blocks() {
    // Chosen on the first call and kept for the process, so a later change of the variable has no
    // effect. Only the exact text "0" forces the portable code.
    static const Sha256BlocksFn chosen = [] {
        const char* level = std::getenv("PELMAR_CPU_LEVEL");
        const bool portable_only = level && level[0] == '0' && level[1] == '\0';
        const Sha256BlocksFn fast = portable_only ? nullptr : sha256_blocks_sha_extensions();
        return fast ? fast : sha256_blocks_portable;
    }();
    return chosen;
}

namespace {
// FIPS 180-4 6.2.2 on one 64-byte block.
void block_portable(uint32_t* h_, const uint8_t* p) {
    uint32_t w[64];
    for (int t = 0; t < 16; t++) w[t] = be32(p + 4 * t);
    for (int t = 16; t < 64; t++) {
        const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    for (int t = 0; t < 64; t++) {
        const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kSha256Round[t] + w[t];
        const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The order matters: each variable takes its neighbour's old value before that neighbour
        // is overwritten.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e, h_[5] += f, h_[6] += g, h_[7] += h;
}
}  // namespace

void sha256_blocks_portable(uint32_t state[8], const uint8_t* data, size_t blocks) {
    for (; blocks > 0; blocks--, data += 64) block_portable(state, data);
}

void Sha256::update(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    total_ += size;
    // Between calls used_ stays below 64. With 60 bytes held and 10 arriving, 4 complete the block
    // and 6 go on to the code below.
    if (used_ > 0) {
        const size_t take = size < 64 - used_ ? size : 64 - used_;
        std::memcpy(buf_ + used_, p, take);
        used_ += take;
        p += take;
        size -= take;
        if (used_ < 64) return;
        blocks_(h_, buf_, 1);
        used_ = 0;
    }
    if (size >= 64) {
        blocks_(h_, p, size / 64);
        p += size & ~size_t(63);
        size &= 63;
    }
    // The buffer is empty here, so the tail of 0 to 63 bytes starts at its front.
    std::memcpy(buf_, p, size);
    used_ = size;
}

void Sha256::finish(uint8_t digest[32]) {
    // Taken before the padding goes through update, which adds to total_.
    const uint64_t bits = total_ * 8;
    uint8_t pad[72] = {0x80};
    // Leaves exactly 8 bytes of the last block for the big-endian bit count. With 55 bytes held
    // the padding is 1 byte and one block suffices; with 56 it is 64 bytes and a second block is
    // needed. So pad_len is 1..64 and pad never overflows.
    const size_t pad_len = used_ < 56 ? 56 - used_ : 120 - used_;
    for (int i = 0; i < 8; i++) pad[pad_len + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    update(pad, pad_len + 8);
    for (int i = 0; i < 8; i++) {
        digest[4 * i] = static_cast<uint8_t>(h_[i] >> 24);
        digest[4 * i + 1] = static_cast<uint8_t>(h_[i] >> 16);
        digest[4 * i + 2] = static_cast<uint8_t>(h_[i] >> 8);
        digest[4 * i + 3] = static_cast<uint8_t>(h_[i]);
    }
    reset();
}

std::string Sha256::finish_hex() {
    uint8_t d[32];
    finish(d);
    static const char kHex[] = "0123456789abcdef";
    std::string s(64, '0');
    for (int i = 0; i < 32; i++) {
        s[2 * i] = kHex[d[i] >> 4];
        s[2 * i + 1] = kHex[d[i] & 15];
    }
    return s;
}

HashResult sha256_file(const std::string& path, std::string* hex,
                       const std::function<void(uint64_t, uint64_t)>& progress, const std::atomic<bool>* cancel) {
    sys::ReadFile file;
    if (!file.open(path.c_str())) return HashResult::kCannotOpen;
    const int64_t end = file.size();
    // An unknown size counts as 0. It only feeds the progress reports, as the loop reads until
    // nothing more comes.
    const uint64_t size = end > 0 ? static_cast<uint64_t>(end) : 0;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kFileBufBytes]);
    if (!buf) return HashResult::kReadError;
    Sha256 sha;
    uint64_t done = 0, next_report = kProgressBytes;
    for (;;) {
        if (cancel && cancel->load(std::memory_order_relaxed)) return HashResult::kCancelled;
        const size_t n = file.read(buf.get(), kFileBufBytes);
        if (n == 0) break;
        sha.update(buf.get(), n);
        done += n;
        if (progress && done >= next_report) {
            // The total passed is never below done, even if the file grows meanwhile.
            progress(done, size > done ? size : done);
            next_report = done + kProgressBytes;
        }
    }
    // Separates a failed read from the end of the file; hex is left untouched on failure.
    if (file.error() != 0) return HashResult::kReadError;
    if (progress) progress(done, done);
    *hex = sha.finish_hex();
    return HashResult::kDone;
}

}  // namespace av
