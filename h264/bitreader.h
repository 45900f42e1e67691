// Big-endian bit reader over one RBSP (emulation prevention already removed).
// The buffer must stay readable 8 bytes past the last byte of the NAL unit (the
// decoder's NAL buffer has 4096 spare bytes), so reads never check the end; a read
// past the NAL unit sets a sticky overrun flag that parsers test once per structure.
//
// The next bits are kept left-aligned in a 64-bit window that is refilled from memory
// only when fewer than 32 remain, so a read is a shift and a subtraction. The end test
// lives in the refill: once the position has passed bit_length + 8 it is clamped there
// (and the window refilled from that spot), so no load ever leaves the 8 spare bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace h264 {

// Bytes a reader over bit_length bits may load from, counted from bit_length / 8: the
// stop-bit byte and the 8 after it (the position may go to bit_length + 8, and a
// refill loads 8 bytes from there). A buffer needs this many readable bytes after
// its first bit_length / 8.
constexpr size_t kBitReaderTailBytes = 9;

class BitReader {
public:
    BitReader() = default;
    // bit_length: bits before the byte that holds the rbsp_stop_one_bit.
    BitReader(const uint8_t* data, uint32_t bit_length) : data_(data), len_(bit_length), limit_(bit_length + 8) {}

    // Next 32 bits, MSB first, without consuming them.
    uint32_t peek32() const {
        if (count_ < 32) refill();
        return static_cast<uint32_t>(cache_ >> 32);
    }
    // n in 0..32, after a peek32 (or a read) that made the bits available.
    void skip(uint32_t n) {
        if (count_ < static_cast<int>(n)) refill();
        cache_ <<= n;
        count_ -= static_cast<int>(n);
        pos_ += n;
    }
    // u(n), n in 1..32.
    uint32_t u(uint32_t n) {
        uint32_t v = n == 32 ? peek32() : peek32() >> (32 - n);
        skip(n);
        return v;
    }
    uint32_t u1() {
        uint32_t v = peek32() >> 31;
        cache_ <<= 1;
        --count_;
        ++pos_;
        return v;
    }
    // ue(v): at most 31 leading zeros are interpreted; longer prefixes overrun.
    uint32_t ue() {
        uint32_t bits = peek32();
        if (bits >= 0x10000u) {
            // Whole code inside the 32 bits already read.
            uint32_t len = 2 * static_cast<uint32_t>(__builtin_clz(bits)) + 1;
            skip(len);
            return (bits >> (32 - len)) - 1;
        }
        return ue_long(bits);
    }
    int32_t se() {
        uint32_t k = ue();
        int32_t m = static_cast<int32_t>((k + 1) >> 1);
        return (k & 1) ? m : -m;
    }
    // te(v) with range cMax: one inverted bit when cMax is 1, else ue(v).
    uint32_t te(uint32_t cmax) { return cmax == 1 ? (u1() ^ 1) : ue(); }

    // more_rbsp_data(): true before the stop-bit byte; inside it, true unless the
    // remaining bits are exactly a one followed by zeros.
    bool more_rbsp_data() const {
        uint32_t p = pos();
        if (p < len_) return true;
        if (p >= limit_) return false;
        uint32_t rem = 8 - (p & 7);  // bits left in the stop-bit byte
        uint32_t bits = data_[p >> 3] & ((1u << rem) - 1);
        return bits != (1u << (rem - 1));
    }
    bool byte_aligned() const { return (pos() & 7) == 0; }
    void align() { set_pos((pos() + 7) & ~7u); }

    // Past the end the position reads as bit_length + 8 and the overrun flag is set.
    uint32_t pos() const { return pos_ > limit_ ? limit_ : pos_; }
    void set_pos(uint32_t p) {
        if (pos_ > limit_) overrun_ = true;
        pos_ = p;
        count_ = 0;
    }
    uint32_t bit_length() const { return len_; }
    const uint8_t* data() const { return data_; }
    bool overrun() const { return overrun_ || pos_ > limit_; }

private:
    void refill() const {
        if (pos_ > limit_) {
            overrun_ = true;
            pos_ = limit_;
        }
        // One unaligned 8-byte load: the position is at most bit_length + 8, so the
        // load stays inside the 8 readable bytes after the stop-bit byte.
        uint64_t v;
        std::memcpy(&v, data_ + (pos_ >> 3), sizeof v);
        cache_ = __builtin_bswap64(v) << (pos_ & 7);
        count_ = 64 - static_cast<int>(pos_ & 7);
    }
    uint32_t ue_long(uint32_t bits) {
        if (bits == 0) {
            skip(32);
            overrun_ = true;
            return 0;
        }
        uint32_t lz = static_cast<uint32_t>(__builtin_clz(bits));
        skip(lz);
        return u(lz + 1) - 1;
    }

    const uint8_t* data_ = nullptr;
    uint32_t len_ = 0;
    uint32_t limit_ = 8;
    // The window: count_ valid bits of cache_ from the top, the first at bit pos_.
    mutable uint64_t cache_ = 0;
    mutable int count_ = 0;
    mutable uint32_t pos_ = 0;
    mutable bool overrun_ = false;
};

}  // namespace h264
