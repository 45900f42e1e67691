#include "h264_stream/access_units.h"

#include "h264_stream/nal_units.h"

namespace h264 {
namespace {

bool is_vcl(uint8_t type) { return type >= 1 && type <= 5; }

// Does slice b begin a new primary picture after slice a (H.264 7.4.1.2.4)?
bool new_picture(const SliceKey& ka, const SliceKey& kb, bool mb0_seen) {
    const SliceHeader& a = ka.header;
    const SliceHeader& b = kb.header;
    if (b.redundant_pic_cnt != 0) return false;
    if (!ka.parsed || !kb.parsed) return b.first_mb_in_slice == 0;
    if (a.frame_num != b.frame_num || a.pps_id != b.pps_id || a.field_pic != b.field_pic) return true;
    if (a.field_pic && b.field_pic && a.bottom_field != b.bottom_field) return true;
    if (a.nal_ref_idc != b.nal_ref_idc && (a.nal_ref_idc == 0 || b.nal_ref_idc == 0)) return true;
    if (a.idr != b.idr) return true;
    if (a.idr && b.idr && a.idr_pic_id != b.idr_pic_id) return true;
    if (kb.poc_type == 0 && (a.poc_lsb != b.poc_lsb || a.delta_poc_bottom != b.delta_poc_bottom)) return true;
    if (kb.poc_type == 1 && (a.delta_poc[0] != b.delta_poc[0] || a.delta_poc[1] != b.delta_poc[1])) return true;
    // Two slices of one picture never both start at macroblock 0: damaged or hand-made
    // streams that repeat every other field still split here.
    return b.first_mb_in_slice == 0 && mb0_seen;
}

}  // namespace

std::vector<AccessUnit> split_access_units(const uint8_t* data, size_t size) {
    std::vector<AccessUnit> units;
    std::vector<NalUnit> nals = split_nal_units(data, size);
    ParamSetTable sets;

    AccessUnit cur;
    bool open = false;      // cur holds at least one NAL unit
    bool has_vcl = false;   // cur holds a VCL NAL unit of its primary picture
    SliceKey last;          // key of the last primary slice in cur
    bool mb0_seen = false;  // cur holds a primary slice starting at macroblock 0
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
        const uint8_t* nal = data + n.header;
        size_t nal_size = n.end - n.header;
        bool begins_new = false;
        SliceKey key;
        // Data partitions B and C carry no slice header fields to compare.
        bool keyed = n.type != 3 && n.type != 4;
        if (is_vcl(n.type)) {
            if (keyed) {
                key = sets.slice_key(nal, nal_size);
                begins_new = has_vcl && new_picture(last, key, mb0_seen);
            }
        } else if (n.type == 9 || n.type == 7 || n.type == 8 || n.type == 6 || (n.type >= 14 && n.type <= 18)) {
            begins_new = has_vcl;
        }
        if (begins_new) close(n.start);
        if (!open) {
            cur.offset = n.start;
            open = true;
        }
        if (n.type == 7) {
            sets.add_sps(nal, nal_size);
            cur.has_sps = true;
        } else if (n.type == 8) {
            sets.add_pps(nal, nal_size);
        } else if (is_vcl(n.type)) {
            cur.slices++;
            if (keyed && key.header.redundant_pic_cnt == 0) {
                if (!has_vcl) {
                    cur.idr = n.type == 5;
                    if (key.parsed) {
                        cur.width = static_cast<uint32_t>(key.width);
                        cur.height = static_cast<uint32_t>(key.height);
                    }
                }
                has_vcl = true;
                mb0_seen = mb0_seen || key.header.first_mb_in_slice == 0;
                last = key;
            }
        }
    }
    close(size);
    return units;
}

std::vector<AccessUnit> decoder_chunks(const uint8_t* data, size_t size) {
    std::vector<AccessUnit> units = split_access_units(data, size);
    if (units.empty()) {
        if (size) units.push_back({0, size});
        return units;
    }
    units.front().size += units.front().offset;
    units.front().offset = 0;
    return units;
}

}  // namespace h264
