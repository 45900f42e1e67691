// Slice headers (H.264 7.3.3): the fields every reader needs, then, for the decoder,
// parameter set activation, the rest of the header and new-picture detection (7.4.1.2.4).
#include "h264/decoder_internal.h"

namespace h264 {
namespace {

// Reads slice headers into d.sh and decides whether a slice opens a new picture.
// parse_slice_header follows the order of the syntax: read_slice_start resolves the parameter set
// ids, activate copies those sets into the decoder, and the later fields are read with widths and
// flags from the copies. The two read_ functions also accept null limits, which turns off the
// refusals that apply only to the decoder. starts_new_picture compares d.sh with d.saved, so it
// has to run before save_slice overwrites that record.
void activate(Decoder& d, SliceHeader& sh, int pps_id) {
    Pps& p = d.pps[pps_id];
    // Works on a copy, so a PPS that arrives later under the same id changes nothing until a slice
    // activates it. is_new makes a resent set count even when its id is already active.
    if (p.is_new || d.active_pps_id != pps_id) {
        d.active_pps = p;
        d.active_pps_id = pps_id;
        p.is_new = false;
    }
    Sps& s = d.sps[d.active_pps.sps_id];
    if (s.is_new || d.active_sps_id != s.id) {
        const Sps& old = d.active_sps;
        // Has to be computed before the assignment below: old refers to d.active_sps itself, and
        // afterwards each comparison would find equal values.
        sh.sps_changed_size = d.active_sps_id < 0 || old.width_mbs != s.width_mbs ||
                              old.frame_height_mbs != s.frame_height_mbs ||
                              old.frame_mbs_only != s.frame_mbs_only;
        d.active_sps = s;
        d.active_sps_id = s.id;
        s.is_new = false;
        d.recon_width = s.width_px;
        d.dpb_size = s.dpb_size;
        // The next IDR slice starts a new picture.
        d.saved.idr_pic_id = 0xffffffffu;
    }
}

uint32_t parse_weights(BitReader& br, SliceHeader& sh) {
    uint32_t ld = br.ue(), cd = br.ue();
    if (ld > 7 || cd > 7) return kSliceWeightRange;
    sh.luma_log2_denom = static_cast<int>(ld);
    sh.chroma_log2_denom = static_cast<int>(cd);
    for (int i = 0; i < sh.num_ref_idx_active; i++) {
        PredWeight& w = sh.weights[i];
        // The default is a weight of 1.0 in fixed point, for example 32 for a denominator exponent
        // of 5, so an entry without its flag leaves the prediction unscaled.
        w.luma_weight = static_cast<int16_t>(1 << ld);
        w.luma_offset = 0;
        w.luma_flag = br.u1();
        if (w.luma_flag) {
            int32_t wt = br.se(), off = br.se();
            // Checked while still 32 bits wide, since the casts below could turn an out-of-range
            // value into a plausible one.
            if (wt < -128 || wt > 127 || off < -128 || off > 127) return kSliceWeightRange;
            w.luma_weight = static_cast<int16_t>(wt);
            w.luma_offset = static_cast<int16_t>(off);
        }
        for (int c = 0; c < 2; c++) {
            w.chroma_weight[c] = static_cast<int16_t>(1 << cd);
            w.chroma_offset[c] = 0;
        }
        w.chroma_flag = br.u1();
        if (w.chroma_flag) {
            for (int c = 0; c < 2; c++) {
                int32_t wt = br.se(), off = br.se();
                if (wt < -128 || wt > 127 || off < -128 || off > 127) return kSliceWeightRange;
                w.chroma_weight[c] = static_cast<int16_t>(wt);
                w.chroma_offset[c] = static_cast<int16_t>(off);
            }
        }
        if (br.overrun()) return kSliceTruncated;
    }
    // A reference index past the list refers to entry 0 (the list repeats it); so do its weights.
    for (int i = sh.num_ref_idx_active; i < 32; i++) sh.weights[i] = sh.weights[0];
    return 0;
}

uint32_t parse_marking(BitReader& br, SliceHeader& sh) {
    Marking& m = sh.marking;
    // d.sh is reused from slice to slice, so commands left from an earlier header must be cleared
    // first.
    m = Marking{};
    if (sh.idr) {
        m.no_output_of_prior_pics = br.u1();
        m.long_term_reference = br.u1();
        return 0;
    }
    m.adaptive = br.u1();
    if (!m.adaptive) return 0;
    // Operation 0 ends the list; the bound stops a stream that never sends it after 33 stored
    // commands.
    for (int i = 0; i < 33; i++) {
        MmcoCmd c;
        c.op = br.ue();
        if (c.op == 0) break;
        if (c.op > 6) return kSliceMmcoSyntax;
        // Operation 3 carries two operands, the picture number difference and then the long-term
        // index, so the order of these reads must stay.
        if (c.op == 1 || c.op == 3) c.difference_of_pic_nums_minus1 = br.ue();
        if (c.op == 2) c.long_term_pic_num = br.ue();
        if (c.op == 3 || c.op == 6) c.long_term_frame_idx = br.ue();
        if (c.op == 4) c.max_long_term_frame_idx_plus1 = br.ue();
        if (br.overrun()) return kSliceTruncated;
        m.cmds[m.count++] = c;
    }
    return 0;
}

}  // namespace

uint32_t read_slice_start(BitReader& br, const Sps* sps, const Pps* pps, const DecoderLimits* limits,
                          int nal_ref_idc, int nal_unit_type, SliceHeader& sh) {
    const bool dec = limits != nullptr;
    sh.nal_ref_idc = nal_ref_idc;
    sh.nal_unit_type = nal_unit_type;
    sh.idr = nal_unit_type == 5;
    sh.sps_changed_size = false;
    sh.first_mb_in_slice = br.ue();
    sh.slice_type = br.ue();
    if (dec && sh.slice_type > 9) return kSliceTypeRange;
    switch (sh.slice_type % 5) {
        case 0: case 3: sh.slice_class = kSliceP; break;  // P, SP
        case 1: sh.slice_class = kSliceB; break;
        default: sh.slice_class = kSliceI; break;          // I, SI
    }
    if (dec && sh.slice_class == kSliceB) return kSliceBRefused;
    sh.pps_id = br.ue();
    if (!dec && br.overrun()) return kSliceTruncated;
    if (!sps || !pps) return 0;  // a caller without tables wants the ids alone
    // An emptied slot holds id -1 and so fails the comparison. The range test comes first because
    // pps_id is used as the index.
    if (sh.pps_id > 255 || pps[sh.pps_id].id != static_cast<int>(sh.pps_id)) return kSlicePpsMissing;
    int sps_id = pps[sh.pps_id].sps_id;
    // Checked again for each slice, because a refused SPS may have emptied its slot after the PPS
    // was accepted.
    if (sps[sps_id].id != sps_id) return kPpsSpsMissing;
    return 0;
}

uint32_t read_slice_picture_fields(BitReader& br, const Sps& s, const Pps& p, const DecoderLimits* limits,
                                   SliceHeader& sh) {
    const bool dec = limits != nullptr;
    if (s.separate_colour_plane) br.u(2);  // colour_plane_id
    // The width comes from the SPS, so reading with the wrong set would shift every field after
    // this one.
    sh.frame_num = br.u(static_cast<uint32_t>(s.log2_max_frame_num));
    if (dec && sh.idr && sh.frame_num != 0) return kSliceIdrFrameNum;
    sh.field_pic = false;
    sh.bottom_field = false;
    if (!s.frame_mbs_only) {
        sh.field_pic = br.u1();
        if (sh.field_pic) sh.bottom_field = br.u1();
    }
    sh.structure = !sh.field_pic ? kFrame : sh.bottom_field ? kBottomField : kTopField;
    sh.width_mbs = s.width_mbs;
    // A field has half the rows of its frame: 68 macroblock rows become 34.
    sh.height_mbs = s.frame_height_mbs >> (sh.field_pic ? 1 : 0);
    sh.size_mbs = sh.width_mbs * sh.height_mbs;
    // 65536 lies just above the legal range of 0 to 65535, so it marks a slice that is not IDR.
    sh.idr_pic_id = sh.idr ? br.ue() : 65536;
    // Fields that the stream leaves out must read as 0, as both compute_poc and starts_new_picture
    // use them without asking whether they were sent.
    sh.poc_lsb = 0;
    sh.delta_poc_bottom = 0;
    sh.delta_poc[0] = sh.delta_poc[1] = 0;
    if (s.poc_type == 0) {
        sh.poc_lsb = br.u(static_cast<uint32_t>(s.log2_max_poc_lsb));
        // Only a frame carries a separate delta for its bottom field; a single field has just its
        // own count.
        if (p.bottom_field_pic_order_present && !sh.field_pic) sh.delta_poc_bottom = br.se();
    } else if (s.poc_type == 1 && !s.delta_pic_order_always_zero) {
        sh.delta_poc[0] = br.se();
        if (p.bottom_field_pic_order_present && !sh.field_pic) sh.delta_poc[1] = br.se();
    }
    sh.redundant_pic_cnt = p.redundant_pic_cnt_present ? br.ue() : 0;
    if (dec && sh.redundant_pic_cnt != 0) return kSliceRedundant;
    if (!dec && br.overrun()) return kSliceTruncated;
    return 0;
}

uint32_t parse_slice_header(Decoder& d, BitReader& br, int nal_ref_idc, int nal_unit_type) {
    const DecoderLimits limits{d.max_width_mbs, d.max_height_mbs, d.buffer_count};
    SliceHeader& sh = d.sh;
    uint32_t r = read_slice_start(br, d.sps, d.pps, &limits, nal_ref_idc, nal_unit_type, sh);
    if (r) return r;
    // Taken from slice_type, because slice_class no longer tells SP from P or SI from I.
    bool sp_si = sh.slice_type % 5 == 3 || sh.slice_type % 5 == 4;
    // Must come before the next call, which needs the active SPS for the width of frame_num and
    // the active PPS for the optional fields.
    activate(d, sh, static_cast<int>(sh.pps_id));
    const Pps& p = d.active_pps;
    r = read_slice_picture_fields(br, d.active_sps, p, &limits, sh);
    if (r) return r;

    // The PPS default holds unless a P slice overrides it below; either way the count stays within
    // 1 to 32.
    sh.num_ref_idx_active = p.num_ref_idx_l0_default_minus1 + 1;
    sh.num_reorder = 0;
    if (sh.slice_class == kSliceP) {
        if (br.u1()) {
            uint32_t n = br.ue();
            if (n > 31) return kSliceRefIdxRange;
            sh.num_ref_idx_active = static_cast<int>(n) + 1;
        }
        if (br.u1()) {
            // Each command is an idc with one value, and idc 3 ends the list. The commands are
            // only stored here; build_ref_list applies them later.
            for (int i = 0; i < 33; i++) {
                ReorderCmd c;
                c.idc = br.ue();
                if (c.idc == 3) break;
                if (c.idc > 3) return kSliceReorderSyntax;
                c.value = br.ue();
                if (br.overrun()) return kSliceTruncated;
                sh.reorder[sh.num_reorder++] = c;
            }
        }
    }
    sh.explicit_weights = p.weighted_pred && sh.slice_class == kSliceP;
    if (sh.explicit_weights) {
        r = parse_weights(br, sh);
        if (r) return r;
    }
    if (nal_ref_idc != 0) {
        r = parse_marking(br, sh);
        if (r) return r;
    } else {
        // A non-reference picture has no marking syntax, so commands of an earlier slice are
        // cleared instead of being left in place.
        sh.marking = Marking{};
    }
    sh.slice_qp_delta = br.se();
    // SP and SI slices are decoded as P and I; their fields are read to stay in step.
    if (sp_si) {
        if (sh.slice_type % 5 == 3) br.u1();  // sp_for_switch_flag
        br.se();                               // slice_qs_delta
    }
    sh.disable_deblocking_filter_idc = 0;
    sh.alpha_offset_div2 = sh.beta_offset_div2 = 0;
    if (p.deblocking_filter_control_present) {
        uint32_t idc = br.ue();
        if (idc > 2) return kSliceDeblockRange;
        sh.disable_deblocking_filter_idc = static_cast<int>(idc);
        // With idc 1 the filter is off and the stream holds no offsets; reading them anyway would
        // consume bits of the slice data.
        if (idc != 1) {
            int32_t a = br.se(), b = br.se();
            if (a < -6 || a > 6 || b < -6 || b > 6) return kSliceDeblockRange;
            sh.alpha_offset_div2 = a;
            sh.beta_offset_div2 = b;
        }
    }
    // Catches a truncation in any field that had no check of its own, before the slice data is
    // decoded from this position.
    if (br.overrun()) return kSliceTruncated;
    return 0;
}

bool starts_new_picture(const Decoder& d) {
    const SliceHeader& sh = d.sh;
    const SavedSlice& v = d.saved;
    if (!d.cur.active || !v.valid || sh.sps_changed_size) return true;
    if (sh.pps_id != v.pps_id || sh.frame_num != v.frame_num || sh.field_pic != v.field_pic) return true;
    if (sh.field_pic && sh.bottom_field != v.bottom_field) return true;
    // Only a change between zero and nonzero separates pictures: going from 1 to 2 stays in the
    // same one, going from 0 to 1 does not.
    if ((sh.nal_ref_idc == 0) != (v.nal_ref_idc == 0)) return true;
    if (sh.nal_unit_type != v.nal_unit_type) return true;
    if (sh.idr && sh.idr_pic_id != v.idr_pic_id) return true;
    // Only the fields belonging to the active poc_type are compared. Type 2 sends none, so there
    // frame_num and the other tests have to tell pictures apart.
    if (d.active_sps.poc_type == 0 &&
        (sh.poc_lsb != v.poc_lsb || sh.delta_poc_bottom != v.delta_poc_bottom))
        return true;
    if (d.active_sps.poc_type == 1 &&
        (sh.delta_poc[0] != v.delta_poc[0] || sh.delta_poc[1] != v.delta_poc[1]))
        return true;
    // Identical headers of consecutive pictures: a slice at macroblock 0 after a
    // complete picture begins the next one.
    return sh.first_mb_in_slice == 0 && d.cur.mb_count >= d.cur.mb_target;
}

// Must copy each field that starts_new_picture compares; one added there but not here would be
// checked against a stale value.
void save_slice(Decoder& d) {
    const SliceHeader& sh = d.sh;
    SavedSlice& v = d.saved;
    v.valid = true;
    v.pps_id = sh.pps_id;
    v.frame_num = sh.frame_num;
    v.field_pic = sh.field_pic;
    v.bottom_field = sh.bottom_field;
    v.nal_ref_idc = sh.nal_ref_idc;
    v.nal_unit_type = sh.nal_unit_type;
    v.idr_pic_id = sh.idr_pic_id;
    v.poc_lsb = sh.poc_lsb;
    v.delta_poc_bottom = sh.delta_poc_bottom;
    v.delta_poc[0] = sh.delta_poc[0];
    v.delta_poc[1] = sh.delta_poc[1];
}

}  // namespace h264
