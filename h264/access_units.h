// Splits an Annex B byte stream into access units by the rule for the first VCL NAL
// unit of a new primary coded picture (H.264 7.4.1.2.3, 7.4.1.2.4). Used by tools and
// tests that feed a decoder one access unit per call, as a recording frame would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace h264 {

struct AccessUnit {
    size_t offset = 0;  // first byte (a start code)
    size_t size = 0;
};

// Every byte of data belongs to exactly one unit; bytes before the first start code go
// with the first one.
std::vector<AccessUnit> split_access_units(const uint8_t* data, size_t size);

}  // namespace h264
