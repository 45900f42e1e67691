// Sequence and picture parameter sets (H.264 7.3.2.1, 7.3.2.2), with the limits of a
// decoder instance when they are given.
#include "h264/decoder_internal.h"

namespace h264 {
namespace {

// MaxDPB of H.264 Table A-1 in bytes, by level_idc; 0 for an unknown level.
int64_t max_dpb_bytes(int level_idc) {
    switch (level_idc) {
        case 10: return 152064;
        case 11: return 345600;
        case 12: case 13: case 20: return 912384;
        case 21: return 1824768;
        case 22: case 30: return 3110400;
        case 31: return 6912000;
        case 32: return 7864320;
        case 40: case 41: case 42: return 12582912;
        case 50: return 42393600;
        case 51: return 70778880;
        default: return 0;
    }
}

bool is_high_profile(int profile_idc) {
    switch (profile_idc) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118:
        case 128: case 138: case 139: case 134: case 135:
            return true;
        default:
            return false;
    }
}

// Skips one scaling_list() of size coefficients (H.264 7.3.2.1.1.1).
void skip_scaling_list(BitReader& br, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size && !br.overrun(); j++) {
        if (next != 0) {
            int32_t delta = br.se();
            next = static_cast<int>((last + delta + 256) % 256);
        }
        last = next == 0 ? last : next;
    }
}

// Skips hrd_parameters() (H.264 E.1.2); false when cpb_cnt_minus1 is out of range.
bool skip_hrd_parameters(BitReader& br) {
    uint32_t cpb_cnt_minus1 = br.ue();
    if (cpb_cnt_minus1 > 31) return false;
    br.u(8);  // bit_rate_scale, cpb_size_scale
    for (uint32_t i = 0; i <= cpb_cnt_minus1 && !br.overrun(); i++) {
        br.ue();  // bit_rate_value_minus1
        br.ue();  // cpb_size_value_minus1
        br.u1();  // cbr_flag
    }
    br.u(20);  // the four delay and offset lengths, 5 bits each
    return true;
}

// Sample aspect ratios of H.264 Table E-1, by aspect_ratio_idc 1..16.
constexpr uint16_t kSarTable[17][2] = {{0, 0},    {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                       {24, 11},  {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                       {64, 33},  {160, 99}, {4, 3},  {3, 2},   {2, 1}};
constexpr uint32_t kExtendedSar = 255;

// vui_parameters() (H.264 E.1.1) into s.vui and s.timing. The VUI only describes how to
// show the pictures, so a VUI that is truncated, runs into the rbsp_stop_one_bit or holds
// an out-of-range value leaves s.vui as if there were none; it never refuses the SPS. The
// timing is kept once read, as it comes before most of what can go wrong. br is a copy,
// so the caller's reader is untouched either way.
void parse_vui(BitReader br, Sps& s) {
    VuiFacts v;
    v.present = true;
    if (br.u1()) {  // aspect_ratio_info_present_flag
        uint32_t idc = br.u(8);
        if (idc == kExtendedSar) {
            v.sar_width = static_cast<int>(br.u(16));
            v.sar_height = static_cast<int>(br.u(16));
            if (v.sar_width == 0 || v.sar_height == 0) v.sar_width = v.sar_height = 0;
        } else if (idc < 17) {
            v.sar_width = kSarTable[idc][0];
            v.sar_height = kSarTable[idc][1];
        }  // reserved values: unspecified
    }
    if (br.u1()) v.overscan_appropriate = static_cast<int>(br.u1());
    if (br.u1()) {  // video_signal_type_present_flag
        v.video_format = static_cast<int>(br.u(3));
        v.video_full_range = br.u1();
        if (br.u1()) {  // colour_description_present_flag
            v.colour_primaries = static_cast<int>(br.u(8));
            v.transfer_characteristics = static_cast<int>(br.u(8));
            v.matrix_coefficients = static_cast<int>(br.u(8));
        }
    }
    bool chroma_loc_ok = true;
    if (br.u1()) {  // chroma_loc_info_present_flag
        uint32_t top = br.ue(), bottom = br.ue();
        chroma_loc_ok = top <= 5 && bottom <= 5;
    }
    if (br.u1()) {  // timing_info_present_flag
        VuiTiming t;
        t.num_units_in_tick = br.u(32);
        t.time_scale = br.u(32);
        if (!br.overrun()) {
            t.fixed_frame_rate = br.u1();
            s.timing = t;
        }
    }
    if (!chroma_loc_ok) return;
    bool nal_hrd = br.u1();
    if (nal_hrd && !skip_hrd_parameters(br)) return;
    bool vcl_hrd = br.u1();
    if (vcl_hrd && !skip_hrd_parameters(br)) return;
    if (nal_hrd || vcl_hrd) br.u1();  // low_delay_hrd_flag
    br.u1();                          // pic_struct_present_flag
    if (br.u1()) {                    // bitstream_restriction_flag
        br.u1();                      // motion_vectors_over_pic_boundaries_flag
        for (int i = 0; i < 6; i++) br.ue();
    }
    if (br.overrun()) return;
    // The bit length ends before the byte holding the stop bit; its lowest set bit is it.
    const uint32_t len = br.bit_length();
    const uint8_t last = br.data()[len >> 3];
    const uint32_t stop_bit = last ? len + 7 - static_cast<uint32_t>(__builtin_ctz(last)) : len;
    if (br.pos() > stop_bit) return;
    s.vui = v;
}

}  // namespace

int dpb_size_for(const Sps& sps, int buffer_count) {
    int64_t frame_bytes = int64_t(sps.width_mbs) * sps.frame_height_mbs * 384;
    int64_t max_dpb = max_dpb_bytes(sps.level_idc);
    int max_dpb_frames = 16;
    if (max_dpb > 0 && frame_bytes > 0) {
        int64_t f = max_dpb / frame_bytes;
        max_dpb_frames = f < 16 ? static_cast<int>(f) : 16;
    }
    int limit = max_dpb_frames < 2 * buffer_count ? max_dpb_frames : 2 * buffer_count;
    return sps.num_ref_frames > limit ? sps.num_ref_frames : limit;
}

uint32_t read_sps(BitReader& br, const DecoderLimits* limits, Sps& s) {
    const bool dec = limits != nullptr;
    s.profile_idc = static_cast<int>(br.u(8));
    s.constraint_flags = static_cast<int>(br.u(4));
    br.u(4);
    s.level_idc = static_cast<int>(br.u(8));
    uint32_t id = br.ue();
    if (br.overrun()) return kSpsTruncated;  // no id: no slot to empty
    if (id > 31) return kSpsIdRange;
    s.id = static_cast<int>(id);
    if (is_high_profile(s.profile_idc)) {
        // Only 4:2:0, 8-bit, flat scaling fits the decoder; anything else is refused
        // rather than decoded from misread fields.
        uint32_t chroma_format_idc = br.ue();
        if (chroma_format_idc == 3) s.separate_colour_plane = br.u1();
        uint32_t bit_depth_luma = br.ue();
        uint32_t bit_depth_chroma = br.ue();
        br.u1();  // qpprime_y_zero_transform_bypass_flag
        bool scaling = br.u1();
        if (scaling) {
            for (int i = 0; i < (chroma_format_idc == 3 ? 12 : 8); i++)
                if (br.u1()) skip_scaling_list(br, i < 6 ? 16 : 64);
        }
        if (dec && (chroma_format_idc != 1 || bit_depth_luma != 0 || bit_depth_chroma != 0 || scaling))
            return kSpsHighProfileTools;
        if (chroma_format_idc > 3) return kSpsHighProfileTools;
        s.chroma_format_idc = static_cast<int>(chroma_format_idc);
    }
    uint32_t log2_max_frame_num_minus4 = br.ue();
    if (log2_max_frame_num_minus4 > 12) return kSpsFrameNumRange;
    s.log2_max_frame_num = static_cast<int>(log2_max_frame_num_minus4) + 4;
    s.max_frame_num = 1u << s.log2_max_frame_num;
    uint32_t poc_type = br.ue();
    if (poc_type > 2) return kSpsPocType;
    s.poc_type = static_cast<int>(poc_type);
    if (s.poc_type == 0) {
        uint32_t v = br.ue();
        if (v > 12) return kSpsPocLsbRange;
        s.log2_max_poc_lsb = static_cast<int>(v) + 4;
    } else if (s.poc_type == 1) {
        s.delta_pic_order_always_zero = br.u1();
        s.offset_for_non_ref_pic = br.se();
        s.offset_for_top_to_bottom_field = br.se();
        uint32_t n = br.ue();
        if (n > 255) return kSpsPocCycle;
        s.num_ref_frames_in_poc_cycle = static_cast<int>(n);
        for (uint32_t i = 0; i < n; i++) {
            s.offset_for_ref_frame[i] = br.se();
            s.expected_delta_per_cycle += s.offset_for_ref_frame[i];
        }
    }
    uint32_t num_ref_frames = br.ue();
    if (dec && num_ref_frames > 16) return kSpsNumRefFrames;
    if (dec && num_ref_frames > static_cast<uint32_t>(limits->buffer_count)) return kSpsRefFramesOverBuffers;
    s.num_ref_frames = static_cast<int>(num_ref_frames > 16 ? 16 : num_ref_frames);
    s.gaps_allowed = br.u1();
    uint32_t width_minus1 = br.ue();
    uint32_t height_minus1 = br.ue();
    s.frame_mbs_only = br.u1();
    if (!s.frame_mbs_only) {
        s.mb_adaptive = br.u1();
        if (dec && s.mb_adaptive) return kSpsMbaff;
    }
    uint32_t field_factor = s.frame_mbs_only ? 1 : 2;
    if (dec) {
        // One macroblock wide or high is a valid picture; only the instance's size bounds it.
        if (width_minus1 + 1ull > static_cast<uint64_t>(limits->max_width_mbs) ||
            height_minus1 + 1ull > static_cast<uint64_t>(limits->max_height_mbs) / field_factor)
            return kSpsSize;
    } else if (width_minus1 >= 1024 || height_minus1 >= 1024) {
        return kSpsSize;  // far beyond every level: a misread field
    }
    s.width_mbs = static_cast<int>(width_minus1) + 1;
    s.height_map_units = static_cast<int>(height_minus1) + 1;
    s.frame_height_mbs = s.height_map_units * static_cast<int>(field_factor);
    s.width_px = s.width_mbs * 16;
    s.frame_height_px = s.frame_height_mbs * 16;
    s.direct_8x8_inference = br.u1();
    if (br.u1()) {
        // Offsets count in CropUnitX / CropUnitY (H.264 7.4.2.1.1).
        uint64_t cx = 1, cy = field_factor;
        if (!s.separate_colour_plane && s.chroma_format_idc != 0) {
            cx = s.chroma_format_idc == 3 ? 1 : 2;
            cy *= s.chroma_format_idc == 1 ? 2 : 1;
        }
        uint64_t l = br.ue() * cx, r = br.ue() * cx, t = br.ue() * cy, b = br.ue() * cy;
        if (l + r >= static_cast<uint64_t>(s.width_px) || t + b >= static_cast<uint64_t>(s.frame_height_px))
            return kSpsCropping;
        s.crop_left = static_cast<int>(l);
        s.crop_right = static_cast<int>(r);
        s.crop_top = static_cast<int>(t);
        s.crop_bottom = static_cast<int>(b);
    }
    // Without limits a set is usable once its size is read; a VUI cut short only loses
    // what the VUI would have said.
    if (!dec && br.overrun()) return kSpsTruncated;
    if (br.u1()) parse_vui(br, s);  // vui_parameters_present_flag
    if (dec && br.overrun()) return kSpsTruncated;
    s.is_new = true;
    return kNalSps;
}

namespace {

// slice_group_map_type and its fields (H.264 7.3.2.2) after num_slice_groups_minus1.
bool skip_slice_group_map(BitReader& br, uint32_t groups) {
    uint32_t map_type = br.ue();
    if (map_type == 0) {
        for (uint32_t i = 0; i < groups; i++) br.ue();  // run_length_minus1
    } else if (map_type == 2) {
        for (uint32_t i = 0; i + 1 < groups; i++) {
            br.ue();  // top_left
            br.ue();  // bottom_right
        }
    } else if (map_type >= 3 && map_type <= 5) {
        br.u1();  // slice_group_change_direction_flag
        br.ue();  // slice_group_change_rate_minus1
    } else if (map_type == 6) {
        uint32_t units = br.ue() + 1;
        if (units > (1u << 20)) return false;
        uint32_t bits = 0;
        while ((1u << bits) < groups) bits++;
        for (uint32_t i = 0; i < units && !br.overrun(); i++) br.u(bits);
    } else if (map_type > 6) {
        return false;
    }
    return true;
}

}  // namespace

uint32_t read_pps(BitReader& br, const Sps* sps, const DecoderLimits* limits, Pps& p) {
    const bool dec = limits != nullptr;
    uint32_t id = br.ue();
    if (br.overrun()) return kPpsTruncated;
    if (id > 255) return kPpsIdRange;
    p.id = static_cast<int>(id);
    uint32_t sps_id = br.ue();
    if (sps_id > 31 || (sps && sps[sps_id].id != static_cast<int>(sps_id))) return kPpsSpsMissing;
    p.sps_id = static_cast<int>(sps_id);
    if (br.u1() && dec) return kPpsCabac;
    p.bottom_field_pic_order_present = br.u1();
    uint32_t groups_minus1 = br.ue();
    if (dec && groups_minus1 != 0) return kPpsSliceGroups;
    if (groups_minus1 > 7 || (groups_minus1 > 0 && !skip_slice_group_map(br, groups_minus1 + 1)))
        return kPpsSliceGroups;
    uint32_t l0 = br.ue();
    if (dec && l0 > 31) return kPpsRefIdxL0Range;
    uint32_t l1 = br.ue();
    if (dec && l1 > 31) return kPpsRefIdxL1Range;
    p.num_ref_idx_l0_default_minus1 = static_cast<int>(l0 > 31 ? 31 : l0);
    p.num_ref_idx_l1_default_minus1 = static_cast<int>(l1 > 31 ? 31 : l1);
    p.weighted_pred = br.u1();
    p.weighted_bipred_idc = static_cast<int>(br.u(2));
    if (dec && p.weighted_bipred_idc != 0) return kPpsWeightedBipred;
    int32_t qp = br.se();
    if (dec && (qp < -26 || qp > 25)) return kPpsQpRange;
    int32_t qs = br.se();
    if (dec && (qs < -26 || qs > 25)) return kPpsQsRange;
    int32_t cqp = br.se();
    if (dec && (cqp < -12 || cqp > 12)) return kPpsChromaQpRange;
    p.pic_init_qp_minus26 = qp;
    p.pic_init_qs_minus26 = qs;
    p.chroma_qp_index_offset = cqp;
    p.deblocking_filter_control_present = br.u1();
    p.constrained_intra_pred = br.u1();
    p.redundant_pic_cnt_present = br.u1();
    if (br.overrun()) return kPpsTruncated;
    // The High-profile extension: the 8x8 transform and scaling matrices are outside
    // the decoder's tools, so such a PPS is refused instead of being misdecoded.
    if (dec && br.more_rbsp_data()) {
        bool transform_8x8 = br.u1();
        bool scaling = br.u1();
        if (transform_8x8 || scaling) return kPpsHighTools;
    }
    p.is_new = true;
    return kNalPps;
}

// A refused set also empties its slot: the stream meant to replace the set of that id,
// and decoding later slices against the earlier one would give pictures that match
// nothing. The id stays unusable until a valid set arrives.
uint32_t parse_sps(Decoder& d, BitReader& br) {
    const DecoderLimits limits{d.max_width_mbs, d.max_height_mbs, d.buffer_count};
    Sps s;
    uint32_t r = read_sps(br, &limits, s);
    if (s.id < 0) return r;
    if (r == kNalSps) {
        s.dpb_size = dpb_size_for(s, d.buffer_count);
        d.sps[s.id] = s;
    } else {
        d.sps[s.id].id = -1;
    }
    return r;
}

uint32_t parse_pps(Decoder& d, BitReader& br) {
    const DecoderLimits limits{d.max_width_mbs, d.max_height_mbs, d.buffer_count};
    Pps p;
    uint32_t r = read_pps(br, d.sps, &limits, p);
    if (p.id < 0) return r;
    if (r == kNalPps) {
        d.pps[p.id] = p;
    } else {
        d.pps[p.id].id = -1;
    }
    return r;
}

}  // namespace h264
