// Counters of one decoder instance for diagnostics (pelmar-tool decode --stats, tests).
// They never change what the decoder does.
#pragma once

#include <cstdint>

struct H264Decoder;

namespace h264 {

struct DecoderStats {
    uint32_t nal_units = 0;         // NAL units dispatched
    uint32_t refused[5] = {};       // by result group: 1 NAL, 2 parameter sets, 3 slice header, 4 slice data
    uint32_t pictures_started = 0;  // frames and fields set up
    int last_nal_type = -1;         // of the last NAL unit dispatched
    uint32_t last_nal_bits = 0;     // its bit length (header byte included, stop-bit byte not)
    uint32_t last_result = 0;       // its NalResult code
    uint32_t first_refusal = 0;     // the first and the last result of groups 1 to 4, 0 when none
    uint32_t last_refusal = 0;
};

const DecoderStats* decoder_stats(const H264Decoder* decoder);

}  // namespace h264
