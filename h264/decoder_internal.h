// Internal state of an H.264 decoder instance: parameter sets, slice header, frame
// stores, the DPB and the NAL assembler. Shared by the control-code files of h264/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "h264/decoder_stats.h"
#include "h264/h264_decoder.h"
#include "h264/kernels/kernels.h"
#include "h264/slice_data.h"
#include "h264/syntax.h"

namespace h264 {

constexpr int kMaxDpbEntries = 16;
constexpr int kMaxFrameStores = 36;
constexpr int kReleaseRingSize = 64;
constexpr int kNalSpare = 4096;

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
    // Bytes at the start of each chroma plane that hold grey (128) or decoded samples; the
    // rest is untouched zero pages. Raised to Decoder::chroma_level before anything reads
    // or writes the store, so every byte a picture can reach reads as if all chroma had
    // been set to 128 at creation.
    size_t chroma_ready = 0;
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
    // Bytes of one chroma plane that the largest picture started so far covers
    // ((width / 2) x (frame height / 2)); every frame store used so far is grey that far.
    size_t chroma_level = 0;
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

// param_sets.cpp: read_sps / read_pps with the instance's limits and tables.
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
