// Test helpers: a bit writer for hand-built slice data and a small picture harness
// around the macroblock decoder.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "h264/bitreader.h"
#include "h264/kernels/kernels.h"
#include "h264/mb_decoder.h"
#include "h264/slice_data.h"

namespace h264test {

class BitWriter {
public:
    void bits(const std::string& s) {  // "0101 1" (spaces ignored)
        for (char c : s)
            if (c == '0' || c == '1') bit(c == '1');
    }
    void u(int n, uint32_t v) {
        for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
    }
    void ue(uint32_t v) {
        uint64_t x = uint64_t(v) + 1;
        int len = 64 - __builtin_clzll(x);
        for (int i = 0; i < len - 1; ++i) bit(false);
        for (int i = len - 1; i >= 0; --i) bit((x >> i) & 1);
    }
    void se(int32_t v) { ue(v > 0 ? uint32_t(2 * int64_t(v) - 1) : uint32_t(-2 * int64_t(v))); }
    void bit(bool b) {
        if (n_ % 8 == 0) buf_.push_back(0);
        if (b) buf_.back() |= uint8_t(0x80 >> (n_ % 8));
        ++n_;
    }
    size_t size_bits() const { return n_; }
    // Appends the rbsp trailing bits and spare zero bytes; returns the bit length up to
    // the stop-bit byte, as the NAL layer computes it.
    uint32_t finish() {
        bit(true);
        while (n_ % 8) bit(false);
        uint32_t len = uint32_t(buf_.size() - 1) * 8;
        buf_.resize(buf_.size() + 16, 0);
        return len;
    }
    // A reader over the raw bits written so far (no stop bit), with spare bytes.
    h264::BitReader raw_reader() {
        data_ = buf_;
        data_.resize(data_.size() + 16, 0);
        return h264::BitReader(data_.data(), uint32_t(n_));
    }
    const uint8_t* data() const { return buf_.data(); }

private:
    std::vector<uint8_t> buf_, data_;
    size_t n_ = 0;
};

// A picture of w x h macroblocks, one reference picture and a decoder around them.
struct Harness {
    int wmb, hmb;
    h264::DecoderKernels kernels;
    std::vector<uint8_t> mem;
    h264::MbDecoder* dec = nullptr;
    std::vector<uint8_t> y, u, v, ry, ru, rv;
    h264::RefPic refs[h264::kMaxRefList];
    h264::SliceParams sp;
    int mb_count = 0;

    Harness(int w, int h) : wmb(w), hmb(h) {
        h264::init_decoder_kernels_c(&kernels);
        mem.assign(h264::mb_decoder_size(w, h) + 16, 0);
        void* p = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(mem.data()) + 15) & ~uintptr_t(15));
        dec = h264::mb_decoder_init(p, w, h, &kernels);
        y.assign(size_t(w) * h * 256, 0);
        u.assign(size_t(w) * h * 64, 128);
        v.assign(size_t(w) * h * 64, 128);
        ry.assign(y.size(), 0);
        ru.assign(u.size(), 128);
        rv.assign(v.size(), 128);
        for (auto& r : refs) {
            r.y = ry.data(); r.u = ru.data(); r.v = rv.data();
            r.luma_stride = w * 16; r.chroma_stride = w * 8; r.ref_id = 0;
        }
        sp.y = y.data(); sp.u = u.data(); sp.v = v.data();
        sp.luma_stride = w * 16; sp.chroma_stride = w * 8;
        sp.pic_width_in_mbs = w; sp.pic_height_in_mbs = h; sp.pic_size_in_mbs = w * h;
        sp.ref_list = refs;
        sp.disable_deblocking_filter_idc = 1;
    }
    void start_picture() {
        mb_count = 0;
        h264::mb_decoder_start_picture(dec, sp);
    }
    int decode(BitWriter& bw) {
        uint32_t len = bw.finish();
        h264::BitReader br(bw.data(), len);
        return h264::decode_slice_data(dec, br, sp, &mb_count);
    }
    uint8_t& Y(int x, int yy) { return y[size_t(yy) * wmb * 16 + x]; }
    uint8_t& U(int x, int yy) { return u[size_t(yy) * wmb * 8 + x]; }
};

}  // namespace h264test
