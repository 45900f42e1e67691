// Big-endian bit reader over one RBSP (emulation prevention already removed).
// The buffer must stay readable 8 bytes past the last byte of the NAL unit (the
// decoder's NAL buffer has 4096 spare bytes), so reads never check the end; a read
// past the NAL unit sets a sticky overrun flag that parsers test once per structure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace h264 {

class BitReader {
public:
    BitReader() = default;
    // bit_length: bits before the byte that holds the rbsp_stop_one_bit.
    BitReader(const uint8_t* data, uint32_t bit_length) : data_(data), len_(bit_length) {}

    // Next 32 bits, MSB first, without consuming them. One unaligned 8-byte load:
    // the position never passes bit_length + 8, so the load stays inside the 8
    // readable bytes after the stop-bit byte.
    uint32_t peek32() const {
        uint64_t v;
        std::memcpy(&v, data_ + (pos_ >> 3), sizeof v);
        v = __builtin_bswap64(v);
        return static_cast<uint32_t>((v << (pos_ & 7)) >> 32);
    }
    // Past the end the position stops at bit_length + 8 and the overrun flag is set.
    void skip(uint32_t n) {
        pos_ += n;
        if (pos_ > len_ + 8) {
            overrun_ = true;
            pos_ = len_ + 8;
        }
    }
    // u(n), n in 1..32.
    uint32_t u(uint32_t n) {
        uint32_t v = n == 32 ? peek32() : peek32() >> (32 - n);
        skip(n);
        return v;
    }
    uint32_t u1() { return u(1); }
    // ue(v): at most 31 leading zeros are interpreted; longer prefixes overrun.
    uint32_t ue() {
        uint32_t bits = peek32();
        if (bits == 0) {
            skip(32);
            overrun_ = true;
            return 0;
        }
        int lz = __builtin_clz(bits);
        if (lz < 16) {
            // Whole code inside the 32 bits already read.
            uint32_t len = 2 * lz + 1;
            skip(len);
            return (bits >> (32 - len)) - 1;
        }
        skip(lz);
        uint32_t v = u(lz + 1);
        return v - 1;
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
        if (pos_ < len_) return true;
        if (pos_ >= len_ + 8) return false;
        uint32_t rem = 8 - (pos_ & 7);                 // bits left in the stop-bit byte
        uint32_t bits = data_[pos_ >> 3] & ((1u << rem) - 1);
        return bits != (1u << (rem - 1));
    }
    bool byte_aligned() const { return (pos_ & 7) == 0; }
    void align() { pos_ = (pos_ + 7) & ~7u; }

    uint32_t pos() const { return pos_; }
    void set_pos(uint32_t p) { pos_ = p; }
    uint32_t bit_length() const { return len_; }
    const uint8_t* data() const { return data_; }
    bool overrun() const { return overrun_; }

private:
    const uint8_t* data_ = nullptr;
    uint32_t pos_ = 0;
    uint32_t len_ = 0;
    bool overrun_ = false;
};

}  // namespace h264
