#include "export/h264_stream.h"

namespace clip {
namespace {

// Exp-Golomb reader over an RBSP; reads past the end give zeros and set `over`.
class Bits {
public:
    explicit Bits(std::vector<uint8_t> rbsp) : b_(std::move(rbsp)) {}
    uint32_t u(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; i++) v = (v << 1) | bit();
        return v;
    }
    uint32_t ue() {
        int zeros = 0;
        while (!bit()) {
            if (++zeros > 31 || over) return over = true, 0;
        }
        return ((1u << zeros) - 1) + u(zeros);
    }
    int32_t se() {
        const uint32_t k = ue();
        return k & 1 ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }
    bool over = false;

private:
    uint32_t bit() {
        if (pos_ >= b_.size() * 8) return over = true, 0;
        const uint32_t v = (b_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        pos_++;
        return v;
    }
    std::vector<uint8_t> b_;
    size_t pos_ = 0;
};

// H.264 7.4.1: emulation_prevention_three_byte removed.
std::vector<uint8_t> unescape(const uint8_t* p, size_t n) {
    std::vector<uint8_t> out;
    out.reserve(n);
    int zeros = 0;
    for (size_t i = 0; i < n; i++) {
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = p[i] == 0 ? zeros + 1 : 0;
        out.push_back(p[i]);
    }
    return out;
}

void skip_scaling_list(Bits& br, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size && !br.over; j++) {
        if (next != 0) next = (last + br.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

void put_u32(std::vector<uint8_t>* out, uint32_t v) {
    out->push_back(static_cast<uint8_t>(v >> 24));
    out->push_back(static_cast<uint8_t>(v >> 16));
    out->push_back(static_cast<uint8_t>(v >> 8));
    out->push_back(static_cast<uint8_t>(v));
}

}  // namespace

std::vector<NalUnit> split_annexb(const uint8_t* data, size_t size) {
    std::vector<NalUnit> units;
    size_t i = 0, start = SIZE_MAX;
    auto close_unit = [&](size_t end) {
        if (start == SIZE_MAX) return;
        while (end > start && data[end - 1] == 0) end--;  // trailing_zero_8bits
        if (end > start) units.push_back({data + start, end - start});
    };
    while (i + 3 <= size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            close_unit(i);
            i += 3;
            start = i;
        } else {
            i++;
        }
    }
    close_unit(size);
    return units;
}

bool parse_sps(const uint8_t* nal, size_t size, SpsFacts* out) {
    if (size < 4 || (nal[0] & 0x1F) != 7) return false;
    Bits br(unescape(nal + 1, size - 1));
    SpsFacts f;
    f.profile_idc = static_cast<uint8_t>(br.u(8));
    f.constraint_flags = static_cast<uint8_t>(br.u(8));
    f.level_idc = static_cast<uint8_t>(br.u(8));
    if (br.ue() > 31) return false;
    uint32_t chroma_format_idc = 1;
    switch (f.profile_idc) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
        case 138: case 139: case 134: case 135: {
            chroma_format_idc = br.ue();
            if (chroma_format_idc > 3) return false;
            if (chroma_format_idc == 3) f.separate_colour_plane = br.u(1);
            br.ue();
            br.ue();
            br.u(1);
            if (br.u(1))
                for (int i = 0; i < (chroma_format_idc != 3 ? 8 : 12); i++)
                    if (br.u(1)) skip_scaling_list(br, i < 6 ? 16 : 64);
            break;
        }
        default: break;
    }
    const uint32_t log2_max_frame_num_minus4 = br.ue();
    if (log2_max_frame_num_minus4 > 12) return false;
    f.log2_max_frame_num = log2_max_frame_num_minus4 + 4;
    const uint32_t poc_type = br.ue();
    if (poc_type == 0) {
        br.ue();
    } else if (poc_type == 1) {
        br.u(1);
        br.se();
        br.se();
        const uint32_t cycle = br.ue();
        if (cycle > 255) return false;
        for (uint32_t i = 0; i < cycle; i++) br.se();
    } else if (poc_type != 2) {
        return false;
    }
    br.ue();  // max_num_ref_frames
    f.gaps_in_frame_num_allowed = br.u(1);
    const uint32_t width_mbs = br.ue() + 1, height_units = br.ue() + 1;
    const uint32_t frame_mbs_only = br.u(1);
    if (!frame_mbs_only) br.u(1);
    br.u(1);
    uint32_t crop[4] = {0, 0, 0, 0};
    if (br.u(1))
        for (uint32_t& c : crop) c = br.ue();
    if (br.over || width_mbs > 1024 || height_units > 1024) return false;
    // H.264 7.4.2.1.1: crop units from the chroma sampling.
    const uint32_t sub_w = chroma_format_idc == 1 || chroma_format_idc == 2 ? 2 : 1;
    const uint32_t sub_h = chroma_format_idc == 1 ? 2 : 1;
    const uint32_t unit_x = chroma_format_idc == 0 ? 1 : sub_w;
    const uint32_t unit_y = (chroma_format_idc == 0 ? 1 : sub_h) * (2 - frame_mbs_only);
    const uint64_t w = width_mbs * 16ull, h = height_units * 16ull * (2 - frame_mbs_only);
    const uint64_t cut_x = uint64_t{unit_x} * (crop[0] + crop[1]), cut_y = uint64_t{unit_y} * (crop[2] + crop[3]);
    if (cut_x >= w || cut_y >= h) return false;
    f.width = static_cast<uint32_t>(w - cut_x);
    f.height = static_cast<uint32_t>(h - cut_y);
    *out = f;
    return true;
}

bool slice_frame_num(const uint8_t* nal, size_t size, const SpsFacts& sps, uint32_t* frame_num) {
    if (size < 2) return false;
    // The few bytes that hold the fields up to frame_num.
    Bits br(unescape(nal + 1, size - 1 < 16 ? size - 1 : 16));
    br.ue();  // first_mb_in_slice
    br.ue();  // slice_type
    br.ue();  // pic_parameter_set_id
    if (sps.separate_colour_plane) br.u(2);
    *frame_num = br.u(static_cast<int>(sps.log2_max_frame_num));
    return !br.over;
}

bool annexb_well_formed(const uint8_t* data, size_t size) {
    constexpr size_t kMaxZeroRun = 8;
    size_t i = 0;
    while (i + 2 < size) {
        // Two zeros are rare in coded data: step fast to the next zero byte.
        if (data[i + 1] != 0) {
            i += 2;
            continue;
        }
        if (data[i] != 0) {
            i++;
            continue;
        }
        // data[i] and data[i + 1] are 00 00.
        const uint8_t next = data[i + 2];
        if (next == 2) return false;
        if (next == 0) {
            size_t j = i + 2;
            while (j < size && data[j] == 0) j++;
            if (j < size && data[j] != 1) return false;  // zeros not ending in a start code
            // trailing_zero_8bits may be longer, but no encoder pads so: a long run is a
            // block of zeroed bytes (a lost sector) that cut the picture short.
            if (j - i > kMaxZeroRun) return false;
            i = j;
            continue;
        }
        i += 3;
    }
    return true;
}

std::vector<uint8_t> make_avcc(const NalUnit& sps, const NalUnit& pps) {
    std::vector<uint8_t> out = {1, sps.size > 1 ? sps.data[1] : uint8_t{66}, sps.size > 2 ? sps.data[2] : uint8_t{0},
                                sps.size > 3 ? sps.data[3] : uint8_t{30}, 0xFF /* 4-byte lengths */, 0xE1};
    out.push_back(static_cast<uint8_t>(sps.size >> 8));
    out.push_back(static_cast<uint8_t>(sps.size));
    out.insert(out.end(), sps.data, sps.data + sps.size);
    out.push_back(1);
    out.push_back(static_cast<uint8_t>(pps.size >> 8));
    out.push_back(static_cast<uint8_t>(pps.size));
    out.insert(out.end(), pps.data, pps.data + pps.size);
    return out;
}

void to_length_prefixed(const std::vector<NalUnit>& units, std::vector<uint8_t>* out) {
    out->clear();
    for (const NalUnit& u : units) {
        put_u32(out, static_cast<uint32_t>(u.size));
        out->insert(out->end(), u.data, u.data + u.size);
    }
}

}  // namespace clip
