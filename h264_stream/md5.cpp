/*
 * Hashes bytes in 64-byte blocks, and uses that to fingerprint the visible area of a picture.
 * update() gathers input in buf_ and passes every full block to block(), which folds it into the
 * four state words h_; hex() sends its padding through update() too and then prints the state. One
 * object gives one digest: hex() alters the state, so nothing may be added or asked for again
 * afterwards.
 */
#include "h264_stream/md5.h"

#include <cstring>

namespace h264 {
namespace {

constexpr uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// c must lie within 1 to 31, as the kS entries do: 0 would shift right by 32, which is undefined.
uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

}  // namespace

Md5::Md5() : h_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

void Md5::block(const uint8_t* p) {
    uint32_t m[16];
    // Words are put together low byte first, whatever the host byte order or the alignment of p:
    // 01 02 03 04 becomes 0x04030201.
    for (int i = 0; i < 16; i++)
        m[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
               uint32_t(p[4 * i + 3]) << 24;
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        // In each group of 16 steps g visits all 16 words once, in another order: step 17 takes
        // word (5 * 17 + 1) % 16 = 6.
        if (i < 16) f = (b & c) | (~b & d), g = i;
        else if (i < 32) f = (d & b) | (~d & c), g = (5 * i + 1) % 16;
        else if (i < 48) f = b ^ c ^ d, g = (3 * i + 5) % 16;
        else f = c ^ (b | ~d), g = (7 * i) % 16;
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kK[i] + m[g], kS[i]);
        a = t;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
}

void Md5::update(const uint8_t* data, size_t size) {
    bytes_ += size;
    while (size > 0) {
        // Takes what still fits: with used_ at 60 and 10 bytes given, 4 complete the block and 6
        // start the next.
        size_t n = 64 - used_ < size ? 64 - used_ : size;
        std::memcpy(buf_ + used_, data, n);
        used_ += n;
        data += n;
        size -= n;
        if (used_ == 64) {
            block(buf_);
            used_ = 0;
        }
    }
}

std::string Md5::hex() {
    // Must be read before padding, because update() counts the padding bytes as well.
    uint64_t bits = bytes_ * 8;
    uint8_t pad = 0x80;
    update(&pad, 1);
    // Zeros run up to offset 56, leaving 8 bytes for the length. After a 60-byte message used_ is
    // 61, so three zeros finish this block and 56 more go into another.
    uint8_t zero = 0;
    while (used_ != 56) update(&zero, 1);
    uint8_t len[8];
    for (int i = 0; i < 8; i++) len[i] = static_cast<uint8_t>(bits >> (8 * i));
    update(len, 8);
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 4; k++) {
            uint8_t byte = static_cast<uint8_t>(h_[i] >> (8 * k));
            s += digits[byte >> 4];
            s += digits[byte & 15];
        }
    return s;
}

std::string cropped_md5(const H264OutputPictureView& p, std::string* yuv) {
    Md5 md5;
    int w = p.width - p.crop_left - p.crop_right;
    int h = p.height - p.crop_top - p.crop_bottom;
    auto plane = [&](const uint8_t* base, int stride, int x0, int y0, int pw, int ph) {
        for (int r = 0; r < ph; r++) {
            const uint8_t* row = base + size_t(y0 + r) * stride + x0;
            md5.update(row, size_t(pw));
            if (yuv) yuv->append(reinterpret_cast<const char*>(row), size_t(pw));
        }
    };
    plane(p.y, p.luma_stride, p.crop_left, p.crop_top, w, h);
    // Chroma has half the luma size both ways, so offsets and sizes are halved: 1088 rows with
    // crop_bottom 8 hash 1080 luma rows and 540 in each chroma plane.
    plane(p.u, p.chroma_stride, p.crop_left / 2, p.crop_top / 2, w / 2, h / 2);
    plane(p.v, p.chroma_stride, p.crop_left / 2, p.crop_top / 2, w / 2, h / 2);
    return md5.hex();
}

}  // namespace h264
