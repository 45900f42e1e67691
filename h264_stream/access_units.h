// Splits an H.264 Annex B byte stream into access units, for tools and tests that handle
// a stream one picture at a time, as the frames of a recording carry it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace h264 {

struct AccessUnit {
    size_t offset = 0, size = 0;     // bytes of the stream that belong to this unit
    bool has_sps = false;            // carries a sequence parameter set
    bool idr = false;                // its primary picture is an IDR picture
    int slices = 0;                  // VCL NAL units (redundant ones included)
    uint32_t width = 0, height = 0;  // cropped size from the active SPS, 0 when unknown
};

// Splits by H.264 7.4.1.2.3 and 7.4.1.2.4: AUD, SPS, PPS, SEI and NAL types 14..18 after
// a picture, or the first VCL NAL unit of a new primary picture, begin a new unit. Units
// run from the first start code to the end; a unit without any VCL NAL unit (a lone
// parameter set at the end of the stream) is joined to the one before it.
std::vector<AccessUnit> split_access_units(const uint8_t* data, size_t size);
inline std::vector<AccessUnit> split_access_units(const std::vector<uint8_t>& b) {
    return split_access_units(b.data(), b.size());
}

// The access units as chunks for a decoder, one per call: every byte of data belongs to
// exactly one, bytes before the first start code go with the first, and a stream without
// a NAL unit is one chunk.
std::vector<AccessUnit> decoder_chunks(const uint8_t* data, size_t size);

}  // namespace h264
