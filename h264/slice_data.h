// The boundary between picture management (parameter sets, slice headers, DPB,
// reference lists) and macroblock decoding (slice data, prediction, transform,
// deblocking). Picture management fills a SliceParams for each slice and calls
// decode_slice_data(); the macroblock decoder owns its per-picture state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "h264/syntax.h"

namespace h264 {

struct DecoderKernels;  // h264/kernels/kernels.h

constexpr int kMaxRefList = 33;  // RefPicList0 slots; slots past the list length repeat slot 0

// One entry of RefPicList0, already addressed for the current picture structure:
// for field decoding y/u/v point at the first row of the referenced field inside its
// interleaved frame store (base, or base + one row for a bottom field) and the
// strides are doubled. A reference has the size of the current picture (frame or
// field), which the fetch clamps to.
struct RefPic {
    const uint8_t* y = nullptr;
    const uint8_t* u = nullptr;
    const uint8_t* v = nullptr;
    int luma_stride = 0, chroma_stride = 0;
    // Distinct per reference picture (frame, or field of one parity); equal ids mean
    // the same reference picture for the boundary-strength test (H.264 8.7.2.1).
    int ref_id = -1;
    int bottom_field = 0;  // parity of a referenced field: 0 top, 1 bottom
};

struct SliceParams {
    // Current picture: planes addressed like RefPic (field: first row of the field,
    // doubled strides). Sizes in macroblocks of the frame or field being decoded.
    uint8_t* y = nullptr;
    uint8_t* u = nullptr;
    uint8_t* v = nullptr;
    int luma_stride = 0, chroma_stride = 0;
    int pic_width_in_mbs = 0, pic_height_in_mbs = 0, pic_size_in_mbs = 0;
    int structure = kFrame;

    // Slice header and active parameter sets.
    int first_mb_in_slice = 0;
    int slice_class = kSliceI;
    int slice_qp = 26;                 // 26 + pic_init_qp_minus26 + slice_qp_delta, 0..51 not guaranteed
    int chroma_qp_index_offset = 0;    // -12..12
    bool constrained_intra_pred = false;
    int num_ref_idx_active = 1;        // num_ref_idx_l0_active_minus1 + 1, 1..32
    bool weighted_pred = false;        // explicit weights present in this slice
    int luma_log2_weight_denom = 0, chroma_log2_weight_denom = 0;
    PredWeight weights[32];
    int disable_deblocking_filter_idc = 0;  // 0, 1, 2
    int filter_offset_a = 0, filter_offset_b = 0;  // 2 * slice_*_offset_div2
    const RefPic* ref_list = nullptr;  // kMaxRefList entries (P slices)
    // Increases with each slice of the picture. The macroblock decoder tells slices and
    // pictures apart by its own counters (one per decode_slice_data call and per
    // mb_decoder_start_picture call), so this value is informative only.
    int slice_num = 0;
};

struct MbDecoder;

// Bytes of instance memory the macroblock decoder needs for pictures up to the given
// size; the decoder allocates it once at creation (16-byte aligned, zero-filled).
size_t mb_decoder_size(int max_width_mbs, int max_height_mbs);
MbDecoder* mb_decoder_init(void* mem, int max_width_mbs, int max_height_mbs,
                           const DecoderKernels* kernels);

// Called when a new picture (frame or field) is set up, before its first slice.
void mb_decoder_start_picture(MbDecoder* d, const SliceParams& first_slice);

// Decodes the slice data that starts at br's position. *mb_count is the picture's
// decoded-macroblock count, advanced for every finished macroblock. Returns 0, or an
// error code e (reported as 0x40000000 + e).
int decode_slice_data(MbDecoder* d, BitReader& br, const SliceParams& sp, int* mb_count);

}  // namespace h264
