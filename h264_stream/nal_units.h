// Reading an H.264 Annex B byte stream outside the decoder, for tools and tests: NAL unit
// splitting, and the stream's parameter sets read by the decoder's own parser (without
// the limits of a decoder instance) for the fields that tools need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "h264/syntax.h"

namespace h264 {

struct NalUnit {
    size_t start = 0;       // offset of the first start-code byte (leading zero_byte included)
    size_t header = 0;      // offset of the NAL header byte
    size_t end = 0;         // one past the last byte (trailing zero bytes excluded)
    uint8_t type = 0;       // nal_unit_type
    uint8_t ref_idc = 0;    // nal_ref_idc
    int start_code_len = 0; // 3 or 4 (4 also for longer zero runs)
};

// Splits at every 00 00 01; bytes before the first start code are not a NAL unit.
std::vector<NalUnit> split_nal_units(const uint8_t* data, size_t size);

// The RBSP of one NAL unit without its header byte and emulation prevention bytes, at
// most max_bytes of it, followed by the zero bytes the bit reader may load. The reader's
// bit length ends before the last byte kept, which counts as the stop-bit byte.
class Rbsp {
public:
    Rbsp(const uint8_t* nal, size_t size, size_t max_bytes);
    BitReader reader() const;
    size_t size() const { return size_; }

private:
    std::vector<uint8_t> bytes_;
    size_t size_ = 0;
};

// The fields of a slice header that tell pictures apart (H.264 7.4.1.2.4), with the size
// of the picture its sets give.
struct SliceKey {
    bool parsed = false;     // false: its parameter sets are unknown or the header is cut short
    SliceHeader header;      // first_mb_in_slice .. redundant_pic_cnt
    int poc_type = 0;        // of its SPS
    int width = 0, height = 0;  // cropped picture size
};

// A stream's parameter sets by id, as read so far. A set that does not parse leaves its
// slot as it was.
class ParamSetTable {
public:
    ParamSetTable();
    // nal: the NAL header byte and what follows. false when the set does not parse.
    bool add_sps(const uint8_t* nal, size_t size, Sps* out = nullptr);
    bool add_pps(const uint8_t* nal, size_t size);
    SliceKey slice_key(const uint8_t* nal, size_t size) const;

private:
    std::unique_ptr<Sps[]> sps_;
    std::unique_ptr<Pps[]> pps_;
};

// One SPS NAL unit (header byte first) read on its own; false when it does not parse.
bool parse_sps_nal(const uint8_t* nal, size_t size, Sps* out);

// Frames per second from the VUI timing (H.264 E.2.1: two ticks per frame picture), as
// a reduced fraction; false without timing.
bool sps_frame_rate(const Sps& s, uint32_t* fps_num, uint32_t* fps_den);

// Frame rate of the first readable SPS of a byte stream; false when it has none.
bool stream_frame_rate(const uint8_t* data, size_t size, uint32_t* fps_num, uint32_t* fps_den);

}  // namespace h264
