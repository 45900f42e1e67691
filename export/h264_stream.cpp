/*
 * Takes an Annex B byte stream apart and puts its NAL units into the form that MP4-style
 * containers store. Parsing is left to the h264 library; the code here narrows its results to the
 * facts an exporter needs. split_annexb yields views into the caller's buffer, and make_avcc and
 * to_length_prefixed copy from such views, so the buffer has to stay alive and unchanged until
 * they have run.
 */
#include "export/h264_stream.h"

#include "h264_stream/nal_units.h"

namespace clip {
namespace {

void put_u32(std::vector<uint8_t>* out, uint32_t v) {
    out->push_back(static_cast<uint8_t>(v >> 24));
    out->push_back(static_cast<uint8_t>(v >> 16));
    out->push_back(static_cast<uint8_t>(v >> 8));
    out->push_back(static_cast<uint8_t>(v));
}

}  // namespace

std::vector<NalUnit> split_annexb(const uint8_t* data, size_t size) {
    std::vector<NalUnit> units;
    for (const h264::NalUnit& u : h264::split_nal_units(data, size))
        if (u.end > u.header) units.push_back({data + u.header, u.end - u.header});
    return units;
}

// The facts are gathered in a local and copied at the end, so *out is untouched when the set is
// refused, which includes a picture that cropping leaves without width or height.
bool parse_sps(const uint8_t* nal, size_t size, SpsFacts* out) {
    h264::Sps s;
    if (!h264::parse_sps_nal(nal, size, &s)) return false;
    const int w = h264::cropped_width(s), h = h264::cropped_height(s);
    if (w <= 0 || h <= 0) return false;
    SpsFacts f;
    f.profile_idc = static_cast<uint8_t>(s.profile_idc);
    f.constraint_flags = static_cast<uint8_t>(s.constraint_flags);
    f.level_idc = static_cast<uint8_t>(s.level_idc);
    f.width = static_cast<uint32_t>(w);
    f.height = static_cast<uint32_t>(h);
    f.log2_max_frame_num = static_cast<uint32_t>(s.log2_max_frame_num);
    f.separate_colour_plane = s.separate_colour_plane;
    f.gaps_in_frame_num_allowed = s.gaps_allowed;
    f.syntax = s;
    *out = f;
    return true;
}

// The width of frame_num in bits comes from the SPS, so the wrong SPS gives a wrong number without
// an error. *frame_num may have been written even when the result is false; use it only after
// true.
bool slice_frame_num(const uint8_t* nal, size_t size, const SpsFacts& sps, uint32_t* frame_num) {
    if (size < 2) return false;
    // The few bytes that hold the fields up to frame_num.
    const h264::Rbsp rbsp(nal, size, 16);
    h264::BitReader br = rbsp.reader();
    h264::SliceHeader sh;
    if (h264::read_slice_start(br, nullptr, nullptr, nullptr, nal[0] >> 5, nal[0] & 0x1F, sh) != 0) return false;
    if (sps.separate_colour_plane) br.u(2);  // colour_plane_id
    *frame_num = br.u(sps.log2_max_frame_num);
    return !br.overrun();
}

bool annexb_well_formed(const uint8_t* data, size_t size) {
    constexpr size_t kMaxZeroRun = 8;
    size_t i = 0;
    while (i + 2 < size) {
        // Two zeros are rare in coded data: step fast to the next zero byte.
        if (data[i + 1] != 0) {
            // A nonzero second byte rules out a 00 00 pair starting at i or at i + 1, so both can
            // be passed over.
            i += 2;
            continue;
        }
        if (data[i] != 0) {
            // The second byte is zero and may itself begin a pair, so the step is one byte here.
            i++;
            continue;
        }
        // data[i] and data[i + 1] are 00 00.
        const uint8_t next = data[i + 2];
        if (next == 2) return false;
        if (next == 0) {
            // j ends on the first nonzero byte. For 00 00 00 01 it stops at i + 3, finds the 01
            // and goes on from there. Up to 8 zeros that reach the end of the data are accepted as
            // padding; a ninth fails.
            size_t j = i + 2;
            while (j < size && data[j] == 0) j++;
            if (j < size && data[j] != 1) return false;  // zeros not ending in a start code
            // trailing_zero_8bits may be longer, but no encoder pads so: a long run is a
            // block of zeroed bytes (a lost sector) that cut the picture short.
            if (j - i > kMaxZeroRun) return false;
            i = j;
            continue;
        }
        i += 3;
    }
    return true;
}

// Bytes 1 to 3 repeat the profile, constraint and level bytes that follow the SPS's NAL header.
// The low two bits of 0xFF hold the length size minus one, and the low five bits of 0xE1 the SPS
// count. Both set lengths are 16-bit fields, so neither set may exceed 65535 bytes.
std::vector<uint8_t> make_avcc(const NalUnit& sps, const NalUnit& pps) {
    std::vector<uint8_t> out = {1, sps.size > 1 ? sps.data[1] : uint8_t{66}, sps.size > 2 ? sps.data[2] : uint8_t{0},
                                sps.size > 3 ? sps.data[3] : uint8_t{30}, 0xFF /* 4-byte lengths */, 0xE1};
    out.push_back(static_cast<uint8_t>(sps.size >> 8));
    out.push_back(static_cast<uint8_t>(sps.size));
    out.insert(out.end(), sps.data, sps.data + sps.size);
    out.push_back(1);
    out.push_back(static_cast<uint8_t>(pps.size >> 8));
    out.push_back(static_cast<uint8_t>(pps.size));
    out.insert(out.end(), pps.data, pps.data + pps.size);
    return out;
}

// Replaces what *out held. A unit of 5 bytes becomes 00 00 00 05 and then those 5 bytes, so the
// length does not count itself.
void to_length_prefixed(const std::vector<NalUnit>& units, std::vector<uint8_t>* out) {
    out->clear();
    for (const NalUnit& u : units) {
        put_u32(out, static_cast<uint32_t>(u.size));
        out->insert(out->end(), u.data, u.data + u.size);
    }
}

}  // namespace clip
