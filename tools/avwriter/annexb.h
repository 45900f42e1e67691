// H.264 Annex B helpers for the recording writer: NAL unit splitting, the few
// parameter-set and slice-header fields that decide where an access unit ends, and
// the cropped picture size of a sequence parameter set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace avw {

using Bytes = std::vector<uint8_t>;

struct NalUnit {
    size_t start = 0;       // offset of the first start-code byte (leading zero_bytes included)
    size_t header = 0;      // offset of the NAL header byte
    size_t end = 0;         // one past the last byte (trailing zero bytes excluded)
    uint8_t type = 0;       // nal_unit_type
    uint8_t ref_idc = 0;    // nal_ref_idc
    int start_code_len = 0; // 3 or 4 (4 also for longer zero runs)
};

// Splits at every 00 00 01; bytes before the first start code are not a NAL unit.
std::vector<NalUnit> split_nal_units(const uint8_t* data, size_t size);

// Removes emulation_prevention_three_byte (H.264 7.4.1); stops after max_out bytes.
Bytes nal_to_rbsp(const uint8_t* nal_payload, size_t size, size_t max_out = SIZE_MAX);

struct SpsInfo {
    uint32_t sps_id = 0;
    uint32_t profile_idc = 0;
    uint32_t chroma_format_idc = 1;
    bool separate_colour_plane = false;
    uint32_t log2_max_frame_num = 4;
    uint32_t pic_order_cnt_type = 0;
    uint32_t log2_max_pic_order_cnt_lsb = 4;
    bool delta_pic_order_always_zero = false;
    bool frame_mbs_only = true;
    uint32_t coded_width = 0, coded_height = 0;  // in samples, before cropping
    uint32_t width = 0, height = 0;              // after frame cropping
    uint32_t fps_num = 0, fps_den = 0;           // VUI timing (frames per second), 0 when absent
};

struct PpsInfo {
    uint32_t pps_id = 0;
    uint32_t sps_id = 0;
    bool bottom_field_pic_order_in_frame_present = false;
    bool redundant_pic_cnt_present = false;
};

// `nal` points at the NAL header byte; false on a malformed or truncated set.
bool parse_sps(const uint8_t* nal, size_t size, SpsInfo* out);
bool parse_pps(const uint8_t* nal, size_t size, PpsInfo* out);

// Frame rate from the VUI timing of the first readable SPS; false when it has none.
bool stream_frame_rate(const uint8_t* data, size_t size, uint32_t* fps_num, uint32_t* fps_den);

struct AccessUnit {
    size_t offset = 0, size = 0;   // bytes of the stream that belong to this unit
    bool has_sps = false;          // carries a sequence parameter set
    bool idr = false;              // its primary picture is an IDR picture
    int slices = 0;                // VCL NAL units (redundant ones included)
    uint32_t width = 0, height = 0;  // cropped size from the active SPS, 0 when unknown
};

// Splits a byte stream into access units by H.264 7.4.1.2.3 and 7.4.1.2.4: AUD, SPS,
// PPS, SEI and NAL types 14..18 after a picture, or the first VCL NAL unit of a new
// primary picture, begin a new unit. A unit without any VCL NAL unit (a lone parameter
// set at the end of the stream) is joined to the one before it.
std::vector<AccessUnit> split_access_units(const uint8_t* data, size_t size);
inline std::vector<AccessUnit> split_access_units(const Bytes& b) {
    return split_access_units(b.data(), b.size());
}

}  // namespace avw
