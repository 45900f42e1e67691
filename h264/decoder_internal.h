// Internal state of an H.264 decoder instance: parameter sets, slice header, frame
// stores, the DPB and the NAL assembler. Shared by the control-code files of h264/.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "h264/bitreader.h"
#include "h264/decoder_stats.h"
#include "h264/h264_decoder.h"
#include "h264/kernels/kernels.h"
#include "h264/slice_data.h"

namespace h264 {

// NalResult codes; they never leave the decoder.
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
constexpr int kMaxDpbEntries = 16;
constexpr int kMaxFrameStores = 36;
constexpr int kReleaseRingSize = 64;
constexpr int kNalSpare = 4096;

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

struct Sps {
    int id = -1;  // valid when id equals the slot index
    bool is_new = false;
    int profile_idc = 0, constraint_flags = 0, level_idc = 0;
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

// Values of the last decoded slice, for new-picture detection (H.264 7.4.1.2.4).
struct SavedSlice {
    bool valid = false;
    uint32_t pps_id = 0, frame_num = 0;
    bool field_pic = false, bottom_field = false;
    int nal_ref_idc = 0, nal_unit_type = 0;
    uint32_t idr_pic_id = 0;
    uint32_t poc_lsb = 0;
    int32_t delta_poc_bottom = 0, delta_poc[2] = {0, 0};
};

enum StoreState : int { kStoreFree = 0, kStoreBusy = 1, kStoreHeld = 2 };

// One frame store: planes for the largest picture and the record of the picture it holds.
struct FrameStore {
    uint8_t* y = nullptr;
    uint8_t* u = nullptr;
    uint8_t* v = nullptr;
    int index = 0;
    int state = kStoreFree;
    bool in_dpb = false;      // held by a DPB entry or by the spare entry
    // Record delivered with the picture.
    int width = 0, height = 0;  // height: frame height
    int crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
    int field_tag = 0;
    int interlace = 0;        // (frame_mbs_only_flag == 0) + field_pic_flag
    bool field_coded = false; // holds field pictures
    bool idr = false;
    uint32_t ts_low = 0, ts_high = 0;
    int32_t poc = 0;
    int mb_decoded = 0, mb_target = 0;  // summed over the pictures stored in it
    bool after_lost_reference = false;  // decoded while a reference was missing: not exact
    UserDataRecord* user_data = nullptr;
    VuiFacts vui;  // of the SPS the picture was decoded with
};

// One DPB entry: a frame, a complementary field pair or a single field in one frame store.
struct DpbEntry {
    int store = -1;
    uint8_t present = 0;    // 1 top field, 2 bottom field, 3 both (a frame or a pair)
    uint8_t short_ref = 0;  // per field, same bits
    uint8_t long_ref = 0;
    bool is_ref = false;    // reference-ness of the coded picture (for pairing)
    bool frame_coded = false;
    bool output_needed = false;
    bool non_existing = false;
    uint32_t frame_num = 0;
    int32_t frame_num_wrap = 0;
    int long_term_frame_idx = 0;
    int32_t top_poc = 0, bottom_poc = 0, poc = 0;
};

// The picture being decoded (frame or field).
struct CurrentPicture {
    bool active = false;
    int store = -1;
    int structure = kFrame;
    bool is_ref = false, idr = false;
    uint32_t frame_num = 0;
    int32_t top_poc = 0, bottom_poc = 0, poc = 0;
    int32_t poc_msb = 0;       // POC type 0
    uint32_t poc_lsb = 0;
    int64_t frame_num_offset = 0;  // POC types 1 and 2
    int mb_count = 0, mb_target = 0;
    bool second_field = false;  // pairs with the last stored first field
    int slice_class = kSliceI;
    int slice_num = 0;
    Marking marking;            // of its last slice
    bool long_term = false;     // marked long-term by its marking
    int long_term_frame_idx = 0;
    bool mmco5 = false;
};

struct Decoder {
    // Attributes after the creation rules.
    int max_width_mbs = 45, max_height_mbs = 36;
    int buffer_count = 4;
    uint32_t flags = 0;
    int cpu_level = 0;
    size_t frame_bytes = 0;  // F

    // Blocks from the aligned allocator.
    uint8_t* nal_buf = nullptr;  // F + kNalSpare
    size_t nal_buf_size = 0;
    uint8_t* frame_block = nullptr;
    uint8_t* output_buf = nullptr;
    uint8_t* prev_luma = nullptr;  // flags bit 4 only
    DpbEntry* entries = nullptr;   // kMaxDpbEntries + 1 (the last is the spare)
    void* mb_mem = nullptr;
    MbDecoder* mb = nullptr;
    DecoderKernels kernels;

    // NalAssembler.
    size_t write_offset = 0;
    int start_codes = 0;
    uint32_t bit_length = 0;

    // Dispatch.
    int state = 0;  // 0 nothing, 1 SPS, 2 SPS and PPS, 3 decoding
    bool decoding_began = false;  // a slice has been decoded since creation
    // A reference picture was refused or frame_num jumped where gaps are not allowed: the
    // pictures that follow may be predicted from what is missing, until the next IDR.
    bool reference_lost = false;
    Sps sps[kMaxSps];
    Pps pps[kMaxPps];
    Sps active_sps;
    Pps active_pps;
    int active_sps_id = -1, active_pps_id = -1;
    int recon_width = 0;
    SliceHeader sh;
    SavedSlice saved;

    // Pictures.
    int num_stores = 0;
    FrameStore stores[kMaxFrameStores];
    CurrentPicture cur;
    int dpb_size = 0;
    int dpb_used = 0;           // entries[0 .. dpb_used) in insertion order
    bool spare_used = false;    // entries[kMaxDpbEntries]: a non-reference first field
    int max_long_term_frame_idx = -1;  // -1: no long-term frame indices
    int32_t last_output_poc = INT32_MIN + 1;
    int last_stored = -1;       // frame store of a lone first field stored last, else -1
    uint32_t prev_ref_frame_num = 0;
    // POC predictors.
    int32_t prev_poc_msb = 0;
    uint32_t prev_poc_lsb = 0;
    int64_t prev_frame_num_offset = 0;
    uint32_t prev_frame_num = 0;
    bool prev_had_mmco5 = false;

    // Release ring.
    int ring[kReleaseRingSize];
    int ring_read = 0, ring_write = 0;

    // Per call.
    uint32_t ts_low = 0, ts_high = 0;
    int deliver_store = -1;     // picture to deliver at the end of this call
    int pinned_store = -1;      // an unpaired field to be delivered; not reallocated

    // SEI.
    bool field_tag_on = false;
    bool user_data_valid = false;
    UserDataRecord user_data;

    // Reference list of the current slice.
    RefPic ref_list[kMaxRefList];
    SliceParams sp;

    DecoderStats stats;
};

// Aligned, zero-filled allocation; the byte before the returned address holds the offset.
void* aligned_zalloc(size_t size);
void aligned_free(void* p);

// nal.cpp
uint32_t dispatch_nal(Decoder& d, const uint8_t* nal, uint32_t bit_length);
void end_nal_unit(Decoder& d, int trailing);

// param_sets.cpp
uint32_t parse_sps(Decoder& d, BitReader& br);
uint32_t parse_pps(Decoder& d, BitReader& br);
int dpb_size_for(const Sps& sps, int buffer_count);

// slice_header.cpp
uint32_t parse_slice_header(Decoder& d, BitReader& br, int nal_ref_idc, int nal_unit_type);
bool starts_new_picture(const Decoder& d);
void save_slice(Decoder& d);

// poc.cpp: picture order counts of the current picture (H.264 8.2.1).
void compute_poc(Decoder& d, CurrentPicture& c, const SliceHeader& sh);
int64_t frame_num_offset_for(const Decoder& d, uint32_t frame_num, bool idr);

// dpb.cpp
int start_picture(Decoder& d);  // 0 or -1 (refused)
void finish_picture(Decoder& d);
int release_oldest(Decoder& d);
void reset_pictures(Decoder& d);

// ref_lists.cpp
uint32_t build_ref_list(Decoder& d);

// output.cpp
void fill_output(Decoder& d, int store, H264OutputPicture* out);

}  // namespace h264

// The opaque instance of the public interface.
struct H264Decoder {
    h264::Decoder d;
};
