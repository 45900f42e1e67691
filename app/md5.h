// MD5 (RFC 1321) for picture and stream digests in tools and tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace md5 {

// Computes an MD5 digest from input that may arrive in pieces of any length. update hashes whole
// 64-byte blocks straight from the caller's memory and keeps the remainder in buf_, so fill_ is
// below 64 between calls. block folds one block into a_ to d_, and hex pads the message through
// update itself before printing those four words. The free function runs the whole sequence for
// one buffer with an object of its own.
class Md5 {
public:
    Md5() { reset(); }
    void reset() {
        a_ = 0x67452301; b_ = 0xefcdab89; c_ = 0x98badcfe; d_ = 0x10325476;
        len_ = 0; fill_ = 0;
    }
    void update(const void* data, size_t n) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        len_ += n;
        // A partial block left by an earlier call has to be completed first, or bytes would be
        // hashed out of order. With fill_ 60 and n 10, 4 bytes complete the block and the other 6
        // end up in buf_.
        if (fill_) {
            size_t take = std::min(n, size_t(64) - fill_);
            std::memcpy(buf_ + fill_, p, take);
            fill_ += take; p += take; n -= take;
            if (fill_ < 64) return;
            block(buf_);
            fill_ = 0;
        }
        for (; n >= 64; p += 64, n -= 64) block(p);
        std::memcpy(buf_, p, n);
        fill_ = n;
    }
    // Lowercase hex digest; the object must be reset before further use.
    std::string hex() {
        // Taken before the padding, because update counts the padding bytes in len_ too.
        uint64_t bits = len_ * 8;
        uint8_t pad = 0x80;
        update(&pad, 1);
        // A 3-byte message has fill_ 4 after the 0x80 and takes 52 zeros; a 56-byte one has fill_
        // 57, so the zeros finish that block and run on to 56 in the next.
        uint8_t zero = 0;
        while (fill_ != 56) update(&zero, 1);
        uint8_t lenb[8];
        for (int i = 0; i < 8; i++) lenb[i] = uint8_t(bits >> (8 * i));
        update(lenb, 8);
        static const char* kHex = "0123456789abcdef";
        std::string out;
        // Each word goes out low byte first, so 0x67452301 would print as 01234567.
        for (uint32_t w : {a_, b_, c_, d_})
            for (int i = 0; i < 4; i++) {
                uint8_t byte = uint8_t(w >> (8 * i));
                out += kHex[byte >> 4];
                out += kHex[byte & 15];
            }
        return out;
    }

private:
    // c must be 1 to 31, since a shift by 32 is undefined; the values in R run from 4 to 23.
    static uint32_t rol(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }
    void block(const uint8_t* p) {
        static const uint32_t K[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
            0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
            0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
            0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
            0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
            0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
            0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
        static const int R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                  5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                  4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                  6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
        uint32_t m[16];
        for (int i = 0; i < 16; i++)
            m[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
                   uint32_t(p[4 * i + 3]) << 24;
        uint32_t a = a_, b = b_, c = c_, d = d_;
        for (int i = 0; i < 64; i++) {
            uint32_t f;
            int g;
            // g is the message word used by step i. In the second round i = 16 gives 81 & 15 = 1
            // and i = 17 gives 86 & 15 = 6.
            if (i < 16) { f = (b & c) | (~b & d); g = i; }
            else if (i < 32) { f = (d & b) | (~d & c); g = (5 * i + 1) & 15; }
            else if (i < 48) { f = b ^ c ^ d; g = (3 * i + 5) & 15; }
            else { f = c ^ (b | ~d); g = (7 * i) & 15; }
            // t saves d before it is overwritten, and b is replaced only after c has taken its old
            // value.
            uint32_t t = d;
            d = c;
            c = b;
            b = b + rol(a + f + K[i] + m[g], R[i]);
            a = t;
        }
        a_ += a; b_ += b; c_ += c; d_ += d;
    }

    uint32_t a_, b_, c_, d_;
    uint64_t len_;
    size_t fill_;
    uint8_t buf_[64];
};

inline std::string of(const void* data, size_t n) {
    Md5 m;
    m.update(data, n);
    return m.hex();
}

}  // namespace md5
