/*
 * Finds the start codes of a byte stream, then walks the NAL units in order and decides at which
 * of them a new access unit begins. Parameter sets met on the way go into small tables, which
 * later slice headers need to be read at all, so the order of the walk matters. Each slice header
 * is reduced to a key and compared with the last one that parsed; a difference that marks a new
 * picture, or a leading non-slice unit seen since the last slice, makes a cut. The cuts finally
 * become adjacent byte ranges.
 */
#include "h264/access_units.h"

#include "h264/bitreader.h"

namespace h264 {
namespace {

// Just the fields that decide how a slice header is laid out; valid stays false until a whole set
// has been read.
struct MiniSps {
    bool valid = false;
    int log2_max_frame_num = 4, poc_type = 0, log2_max_poc_lsb = 4;
    bool always_zero = false, frame_mbs_only = true;
};
struct MiniPps {
    bool valid = false;
    int sps_id = 0;
    bool bottom_present = false;
};

// Slice header values that tell pictures apart. The pps_id of -1 matches no parsed slice, and
// fields absent from a header keep their zero defaults, so they compare equal.
struct SliceKey {
    int pps_id = -1;
    uint32_t frame_num = 0;
    bool field = false, bottom = false;
    int nal_ref_idc = 0, nal_unit_type = 0;
    uint32_t idr_pic_id = 0, poc_lsb = 0;
    int32_t delta_bottom = 0, delta0 = 0, delta1 = 0;
    uint32_t first_mb = 0;
    int poc_type = 0;
};

// Zero bytes after the head: its reader counts every head byte in its bit length.
constexpr size_t kHeadPadding = kBitReaderTailBytes;

// The first bytes of a NAL unit without emulation prevention, followed by zero bytes
// for the reader's look-ahead.
std::vector<uint8_t> rbsp_head(const uint8_t* p, size_t n, size_t max_bytes) {
    std::vector<uint8_t> out;
    int zeros = 0;
    for (size_t i = 0; i < n && out.size() < max_bytes; i++) {
        // After two zero bytes a 3 is dropped and the count restarts: 00 00 03 01 becomes 00 00
        // 01. max_bytes limits the bytes kept, not those read.
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = p[i] == 0 ? zeros + 1 : 0;
        out.push_back(p[i]);
    }
    size_t len = out.size();
    out.resize(len + kHeadPadding, 0);
    return out;
}

// Profiles whose SPS carries chroma format and bit depth fields after the id; a wrong answer here
// would shift every later field.
bool is_high(int profile) {
    switch (profile) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118:
        case 128: case 138: case 139: case 134: case 135: return true;
        default: return false;
    }
}

void parse_mini_sps(BitReader& br, MiniSps* table) {
    int profile = static_cast<int>(br.u(8));
    br.u(16);
    uint32_t id = br.ue();
    if (id > 31) return;
    MiniSps s;
    if (is_high(profile)) {
        uint32_t cf = br.ue();
        if (cf == 3) br.u1();
        br.ue();
        br.ue();
        br.u1();
        if (br.u1()) return;  // scaling matrices: the decoder refuses it anyway
    }
    uint32_t fn = br.ue();
    // The limit keeps the width at 4 to 16 bits, a valid count for the u(n) that later reads
    // frame_num.
    if (fn > 12) return;
    s.log2_max_frame_num = static_cast<int>(fn) + 4;
    uint32_t pt = br.ue();
    if (pt > 2) return;
    s.poc_type = static_cast<int>(pt);
    if (pt == 0) {
        uint32_t l = br.ue();
        if (l > 12) return;
        s.log2_max_poc_lsb = static_cast<int>(l) + 4;
    } else if (pt == 1) {
        s.always_zero = br.u1();
        br.se();
        br.se();
        uint32_t n = br.ue();
        if (n > 255) return;
        for (uint32_t i = 0; i < n; i++) br.se();
    }
    br.ue();
    br.u1();
    br.ue();
    br.ue();
    s.frame_mbs_only = br.u1();
    // The table is written only after a complete read, so a truncated SPS leaves the earlier entry
    // with that id in force.
    if (br.overrun()) return;
    s.valid = true;
    table[id] = s;
}

void parse_mini_pps(BitReader& br, MiniPps* table) {
    uint32_t id = br.ue();
    uint32_t sps_id = br.ue();
    // Both ids index fixed tables, of 256 and 32 entries, so they are bounded before use.
    if (id > 255 || sps_id > 31) return;
    MiniPps p;
    p.sps_id = static_cast<int>(sps_id);
    br.u1();
    p.bottom_present = br.u1();
    if (br.overrun()) return;
    p.valid = true;
    table[id] = p;
}

// Reads fields in bitstream order, with widths and presence taken from the PPS the slice names and
// the SPS behind it. On false the key may be partly filled and must not be compared.
bool parse_key(BitReader& br, int ref_idc, int type, const MiniSps* sps, const MiniPps* pps, SliceKey* k) {
    k->nal_ref_idc = ref_idc;
    k->nal_unit_type = type;
    k->first_mb = br.ue();
    br.ue();
    uint32_t pps_id = br.ue();
    if (pps_id > 255 || !pps[pps_id].valid) return false;
    const MiniPps& p = pps[pps_id];
    const MiniSps& s = sps[p.sps_id];
    if (!s.valid) return false;
    k->pps_id = static_cast<int>(pps_id);
    k->frame_num = br.u(static_cast<uint32_t>(s.log2_max_frame_num));
    if (!s.frame_mbs_only) {
        k->field = br.u1();
        if (k->field) k->bottom = br.u1();
    }
    if (type == 5) k->idr_pic_id = br.ue();
    k->poc_type = s.poc_type;
    if (s.poc_type == 0) {
        k->poc_lsb = br.u(static_cast<uint32_t>(s.log2_max_poc_lsb));
        if (p.bottom_present && !k->field) k->delta_bottom = br.se();
    } else if (s.poc_type == 1 && !s.always_zero) {
        k->delta0 = br.se();
        if (p.bottom_present && !k->field) k->delta1 = br.se();
    }
    return !br.overrun();
}

bool new_picture(const SliceKey& a, const SliceKey& b) {
    if (a.pps_id != b.pps_id || a.frame_num != b.frame_num || a.field != b.field) return true;
    if (a.field && a.bottom != b.bottom) return true;
    // Only zero against non-zero counts: 1 and 3 belong to one picture, 0 and 1 do not.
    if ((a.nal_ref_idc == 0) != (b.nal_ref_idc == 0)) return true;
    if (a.nal_unit_type != b.nal_unit_type) return true;
    if (a.nal_unit_type == 5 && a.idr_pic_id != b.idr_pic_id) return true;
    if (b.poc_type == 0 && (a.poc_lsb != b.poc_lsb || a.delta_bottom != b.delta_bottom)) return true;
    if (b.poc_type == 1 && (a.delta0 != b.delta0 || a.delta1 != b.delta1)) return true;
    // Identical headers: a slice at macroblock 0 begins the next picture.
    return b.first_mb == 0;
}

}  // namespace

std::vector<AccessUnit> split_access_units(const uint8_t* data, size_t size) {
    std::vector<AccessUnit> units;
    // NAL unit starts (offset of the start code's first byte, and of the header byte).
    struct Nal { size_t start, header; };
    std::vector<Nal> nals;
    // Writing the bound as i + 2 < size avoids the wrap that size - 2 would give for inputs under
    // two bytes.
    for (size_t i = 0; i + 2 < size; i++) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            // A zero byte before the three-byte code belongs to it. With 00 00 00 01 at offset 10,
            // the match is at i = 11, start is 10 and header is 14.
            size_t s = i > 0 && data[i - 1] == 0 ? i - 1 : i;
            nals.push_back({s, i + 3});
            i += 2;
        }
    }
    if (nals.empty()) {
        if (size) units.push_back({0, size});
        return units;
    }
    static thread_local MiniSps sps[32];
    static thread_local MiniPps pps[256];
    // The tables outlive the call, so without this reset slices could be read with parameter sets
    // from a previous stream.
    for (auto& s : sps) s = MiniSps{};
    for (auto& p : pps) p = MiniPps{};

    std::vector<size_t> cuts;  // NAL index that starts each unit
    bool have_vcl = false;     // the current unit holds a VCL NAL unit
    bool pending_cut = false;  // a non-VCL unit after the VCL part: the next unit begins there
    size_t pending_at = 0;
    SliceKey last;
    cuts.push_back(0);
    for (size_t n = 0; n < nals.size(); n++) {
        size_t hdr = nals[n].header;
        size_t end = n + 1 < nals.size() ? nals[n + 1].start : size;
        // A start code with no header byte after it is skipped; otherwise end - hdr - 1 below
        // would wrap.
        if (hdr >= end) continue;
        int type = data[hdr] & 31, ref_idc = (data[hdr] >> 5) & 3;
        std::vector<uint8_t> rb = rbsp_head(data + hdr + 1, end - hdr - 1, 256);
        BitReader br(rb.data(), static_cast<uint32_t>((rb.size() - kHeadPadding) * 8));
        bool begins_au = type == 9 || type == 7 || type == 8 || type == 6 || (type >= 14 && type <= 18);
        if (begins_au) {
            // Only the first such unit after a slice is remembered. For slice, SPS, PPS, slice the
            // cut falls at index 1, keeping both parameter sets with the slice that follows them.
            if (have_vcl && !pending_cut) {
                pending_cut = true;
                pending_at = n;
            }
            if (type == 7) parse_mini_sps(br, sps);
            if (type == 8) parse_mini_pps(br, pps);
            continue;
        }
        if (type == 1 || type == 5) {
            SliceKey k;
            bool ok = parse_key(br, ref_idc, type, sps, pps, &k);
            // A slice whose header cannot be parsed joins the current unit unless a cut is already
            // pending.
            bool first = !have_vcl || pending_cut || (ok && new_picture(last, k));
            // The first slice of the stream adds no cut, since index 0 is already in the list.
            if (first && have_vcl) cuts.push_back(pending_cut ? pending_at : n);
            pending_cut = false;
            have_vcl = true;
            if (ok) last = k;
        }
    }
    for (size_t c = 0; c < cuts.size(); c++) {
        // The first unit starts at 0 rather than at its start code, and each unit ends where the
        // next begins, so no byte is lost.
        size_t from = c == 0 ? 0 : nals[cuts[c]].start;
        size_t to = c + 1 < cuts.size() ? nals[cuts[c + 1]].start : size;
        if (to > from) units.push_back({from, to - from});
    }
    return units;
}

}  // namespace h264
