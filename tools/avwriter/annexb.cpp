/*
 * Cuts an H.264 byte stream into NAL units and groups those into access units, one per primary
 * picture. Grouping walks the units in stream order, stores each parameter set that parses under
 * its id, and uses the stored sets to read the slice headers that follow. Each primary slice is
 * reduced to a key and compared with the previous one to find where a picture ends. Parameter sets
 * and slice headers are first stripped of emulation bytes, then read bit by bit with a reader
 * whose overrun flag is checked after a run of reads rather than after each one.
 */
#include "tools/avwriter/annexb.h"

#include <array>
#include <utility>
#include <optional>

namespace avw {
namespace {

// MSB-first reader over an RBSP; reading past the end gives zeros and sets a sticky flag.
class BitReader {
public:
    // Keeps a reference, so the byte vector must outlive the reader.
    explicit BitReader(const Bytes& b) : b_(b) {}
    uint32_t u(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; i++) v = (v << 1) | bit();
        return v;
    }
    uint32_t bit() {
        // pos_ stays put at the end, so further reads keep returning zeros and callers may go on
        // parsing and test overrun() later.
        if (pos_ >= b_.size() * 8) {
            overrun_ = true;
            return 0;
        }
        uint32_t v = (b_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1;
        pos_++;
        return v;
    }
    // ue(v), H.264 9.1; more than 31 leading zeros is malformed.
    uint32_t ue() {
        // Counts the zeros before the first 1 bit, then reads as many bits again. For 00101, zeros
        // is 2, the suffix 01 is 1, and the result is 3 + 1 = 4.
        int zeros = 0;
        while (bit() == 0) {
            if (overrun_ || ++zeros > 31) {
                overrun_ = true;
                return 0;
            }
        }
        if (zeros == 0) return 0;
        // With at most 31 zeros the largest result is 2^32 - 2, so callers can add 1 to it without
        // wrapping to 0.
        return static_cast<uint32_t>((1ull << zeros) - 1 + u(zeros));
    }
    int32_t se() {
        uint32_t k = ue();
        // Odd codes are positive and even ones negative or zero: 1, 2, 3, 4 give 1, -1, 2, -2.
        return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }
    bool overrun() const { return overrun_; }

private:
    const Bytes& b_;
    size_t pos_ = 0;
    bool overrun_ = false;
};

void skip_scaling_list(BitReader& br, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size; j++) {
        // Once next becomes 0 no more deltas are in the stream, and the loop runs out without
        // reading. A first delta of -8 does this at once: (8 - 8 + 256) % 256 = 0.
        if (next != 0) next = (last + br.se() + 256) % 256;
        last = next == 0 ? last : next;
        if (br.overrun()) return;
    }
}

bool is_vcl(uint8_t type) { return type >= 1 && type <= 5; }

// Fields of a slice header that 7.4.1.2.4 compares between consecutive pictures.
struct SliceKey {
    uint32_t first_mb = 0;
    uint32_t pps_id = 0;
    uint32_t frame_num = 0;
    bool field_pic = false, bottom_field = false;
    uint8_t ref_idc = 0;
    bool idr = false;
    uint32_t idr_pic_id = 0;
    uint32_t poc_lsb = 0;
    int32_t delta_poc_bottom = 0, delta_poc0 = 0, delta_poc1 = 0;
    uint32_t poc_type = 0;
    bool redundant = false;
    bool parsed = false;  // false: its parameter sets were unknown
};

SliceKey parse_slice_key(const uint8_t* nal, size_t size,
                         const std::array<std::optional<SpsInfo>, 32>& sps,
                         const std::array<std::optional<PpsInfo>, 256>& pps) {
    SliceKey k;
    k.ref_idc = (nal[0] >> 5) & 3;
    uint8_t type = nal[0] & 0x1F;
    k.idr = type == 5;
    // 64 bytes are enough for the fields read below: seven Exp-Golomb codes of at most 63 bits and
    // up to 20 fixed bits make 461 bits, under the 512 available. The slice data behind them need
    // not be copied.
    Bytes rbsp = nal_to_rbsp(nal + 1, size - 1, 64);
    BitReader br(rbsp);
    k.first_mb = br.ue();
    br.ue();  // slice_type
    k.pps_id = br.ue();
    // Without both parameter sets the widths and presence of the next fields are unknown, so
    // parsing stops with parsed still false. ref_idc, idr and first_mb are already filled in, and
    // new_picture falls back on first_mb.
    if (br.overrun() || k.pps_id > 255 || !pps[k.pps_id] || pps[k.pps_id]->sps_id > 31 ||
        !sps[pps[k.pps_id]->sps_id])
        return k;
    const PpsInfo& p = *pps[k.pps_id];
    const SpsInfo& s = *sps[p.sps_id];
    // colour_plane_id is not compared, but its two bits must be consumed or frame_num is read from
    // the wrong place.
    if (s.separate_colour_plane) br.u(2);
    k.frame_num = br.u(static_cast<int>(s.log2_max_frame_num));
    if (!s.frame_mbs_only) {
        k.field_pic = br.bit();
        if (k.field_pic) k.bottom_field = br.bit();
    }
    if (k.idr) k.idr_pic_id = br.ue();
    k.poc_type = s.pic_order_cnt_type;
    if (s.pic_order_cnt_type == 0) {
        k.poc_lsb = br.u(static_cast<int>(s.log2_max_pic_order_cnt_lsb));
        if (p.bottom_field_pic_order_in_frame_present && !k.field_pic) k.delta_poc_bottom = br.se();
    } else if (s.pic_order_cnt_type == 1 && !s.delta_pic_order_always_zero) {
        k.delta_poc0 = br.se();
        if (p.bottom_field_pic_order_in_frame_present && !k.field_pic) k.delta_poc1 = br.se();
    }
    if (p.redundant_pic_cnt_present) k.redundant = br.ue() > 0;
    k.parsed = !br.overrun();
    return k;
}

// H.264 7.4.1.2.4: does slice b begin a new primary picture after slice a?
bool new_picture(const SliceKey& a, const SliceKey& b, bool mb0_seen) {
    if (b.redundant) return false;
    // With either key incomplete, the start at macroblock 0 is the one sign of a new picture left
    // to use.
    if (!a.parsed || !b.parsed) return b.first_mb == 0;
    if (a.frame_num != b.frame_num || a.pps_id != b.pps_id || a.field_pic != b.field_pic) return true;
    if (a.field_pic && b.field_pic && a.bottom_field != b.bottom_field) return true;
    // A changed nal_ref_idc matters when one side is 0: 3 against 2 can be the same picture, 2
    // against 0 cannot.
    if (a.ref_idc != b.ref_idc && (a.ref_idc == 0 || b.ref_idc == 0)) return true;
    if (a.idr != b.idr) return true;
    if (a.idr && b.idr && a.idr_pic_id != b.idr_pic_id) return true;
    if (b.poc_type == 0 && (a.poc_lsb != b.poc_lsb || a.delta_poc_bottom != b.delta_poc_bottom))
        return true;
    if (b.poc_type == 1 && (a.delta_poc0 != b.delta_poc0 || a.delta_poc1 != b.delta_poc1))
        return true;
    // Two slices of one picture never both start at macroblock 0: damaged or
    // hand-made streams that repeat every other field still split here.
    return b.first_mb == 0 && mb0_seen;
}

}  // namespace

std::vector<NalUnit> split_nal_units(const uint8_t* data, size_t size) {
    std::vector<NalUnit> out;
    size_t i = 0;
    // Returns the offset of the next 00 00 01, or size when there is none.
    auto find_start = [&](size_t from) -> size_t {
        for (size_t j = from; j + 2 < size; j++) {
            // A byte above 1 cannot be part of a start code, so none of the three positions
            // covering it can match; with the loop's own increment the search moves on by three.
            if (data[j + 2] > 1) {
                j += 2;
                continue;
            }
            if (data[j] == 0 && data[j + 1] == 0 && data[j + 2] == 1) return j;
        }
        return size;
    };
    i = find_start(0);
    while (i < size) {
        NalUnit n;
        // One zero byte in front makes a four-byte start code; any further zeros are
        // trailing_zero_8bits of the unit before.
        bool long_code = i > 0 && data[i - 1] == 0;
        n.start = long_code ? i - 1 : i;
        n.start_code_len = long_code ? 4 : 3;
        n.header = i + 3;
        // Searching from the header byte finds the next start code, which bounds this unit. In 00
        // 00 00 01 09 F0 00 00 00 01 67 the codes are found at 1 and 7. The first unit gets start
        // 0, header 4 and end 6 once the zeros are trimmed; the second starts at 6.
        size_t next = find_start(n.header);
        size_t end = next;
        while (end > n.header && data[end - 1] == 0) end--;
        n.end = end;
        // A start code in the last three bytes has no header byte behind it and gives no unit.
        if (n.header < size) {
            n.type = data[n.header] & 0x1F;
            n.ref_idc = (data[n.header] >> 5) & 3;
            out.push_back(n);
        }
        i = next;
    }
    return out;
}

Bytes nal_to_rbsp(const uint8_t* p, size_t size, size_t max_out) {
    Bytes out;
    out.reserve(size < max_out ? size : max_out);
    int zeros = 0;
    for (size_t i = 0; i < size && out.size() < max_out; i++) {
        if (zeros >= 2 && p[i] == 3) {
            // The count restarts after a dropped 03, so in 00 00 03 00 00 03 both are removed,
            // while the 03 in 00 03 stays.
            zeros = 0;
            continue;
        }
        zeros = p[i] == 0 ? zeros + 1 : 0;
        out.push_back(p[i]);
    }
    return out;
}

bool parse_sps(const uint8_t* nal, size_t size, SpsInfo* out) {
    // The header, profile, constraint and level bytes must be there. out is written just before
    // the successful return, so a failed parse leaves the caller's value alone.
    if (size < 4 || (nal[0] & 0x1F) != 7) return false;
    Bytes rbsp = nal_to_rbsp(nal + 1, size - 1, 4096);
    BitReader br(rbsp);
    SpsInfo s;
    s.profile_idc = br.u(8);
    br.u(8);  // constraint flags and reserved bits
    br.u(8);  // level_idc
    s.sps_id = br.ue();
    if (s.sps_id > 31) return false;
    // These profiles carry chroma format, bit depths and scaling lists here. For the others
    // nothing is read and chroma_format_idc keeps its default of 1, which is 4:2:0.
    switch (s.profile_idc) {
        case 100: case 110: case 122: case 244: case 44: case 83:
        case 86: case 118: case 128: case 138: case 139: case 134: case 135: {
            s.chroma_format_idc = br.ue();
            if (s.chroma_format_idc > 3) return false;
            if (s.chroma_format_idc == 3) s.separate_colour_plane = br.bit();
            br.ue();  // bit_depth_luma_minus8
            br.ue();  // bit_depth_chroma_minus8
            br.bit(); // qpprime_y_zero_transform_bypass_flag
            if (br.bit()) {
                // The first six lists have 16 entries and the rest 64; 4:4:4 has four more of the
                // large ones.
                int lists = s.chroma_format_idc != 3 ? 8 : 12;
                for (int i = 0; i < lists; i++)
                    if (br.bit()) skip_scaling_list(br, i < 6 ? 16 : 64);
            }
            break;
        }
        default:
            break;
    }
    uint32_t l2fn = br.ue();
    // Keeps the field width between 4 and 16 bits, which parse_slice_key passes on to the bit
    // reader.
    if (l2fn > 12) return false;
    s.log2_max_frame_num = l2fn + 4;
    s.pic_order_cnt_type = br.ue();
    if (s.pic_order_cnt_type == 0) {
        uint32_t l2poc = br.ue();
        if (l2poc > 12) return false;
        s.log2_max_pic_order_cnt_lsb = l2poc + 4;
    } else if (s.pic_order_cnt_type == 1) {
        s.delta_pic_order_always_zero = br.bit();
        br.se();
        br.se();
        uint32_t cycle = br.ue();
        // Bounds the loop below, whatever count the stream declares.
        if (cycle > 255) return false;
        for (uint32_t i = 0; i < cycle; i++) br.se();
    } else if (s.pic_order_cnt_type != 2) {
        return false;
    }
    br.ue();   // max_num_ref_frames
    br.bit();  // gaps_in_frame_num_value_allowed_flag
    uint32_t w_mbs = br.ue() + 1;
    uint32_t h_map = br.ue() + 1;
    s.frame_mbs_only = br.bit();
    if (!s.frame_mbs_only) br.bit();  // mb_adaptive_frame_field_flag
    br.bit();                         // direct_8x8_inference_flag
    // Checked before the multiplications, so the coded size stays within 16384 by 32768 samples.
    if (br.overrun() || w_mbs > 1024 || h_map > 1024) return false;
    s.coded_width = w_mbs * 16;
    // Where field coding is allowed, a map unit spans two macroblock rows: 34 units make 34 * 16 *
    // 2 = 1088 lines.
    s.coded_height = h_map * 16 * (s.frame_mbs_only ? 1 : 2);
    uint32_t crop_l = 0, crop_r = 0, crop_t = 0, crop_b = 0;
    if (br.bit()) {
        crop_l = br.ue();
        crop_r = br.ue();
        crop_t = br.ue();
        crop_b = br.ue();
    }
    if (br.overrun()) return false;
    // H.264 7.4.2.1.1: crop offsets are in units of CropUnitX / CropUnitY.
    uint32_t chroma_array_type = s.separate_colour_plane ? 0 : s.chroma_format_idc;
    // For 4:2:0 with field coding allowed, unit_y becomes 2 * 2 = 4, so a bottom crop of 2 takes 8
    // lines off 1088 and leaves 1080.
    uint32_t unit_x = 1, unit_y = s.frame_mbs_only ? 1 : 2;
    if (chroma_array_type != 0) {
        uint32_t sub_w = chroma_array_type == 3 ? 1 : 2;
        uint32_t sub_h = chroma_array_type == 1 ? 2 : 1;
        unit_x = sub_w;
        unit_y = sub_h * unit_y;
    }
    // Summed in 64 bits because two large offsets could wrap in 32 and slip past the size test
    // below.
    uint64_t cx = (static_cast<uint64_t>(crop_l) + crop_r) * unit_x;
    uint64_t cy = (static_cast<uint64_t>(crop_t) + crop_b) * unit_y;
    if (cx >= s.coded_width || cy >= s.coded_height) return false;
    s.width = s.coded_width - static_cast<uint32_t>(cx);
    s.height = s.coded_height - static_cast<uint32_t>(cy);
    // H.264 E.1.1: VUI up to timing_info; a damaged VUI only loses the frame rate.
    if (br.bit()) {
        if (br.bit() && br.u(8) == 255) br.u(32);  // aspect_ratio_idc, Extended_SAR
        if (br.bit()) br.bit();                   // overscan_appropriate_flag
        if (br.bit()) {                           // video_signal_type_present_flag
            br.u(4);
            if (br.bit()) br.u(24);               // colour description
        }
        if (br.bit()) {                           // chroma_loc_info_present_flag
            br.ue();
            br.ue();
        }
        if (br.bit()) {
            // The reduced fraction is scale over twice units: 60000 and 1001 give 60000/2002, then
            // 30000/1001. scale is not 0 here, so the common divisor is not either. A fraction
            // that does not fit 32 bits leaves the rate at 0.
            uint32_t units = br.u(32), scale = br.u(32);
            // E.2.1: one frame lasts two ticks for frame pictures.
            if (!br.overrun() && units && scale) {
                uint64_t num = scale, den = 2ull * units;
                uint64_t a = num, b = den;
                while (b) a %= b, std::swap(a, b);
                num /= a;
                den /= a;
                if (num <= UINT32_MAX && den <= UINT32_MAX) {
                    s.fps_num = static_cast<uint32_t>(num);
                    s.fps_den = static_cast<uint32_t>(den);
                }
            }
        }
    }
    *out = s;
    return true;
}

bool parse_pps(const uint8_t* nal, size_t size, PpsInfo* out) {
    if (size < 2 || (nal[0] & 0x1F) != 8) return false;
    Bytes rbsp = nal_to_rbsp(nal + 1, size - 1, 4096);
    BitReader br(rbsp);
    PpsInfo p;
    p.pps_id = br.ue();
    p.sps_id = br.ue();
    if (p.pps_id > 255 || p.sps_id > 31) return false;
    br.bit();  // entropy_coding_mode_flag
    p.bottom_field_pic_order_in_frame_present = br.bit();
    uint32_t groups = br.ue() + 1;
    if (groups > 8) return false;
    // Slice group data is skipped, but its length depends on the map type and must be consumed
    // exactly, as redundant_pic_cnt_present comes after it. Type 1 has no extra fields.
    if (groups > 1) {
        uint32_t map_type = br.ue();
        if (map_type == 0) {
            for (uint32_t i = 0; i < groups; i++) br.ue();
        } else if (map_type == 2) {
            for (uint32_t i = 0; i + 1 < groups; i++) {
                br.ue();
                br.ue();
            }
        } else if (map_type >= 3 && map_type <= 5) {
            br.bit();
            br.ue();
        } else if (map_type == 6) {
            uint32_t units = br.ue() + 1;
            if (units > (1u << 20)) return false;
            // Each map unit's group number takes the fewest bits that can tell the groups apart: 2
            // bits for 3 groups, 3 for 5.
            int bits = 0;
            while ((1u << bits) < groups) bits++;
            for (uint32_t i = 0; i < units && !br.overrun(); i++) br.u(bits);
        } else if (map_type > 6) {
            return false;
        }
    }
    br.ue();   // num_ref_idx_l0_default_active_minus1
    br.ue();   // num_ref_idx_l1_default_active_minus1
    br.bit();  // weighted_pred_flag
    br.u(2);   // weighted_bipred_idc
    br.se();   // pic_init_qp_minus26
    br.se();   // pic_init_qs_minus26
    br.se();   // chroma_qp_index_offset
    br.bit();  // deblocking_filter_control_present_flag
    br.bit();  // constrained_intra_pred_flag
    p.redundant_pic_cnt_present = br.bit();
    if (br.overrun()) return false;
    *out = p;
    return true;
}

bool stream_frame_rate(const uint8_t* data, size_t size, uint32_t* fps_num, uint32_t* fps_den) {
    for (const NalUnit& n : split_nal_units(data, size)) {
        if (n.type != 7) continue;
        SpsInfo s;
        if (!parse_sps(data + n.header, n.end - n.header, &s)) continue;
        // The first SPS that parses decides, even if a later one has timing. The outputs are
        // untouched when the result is false.
        if (!s.fps_num) return false;
        *fps_num = s.fps_num;
        *fps_den = s.fps_den;
        return true;
    }
    return false;
}

std::vector<AccessUnit> split_access_units(const uint8_t* data, size_t size) {
    std::vector<AccessUnit> units;
    std::vector<NalUnit> nals = split_nal_units(data, size);
    std::array<std::optional<SpsInfo>, 32> sps;
    std::array<std::optional<PpsInfo>, 256> pps;

    AccessUnit cur;
    bool open = false;       // cur holds at least one NAL unit
    bool has_vcl = false;    // cur holds a VCL NAL unit of its primary picture
    SliceKey last;           // key of the last primary slice in cur
    bool mb0_seen = false;   // cur holds a primary slice starting at macroblock 0
    // Ends cur at the given offset, which is the start of the next unit or the end of the stream,
    // so units follow one another without gaps. If no earlier unit exists to join, one without
    // slices is stored on its own.
    auto close = [&](size_t end) {
        if (!open) return;
        cur.size = end - cur.offset;
        if (cur.slices == 0 && !units.empty()) {
            units.back().size = end - units.back().offset;  // lone trailing non-VCL units
            units.back().has_sps = units.back().has_sps || cur.has_sps;
        } else {
            units.push_back(cur);
        }
        cur = AccessUnit{};
        open = false;
        has_vcl = false;
        mb0_seen = false;
    };

    for (const NalUnit& n : nals) {
        if (n.header >= size) continue;
        const uint8_t* nal = data + n.header;
        size_t nal_size = n.end - n.header;
        bool begins_new = false;
        SliceKey key;
        if (is_vcl(n.type)) {
            // Types 3 and 4 are data partitions B and C, which carry no slice header; they stay
            // with the picture already open.
            if (n.type != 3 && n.type != 4) {
                key = parse_slice_key(nal, nal_size, sps, pps);
                begins_new = has_vcl && new_picture(last, key, mb0_seen);
            }
        } else if (n.type == 9 || n.type == 7 || n.type == 8 || n.type == 6 ||
                   (n.type >= 14 && n.type <= 18)) {
            // Before the first primary slice these types just collect in cur. In AUD, SPS, PPS,
            // IDR slice, AUD, slice, the second AUD is what starts the second unit.
            begins_new = has_vcl;
        }
        // Must run before the unit is recorded below, so that has_sps and the slice count go to
        // the new access unit and not to the one just ended.
        if (begins_new) close(n.start);
        if (!open) {
            cur.offset = n.start;
            open = true;
        }
        if (n.type == 7) {
            SpsInfo s;
            // A set that fails to parse leaves an earlier one in place, yet has_sps is set all the
            // same. A good one replaces any with the same id for the slices that follow.
            if (parse_sps(nal, nal_size, &s)) sps[s.sps_id] = s;
            cur.has_sps = true;
        } else if (n.type == 8) {
            PpsInfo p;
            if (parse_pps(nal, nal_size, &p)) pps[p.pps_id] = p;
        } else if (is_vcl(n.type)) {
            cur.slices++;
            // Partitions B and C and redundant slices count in slices but leave has_vcl and last
            // alone, so the next comparison is still made against a primary slice.
            if (n.type != 3 && n.type != 4 && !key.redundant) {
                if (!has_vcl) {
                    cur.idr = n.type == 5;
                    if (key.parsed) {
                        // key.parsed guarantees both entries exist: parse_slice_key checked them
                        // for this same unit, and a slice does not change the tables.
                        const SpsInfo& s = *sps[pps[key.pps_id]->sps_id];
                        cur.width = s.width;
                        cur.height = s.height;
                    }
                }
                has_vcl = true;
                mb0_seen = mb0_seen || key.first_mb == 0;
                last = key;
            }
        }
    }
    // The last unit has no successor to end it, so it runs to the end of the stream.
    close(size);
    return units;
}

}  // namespace avw
