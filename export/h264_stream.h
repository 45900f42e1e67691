// What the containers need to know of the recording's H.264 byte stream: its NAL units,
// the picture size and profile bytes of a sequence parameter set, and the decoder
// configuration record (avcC) that MP4, 3GP and Matroska carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "h264/syntax.h"

namespace clip {

struct NalUnit {
    const uint8_t* data = nullptr;  // first byte: the NAL unit header
    size_t size = 0;
    int type() const { return size ? data[0] & 0x1F : -1; }
};

// The NAL units of an Annex B stream, start codes and the trailing zero bytes between
// units removed (H.264 B.2). Bytes before the first start code are not a unit.
std::vector<NalUnit> split_annexb(const uint8_t* data, size_t size);

struct SpsFacts {
    uint8_t profile_idc = 0, constraint_flags = 0, level_idc = 0;
    uint32_t width = 0, height = 0;  // after the frame cropping
    uint32_t log2_max_frame_num = 4;
    bool separate_colour_plane = false;
    bool gaps_in_frame_num_allowed = false;
    h264::Sps syntax;  // the whole set, as the decoder's parser reads it
};

// Reads a sequence parameter set (NAL header included) with the decoder's own parser,
// without a decoder's limits. False when it is cut short or out of range.
bool parse_sps(const uint8_t* nal, size_t size, SpsFacts* out);

// The frame_num of a slice (NAL header included), read with the SPS in force by the
// decoder's slice-header parser; false when the slice header is cut short.
bool slice_frame_num(const uint8_t* nal, size_t size, const SpsFacts& sps, uint32_t* frame_num);

// False when the bytes cannot be an Annex B stream (H.264 B.1.2): inside a NAL unit
// 00 00 is never followed by 00, 01 or 02 except where a start code begins. A block of
// zeros or other foreign bytes inside a payload is found this way; so is a run of more
// than 8 zero bytes, which the syntax allows between units but no encoder writes.
bool annexb_well_formed(const uint8_t* data, size_t size);

// AVCDecoderConfigurationRecord (ISO/IEC 14496-15 5.2.4.1) with one SPS and one PPS and
// 4-byte NAL unit lengths.
std::vector<uint8_t> make_avcc(const NalUnit& sps, const NalUnit& pps);

// The NAL units again, each behind its length as a 4-byte big-endian number.
void to_length_prefixed(const std::vector<NalUnit>& units, std::vector<uint8_t>* out);

}  // namespace clip
