// Helpers of the writer tests: a bit writer for hand-made NAL units and a small
// independent reader of recordings (it shares no code with the writer).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/avwriter/av_writer.h"

namespace avwtest {

using avw::Bytes;

class BitWriter {
public:
    void u(int n, uint32_t v) {
        for (int i = n - 1; i >= 0; i--) bit((v >> i) & 1);
    }
    void bit(uint32_t b) {
        if (bits_ % 8 == 0) out_.push_back(0);
        if (b) out_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
        bits_++;
    }
    void ue(uint32_t v) {
        uint64_t x = static_cast<uint64_t>(v) + 1;
        int len = 0;
        while ((x >> len) > 1) len++;
        u(len, 0);
        for (int i = len; i >= 0; i--) bit((x >> i) & 1);
    }
    void se(int32_t v) { ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * v)); }
    // rbsp_trailing_bits, then emulation prevention, behind a start code and NAL header.
    Bytes nal(uint8_t header, bool long_start = true) {
        bit(1);
        while (bits_ % 8) bit(0);
        Bytes out = long_start ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
        out.push_back(header);
        int zeros = 0;
        for (uint8_t b : out_) {
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    Bytes out_;
    size_t bits_ = 0;
};

// Baseline SPS: 4-bit frame_num, POC type 0 (4-bit lsb) or 2.
// With tick and scale, a VUI with timing_info only.
inline Bytes sps(uint32_t id, uint32_t w_mbs, uint32_t h_mbs, uint32_t poc_type = 0,
          uint32_t crop_right = 0, uint32_t crop_bottom = 0, uint32_t tick = 0, uint32_t scale = 0) {
    BitWriter b;
    b.u(8, 66);
    b.u(8, 0);
    b.u(8, 30);
    b.ue(id);
    b.ue(0);  // log2_max_frame_num_minus4
    b.ue(poc_type);
    if (poc_type == 0) b.ue(0);
    b.ue(1);
    b.bit(0);
    b.ue(w_mbs - 1);
    b.ue(h_mbs - 1);
    b.bit(1);  // frame_mbs_only_flag
    b.bit(1);
    b.bit(crop_right || crop_bottom);
    if (crop_right || crop_bottom) {
        b.ue(0);
        b.ue(crop_right);
        b.ue(0);
        b.ue(crop_bottom);
    }
    b.bit(tick != 0);  // vui_parameters_present_flag
    if (tick) {
        b.u(4, 0);  // no aspect ratio, overscan, signal type or chroma location
        b.bit(1);
        b.u(32, tick);
        b.u(32, scale);
        b.bit(1);   // fixed_frame_rate_flag
        b.u(5, 0);  // no HRD, pic_struct or bitstream restriction
    }
    return b.nal(0x67);
}

inline Bytes pps(uint32_t id, uint32_t sps_id, bool redundant_cnt = false) {
    BitWriter b;
    b.ue(id);
    b.ue(sps_id);
    b.bit(0);
    b.bit(0);
    b.ue(0);
    b.ue(0);
    b.ue(0);
    b.bit(0);
    b.u(2, 0);
    b.se(0);
    b.se(0);
    b.se(0);
    b.bit(1);
    b.bit(0);
    b.bit(redundant_cnt);
    return b.nal(0x68);
}

struct Slice {
    bool idr = false;
    uint8_t ref_idc = 3;
    uint32_t first_mb = 0, frame_num = 0, idr_id = 0, poc_lsb = 0, pps_id = 0, redundant = 0;
    bool redundant_present = false;
    bool long_start = true;
};

inline Bytes slice(const Slice& s, uint32_t poc_type = 0) {
    BitWriter b;
    b.ue(s.first_mb);
    b.ue(s.idr ? 7 : 5);
    b.ue(s.pps_id);
    b.u(4, s.frame_num);
    if (s.idr) b.ue(s.idr_id);
    if (poc_type == 0) b.u(4, s.poc_lsb);
    if (s.redundant_present) b.ue(s.redundant);
    b.u(16, 0xA5C3);  // stands for the rest of the slice
    uint8_t type = s.idr ? 5 : 1;
    return b.nal(static_cast<uint8_t>(s.ref_idc << 5 | type), s.long_start);
}

inline uint64_t le(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

struct Frame {
    size_t offset = 0;
    uint8_t kind = 0;
    uint16_t count = 0;     // or the audio word
    uint32_t video_len = 0; // or the picture-size word
    uint64_t video_ts = 0, audio_ts = 0;
    std::vector<uint16_t> table;
    std::vector<Bytes> subframes;
    Bytes video;
    bool complete = true;   // the file did not end inside it
};

struct Parsed {
    std::vector<Frame> frames;
    std::vector<std::pair<size_t, size_t>> gaps;  // [begin, end) of bytes between frames
};

inline bool sync_at(const Bytes& b, size_t i) {
    return i + 4 <= b.size() && b[i] == 0xFF && b[i + 1] == 0xFF && b[i + 2] == 0xFF && b[i + 3] == 0x88;
}

// Reads frames back to back as declared (all table entries, whole lengths); bytes that
// do not begin with the sync are a gap up to the next sync.
inline Parsed parse(const Bytes& b) {
    Parsed p;
    size_t pos = 0;
    while (pos < b.size()) {
        size_t q = pos;
        while (q < b.size() && !sync_at(b, q)) q++;
        if (q > pos) p.gaps.push_back({pos, q});
        if (q + 28 > b.size()) break;
        Frame f;
        const uint8_t* h = &b[q];
        f.offset = q;
        f.kind = h[5];
        f.count = static_cast<uint16_t>(le(h + 6, 2));
        f.video_len = static_cast<uint32_t>(le(h + 8, 4));
        f.video_ts = le(h + 12, 8);
        f.audio_ts = le(h + 20, 8);
        pos = q + 28;
        if (f.kind == 0) {
            for (size_t i = 0; i < f.count && pos + 2 <= b.size(); i++, pos += 2)
                f.table.push_back(static_cast<uint16_t>(le(&b[pos], 2)));
            for (uint16_t len : f.table) {
                size_t n = std::min<size_t>(len, b.size() - pos);
                f.subframes.emplace_back(b.begin() + static_cast<ptrdiff_t>(pos),
                                         b.begin() + static_cast<ptrdiff_t>(pos + n));
                pos += n;
            }
            size_t n = std::min<size_t>(f.video_len, b.size() - pos);
            f.video.assign(b.begin() + static_cast<ptrdiff_t>(pos), b.begin() + static_cast<ptrdiff_t>(pos + n));
            pos += n;
            f.complete = f.table.size() == f.count && n == f.video_len;
        }
        p.frames.push_back(std::move(f));
    }
    return p;
}

inline std::vector<const Frame*> data_frames(const Parsed& p) {
    std::vector<const Frame*> v;
    for (const Frame& f : p.frames)
        if (f.kind == 0) v.push_back(&f);
    return v;
}

inline std::vector<int16_t> tone(size_t samples, double hz, double amp = 8000) {
    std::vector<int16_t> s(samples);
    for (size_t i = 0; i < samples; i++)
        s[i] = static_cast<int16_t>(amp * std::sin(2 * M_PI * hz * static_cast<double>(i) / 8000.0));
    return s;
}

inline std::string data_dir() { return std::string(PELMAR_SOURCE_DIR) + "/tests/data/av/"; }

inline Bytes load(const std::string& path) {
    Bytes b;
    avw::read_file(path, &b);
    return b;
}

}  // namespace avwtest
