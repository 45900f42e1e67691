// The H.264 syntax layer (H.264 7.3, Annex E): parameter sets and slice headers read
// with the one bit reader into the structures the decoder works from. The decoder
// parses with its instance limits; tools that only need fields (access-unit boundaries,
// picture size, frame rate) parse without limits, which refuses only broken syntax.
#pragma once

#include <cstddef>
#include <cstdint>

#include "h264/bitreader.h"

namespace h264 {

// Result codes of the parsers and of NAL dispatch (NalResult); group in the top nibble:
// 1 NAL, 2 parameter sets, 3 slice header, 4 slice data.
enum : uint32_t {
    kNalEndOfStream = 1,
    kNalNewPicture = 2,  // also every SEI NAL unit
    kNalSamePicture = 3,
    kNalSps = 7,
    kNalPps = 8,
    kNalIgnored = 9,
    kNalUnsupportedType = 0x10000001,
    kNalNotReady = 0x10000004,

    kSpsIdRange = 0x20000001,
    kSpsFrameNumRange = 0x20000002,
    kSpsNumRefFrames = 0x20000003,
    kSpsPocType = 0x20000004,
    kSpsPocCycle = 0x20000005,
    kSpsCropping = 0x20000006,
    kSpsPocLsbRange = 0x20000007,    // log2_max_pic_order_cnt_lsb_minus4 above 12
    kSpsHighProfileTools = 0x20000008,  // chroma format, bit depth or scaling matrices
    kSpsTruncated = 0x20000009,
    kSpsRefFramesOverBuffers = 0x2000000a,
    kSpsMbaff = 0x2000000b,
    kSpsSize = 0x2000000c,
    kPpsIdRange = 0x20000011,
    kPpsSpsMissing = 0x20000012,
    kPpsQpRange = 0x20000013,
    kPpsQsRange = 0x20000014,
    kPpsChromaQpRange = 0x20000015,
    kPpsRefIdxL0Range = 0x20000016,
    kPpsRefIdxL1Range = 0x20000017,
    kPpsHighTools = 0x20000018,  // transform_8x8_mode_flag or scaling matrices
    kPpsTruncated = 0x20000019,
    kPpsSliceGroups = 0x2000001a,
    kPpsCabac = 0x2000001b,
    kPpsWeightedBipred = 0x2000001c,

    kSliceTypeRange = 0x30000001,
    kSlicePpsMissing = 0x30000002,
    kSliceIdrFrameNum = 0x30000003,
    kSliceRefListEmpty = 0x30000005,
    kSlicePictureRefused = 0x30000006,
    kSliceRefIdxRange = 0x30000007,
    kSliceReorderSyntax = 0x30000008,
    kSliceWeightRange = 0x30000009,
    kSliceMmcoSyntax = 0x3000000a,
    kSliceDeblockRange = 0x3000000b,
    kSliceTruncated = 0x3000000c,
    kSliceBRefused = 0x3000001a,
    kSliceRedundant = 0x3000001b,

    kSliceDataBase = 0x40000000,
};

constexpr int kMaxSps = 32;
constexpr int kMaxPps = 256;

// Explicit weighted prediction (H.264 7.4.3.2 / 8.4.2.3.2), per reference index.
struct PredWeight {
    int16_t luma_weight = 1, luma_offset = 0;
    int16_t chroma_weight[2] = {1, 1}, chroma_offset[2] = {0, 0};
    uint8_t luma_flag = 0, chroma_flag = 0;
};

enum SliceClass : int { kSliceP = 0, kSliceB = 1, kSliceI = 2 };
enum PictureStructure : int { kFrame = 0, kTopField = 1, kBottomField = 2 };

// What the VUI (H.264 Annex E) says about showing the pictures; the defaults stand for
// "absent" and "unspecified".
struct VuiFacts {
    bool present = false;
    int sar_width = 0, sar_height = 0;  // 0:0 when unspecified
    int overscan_appropriate = -1;      // -1 when overscan_info_present_flag is 0
    int video_format = 5;               // 5: unspecified
    bool video_full_range = false;
    int colour_primaries = 2, transfer_characteristics = 2, matrix_coefficients = 2;  // 2: unspecified
};

// VUI timing (H.264 E.1.1), kept whenever it was read whole, even when a later part of the
// VUI is unusable; zeros when absent.
struct VuiTiming {
    uint32_t num_units_in_tick = 0, time_scale = 0;
    bool fixed_frame_rate = false;
};

struct Sps {
    int id = -1;  // valid when id equals the slot index
    bool is_new = false;
    int profile_idc = 0, constraint_flags = 0, level_idc = 0;
    int chroma_format_idc = 1;
    bool separate_colour_plane = false;
    int log2_max_frame_num = 4;
    uint32_t max_frame_num = 16;
    int poc_type = 0;
    int log2_max_poc_lsb = 4;
    bool delta_pic_order_always_zero = false;
    int32_t offset_for_non_ref_pic = 0, offset_for_top_to_bottom_field = 0;
    int num_ref_frames_in_poc_cycle = 0;
    int32_t offset_for_ref_frame[256] = {};
    int64_t expected_delta_per_cycle = 0;
    int num_ref_frames = 0;
    int dpb_size = 0;
    bool gaps_allowed = false;
    int width_mbs = 0, height_map_units = 0, frame_height_mbs = 0;
    bool frame_mbs_only = true, mb_adaptive = false, direct_8x8_inference = false;
    int crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;  // luma samples
    int width_px = 0, frame_height_px = 0;
    VuiFacts vui;  // as parsed, or the defaults when the VUI is absent or unusable
    VuiTiming timing;
};

struct Pps {
    int id = -1;
    bool is_new = false;
    int sps_id = 0;
    bool bottom_field_pic_order_present = false;
    int num_ref_idx_l0_default_minus1 = 0, num_ref_idx_l1_default_minus1 = 0;
    bool weighted_pred = false;
    int weighted_bipred_idc = 0;
    int pic_init_qp_minus26 = 0, pic_init_qs_minus26 = 0;
    int chroma_qp_index_offset = 0;
    bool deblocking_filter_control_present = false, constrained_intra_pred = false;
    bool redundant_pic_cnt_present = false;
};

struct ReorderCmd {
    uint32_t idc = 3;
    uint32_t value = 0;  // abs_diff_pic_num_minus1 or long_term_pic_num
};

struct MmcoCmd {
    uint32_t op = 0;
    uint32_t difference_of_pic_nums_minus1 = 0;
    uint32_t long_term_pic_num = 0;
    uint32_t long_term_frame_idx = 0;
    uint32_t max_long_term_frame_idx_plus1 = 0;
};

// dec_ref_pic_marking() of one slice.
struct Marking {
    bool no_output_of_prior_pics = false;
    bool long_term_reference = false;
    bool adaptive = false;
    int count = 0;
    MmcoCmd cmds[33];
};

struct SliceHeader {
    int nal_ref_idc = 0, nal_unit_type = 0;
    bool idr = false;
    uint32_t first_mb_in_slice = 0;
    uint32_t slice_type = 0;
    int slice_class = kSliceI;
    uint32_t pps_id = 0;
    uint32_t frame_num = 0;
    bool field_pic = false, bottom_field = false;
    int structure = kFrame;
    int width_mbs = 0, height_mbs = 0, size_mbs = 0;
    uint32_t idr_pic_id = 65536;
    uint32_t poc_lsb = 0;
    int32_t delta_poc_bottom = 0;
    int32_t delta_poc[2] = {0, 0};
    uint32_t redundant_pic_cnt = 0;
    int num_ref_idx_active = 1;
    int num_reorder = 0;
    ReorderCmd reorder[33];
    int luma_log2_denom = 0, chroma_log2_denom = 0;
    PredWeight weights[32];
    bool explicit_weights = false;
    Marking marking;
    int slice_qp_delta = 0;
    int disable_deblocking_filter_idc = 0;
    int alpha_offset_div2 = 0, beta_offset_div2 = 0;
    bool sps_changed_size = false;  // this header activated an SPS of another geometry
};

// What a decoder instance can take. Given to a parser, it also refuses what that decoder
// cannot decode (sizes, reference frames, tools outside CAVLC I/P 4:2:0), with the codes
// above; without it only syntax that cannot be read is refused.
struct DecoderLimits {
    int max_width_mbs = 0, max_height_mbs = 0;  // frame rows
    int buffer_count = 0;
};

// seq_parameter_set_rbsp(): kNalSps or a refusal. s.id is set as soon as the id is read.
uint32_t read_sps(BitReader& br, const DecoderLimits* limits, Sps& s);

// pic_parameter_set_rbsp(): kNalPps or a refusal. p.id is set as soon as the id is read.
// With sps (kMaxSps entries, valid where id equals the index) the SPS must be known.
uint32_t read_pps(BitReader& br, const Sps* sps, const DecoderLimits* limits, Pps& p);

// The slice header up to pic_parameter_set_id: first_mb_in_slice, slice_type and the
// parameter sets it refers to, looked up in sps (kMaxSps) and pps (kMaxPps). 0 or a
// refusal; with limits, B slices are refused. Without tables (sps or pps null, no limits)
// the sets are not looked up: the ids alone are read.
uint32_t read_slice_start(BitReader& br, const Sps* sps, const Pps* pps, const DecoderLimits* limits,
                          int nal_ref_idc, int nal_unit_type, SliceHeader& sh);

// The rest of the fields that tell pictures apart (H.264 7.4.1.2.4): frame_num to
// redundant_pic_cnt, with the sets read_slice_start found. 0 or a refusal; with limits, an
// IDR frame_num other than 0 and redundant slices are refused.
uint32_t read_slice_picture_fields(BitReader& br, const Sps& s, const Pps& p, const DecoderLimits* limits,
                                   SliceHeader& sh);

// Picture size after the frame cropping, in luma samples.
inline int cropped_width(const Sps& s) { return s.width_px - s.crop_left - s.crop_right; }
inline int cropped_height(const Sps& s) { return s.frame_height_px - s.crop_top - s.crop_bottom; }

// Copies a NAL unit's bytes without its emulation_prevention_three_bytes (H.264 7.4.1),
// at most max_out of them; returns how many were written.
size_t unescape_rbsp(const uint8_t* in, size_t size, uint8_t* out, size_t max_out);

}  // namespace h264
